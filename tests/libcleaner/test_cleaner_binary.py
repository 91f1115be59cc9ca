"""VantrelBoxLibCleaner black-box: the built program against the real
VantrelLib over a temporary tree (play history set through the library's
cue variables), against library and box stand-ins where a fault must be
provoked, and with the real channel automation where it is built."""
import os
import shutil
import subprocess
import tempfile
import time
import unittest
import xmlrpc.client

from maint_stubs import BoxStub, LibStub, bus_with_event, item_record, testdeck_engine
from vantrel_test import Daemon, Service, binary, free_port, run, wait_for

PROGRAM = binary("src/libcleaner/VantrelBoxLibCleaner")
LIB = binary("src/lib/VantrelLib")
BOX = binary("src/box/VantrelBox1")
DAY = 86400


def ffmpeg(*args):
    subprocess.run(["ffmpeg", "-v", "error", "-y"] + list(args), check=True, timeout=120)


class CleanerRun:
    """One run of the cleaner to its end, its log kept."""

    def __init__(self, args, timeout=60):
        self.tmp = tempfile.TemporaryDirectory(prefix="vantrel-cleaner-")
        self.log_path = os.path.join(self.tmp.name, "cleaner.log")
        self.rc, _, self.err = run([PROGRAM, "--log-file-name=%s" % self.log_path] + list(args), timeout=timeout)
        with open(self.log_path, encoding="utf-8", errors="replace") as f:
            self.log = f.read()
        self.tmp.cleanup()


class CleanerStubTest(unittest.TestCase):
    def setUp(self):
        self.lib = LibStub().start()
        self.box = BoxStub().start()
        self.addCleanup(self.lib.stop)
        self.addCleanup(self.box.stop)

    def base(self):
        return ["--lib=%s" % self.lib.endpoint, "--box=%s" % self.box.endpoint, "--bus=1", "--path=/news",
                "--confirm-delete"]

    def test_usage_under_the_limit_lists_nothing(self):
        self.lib.usage = [(79, 100)]
        self.lib.dirs["/news"] = [item_record("a.mov")]
        r = CleanerRun(self.base() + ["--lib-usage-limit=80"])
        self.assertEqual(r.rc, 0, r.err)
        self.assertIn("cleaner_run: library usage is 79% < 80%, exiting ", r.log)
        self.assertEqual(self.lib.names(), ["VantrelLib.LibDiskUsage"])
        self.assertEqual(self.box.names(), [])
        self.assertIn("Bye!", r.log)

    def test_deleting_ends_when_the_usage_falls(self):
        self.lib.usage = [(80, 100), (80, 100), (79, 100)]
        now = int(time.time())
        self.lib.dirs["/news"] = [item_record("a.mov"), item_record("b.mov")]
        self.lib.cues = {"/news/a.mov": (2, now - 50 * DAY), "/news/b.mov": (1, now - 40 * DAY)}
        r = CleanerRun(self.base())
        self.assertEqual(self.lib.calls_of("VantrelLib.LibDeleteItem"), [["/news/a.mov"]])
        self.assertIn("no more deleting, usage=79% < limit=80%", r.log)
        # The counters were only read.
        self.assertEqual(self.lib.calls_of("VantrelLib.LibRegisterCue"), [["/news/a.mov", 1], ["/news/b.mov", 1]])
        self.assertEqual(self.box.calls_of("VantrelBox.LibList"), [[1, 2]])

    def test_total_space_zero_is_a_failed_usage(self):
        self.lib.usage = [(0, 0)]
        self.lib.dirs["/news"] = [item_record("a.mov")]
        r = CleanerRun(self.base() + ["--lib-usage-limit=0"])
        self.assertEqual(r.rc, 0, r.err)
        self.assertIn("cleaner_run: vantrel_lib_state(http://%s/RPC2) failed with r=" % self.lib.endpoint, r.log)
        self.assertEqual(self.lib.names(), ["VantrelLib.LibDiskUsage"])

    def test_short_items_stay(self):
        now = int(time.time())
        self.lib.dirs["/news"] = [item_record("short.mov", duration=2.0), item_record("long.mov", duration=12.0)]
        self.lib.cues = {"/news/short.mov": (1, now - 100 * DAY), "/news/long.mov": (1, now - 100 * DAY)}
        r = CleanerRun(self.base() + ["--lib-usage-limit=0", "--minimal-duration=10"])
        self.assertIn("TOO SHORT [/news/short.mov], (2.000000 < 10)", r.log)
        self.assertEqual(self.lib.calls_of("VantrelLib.LibDeleteItem"), [["/news/long.mov"]])

    def test_box_origins_in_other_forms_keep_the_item(self):
        now = int(time.time())
        names = ["a.mov", "b.mov", "c.mov", "d.mov", "e.mov", "f.mov"]
        self.lib.dirs["/news"] = [item_record(n) for n in names]
        self.lib.cues = {"/news/" + n: (1, now - 100 * DAY) for n in names}
        self.box.refs[1] = [("/news/a.mov", "/x#"), ("/Vantrel/data/news/b.mov", "/x#"), ("news/c.mov", "/x#"),
                            ("", "/news/d#"), ("/news/be.mov", "/x#")]
        r = CleanerRun(self.base() + ["--lib-usage-limit=0"])
        deleted = [c[0] for c in self.lib.calls_of("VantrelLib.LibDeleteItem")]
        self.assertEqual(sorted(deleted), ["/news/e.mov", "/news/f.mov"], r.log)
        for n in ("a", "b", "c", "d"):
            self.assertIn("BUSY [/news/%s.mov]" % n, r.log)

    def test_a_failing_box_list_ends_the_program(self):
        self.box.script("VantrelBox.LibList", xmlrpc.client.Fault(-1, "no such bus"))
        start = time.monotonic()
        r = CleanerRun(self.base() + ["--sleep-interval=3600", "--lib-usage-limit=0"])
        self.assertLess(time.monotonic() - start, 30)
        self.assertNotEqual(r.rc, 0)
        self.assertIn("cleaner_run: vantrelbox_lib_list(http://%s/RPC2, 1, 2) failed with r=" % self.box.endpoint,
                      r.log)
        self.assertNotIn("will sleep", r.log)
        self.assertEqual(self.lib.calls_of("VantrelLib.LibListItems"), [])

    def test_stop_signal_during_the_sleep_interval(self):
        self.lib.usage = [(1, 100)]
        d = Daemon(PROGRAM, self.base() + ["--sleep-interval=3600"], ready_line="will sleep for 3600 seconds")
        with d:
            start = time.monotonic()
            rc = d.stop(timeout=10)
            took = time.monotonic() - start
            self.assertEqual(rc, 0)
            # Within the second the issue allows, with room for a loaded machine.
            self.assertLess(took, 3.0)
            self.assertIn("Bye!", d.log_text())

    def test_options(self):
        rc, _, err = run([PROGRAM, "--no-such-option"])
        self.assertEqual(rc, 255)
        self.assertIn("ERROR: Incorrect argument! [--no-such-option]", err)
        self.assertIn("Usage:", err)
        rc, _, err = run([PROGRAM, "--help"])
        self.assertEqual(rc, 255)
        for text in ("VantrelBoxLibCleaner v1.6-207-g1f134a6", "Where args:", "VantrelBox to listen for absent files",
                     "Register LIBRARY source", "Library path to check items", "Become daemon on executing",
                     "Log file operation", "Show this help and usage"):
            self.assertIn(text, err)


def make_clip(path, seconds=2):
    ffmpeg("-f", "lavfi", "-i", "testsrc=size=320x240:rate=25:duration=%d" % seconds, "-c:v", "mpeg4", path)


class LibraryTree:
    """A real VantrelLib over a temporary tree with /news holding the items
    of the cleaning case, their play history set through the cue variables."""

    ITEMS = {"old40": 40, "old35": 35, "fresh": 10, "busy": 100}

    def __init__(self, clip, extra=(), port=None):
        self.tmp = tempfile.TemporaryDirectory(prefix="vantrel-cleaner-lib-")
        t = self.tmp.name
        self.data = os.path.join(t, "data")
        os.makedirs(os.path.join(self.data, "news"))
        os.makedirs(os.path.join(t, "meta"))
        for name in self.ITEMS:
            shutil.copy(clip, os.path.join(self.data, "news", name + ".mov"))
        self.svc = Service(LIB, ["--lib-root=%s" % self.data, "--lib-meta=%s/meta" % t, "--lib-ext=mov",
                                 "--ffprobe=/usr/bin/ffprobe", "--ffmpeg=/usr/bin/ffmpeg"] + list(extra),
                           tmpdir=t, ready_timeout=30)
        self.svc.start(port)
        self.proxy = self.svc.rpc(timeout=60)
        self.rpc = self.proxy.VantrelLib
        if not wait_for(lambda: self.rpc.LibState()["total_items"] == len(self.ITEMS), 120):
            raise AssertionError("library did not register the tree")
        now = int(time.time())
        for name, days in self.ITEMS.items():
            item = "/news/%s.mov" % name
            self.rpc.LibRegisterVar(item, "_CUE_CNT", "3")
            self.rpc.LibRegisterVar(item, "_CUE_DATE", str(now - days * DAY))

    def exists(self, name):
        return os.path.exists(os.path.join(self.data, "news", name + ".mov"))

    def close(self):
        try:
            self.proxy("close")()
            self.svc.stop()
        finally:
            self.svc.close()
            self.tmp.cleanup()


def check_cleaning(test, log, tree, prefix, confirmed=True):
    d40 = log.find("] [%s/old40.mov] was played 3 times" % prefix)
    d35 = log.find("] [%s/old35.mov] was played 3 times" % prefix)
    test.assertGreaterEqual(d40, 0, log)
    test.assertGreater(d35, d40)
    test.assertIn("DELETING [", log[log.rfind("\n", 0, d40):d40])
    test.assertIn("BUSY [%s/busy.mov]" % prefix, log)
    test.assertIn("TOO FRESH [%s/fresh.mov]" % prefix, log)
    test.assertTrue(tree.exists("busy") and tree.exists("fresh"))
    test.assertEqual(tree.exists("old40"), not confirmed)
    test.assertEqual(tree.exists("old35"), not confirmed)


class CleanerLibraryTest(unittest.TestCase):
    """The real library; the box's present list comes from a stand-in that
    reports the busy item in the library object form."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory(prefix="vantrel-cleaner-clip-")
        cls.clip = os.path.join(cls.tmp.name, "clip.mov")
        make_clip(cls.clip)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def run_case(self, path, confirm):
        tree = LibraryTree(self.clip)
        box = BoxStub().start()
        try:
            box.refs[0] = [("/news/busy.mov", "/news/busy#")]
            args = ["--lib=127.0.0.1:%d" % tree.svc.port, "--box=%s" % box.endpoint, "--path=%s" % path,
                    "--lib-usage-limit=0"] + (["--confirm-delete"] if confirm else [])
            r = CleanerRun(args)
            self.assertEqual(r.rc, 0, r.err)
            check_cleaning(self, r.log, tree, path.rstrip("/"), confirm)
        finally:
            box.stop()
            tree.close()

    def test_absolute_path(self):
        self.run_case("/news", True)

    def test_relative_path(self):
        self.run_case("news", True)

    def test_without_confirm_nothing_goes(self):
        self.run_case("/news", False)


@unittest.skipUnless(os.path.exists(BOX), "VantrelBox1 is not in this build (src/box/VantrelBox1)")
class CleanerEndToEndTest(unittest.TestCase):
    """Every real service: the library relays the box's presence check to
    the engine on testdeck; a bus event uses the busy item."""

    def test_cleaning_with_a_bus(self):
        tmp = tempfile.TemporaryDirectory(prefix="vantrel-cleaner-e2e-")
        self.addCleanup(tmp.cleanup)
        clip = os.path.join(tmp.name, "clip.mov")
        make_clip(clip)
        for path in ("/news", "news"):
            with self.subTest(path=path):
                self.run_with_bus(clip, path, tmp.name)

    def run_with_bus(self, clip, path, base):
        lib_port = free_port()
        io = testdeck_engine(self, lib_port)
        tree = LibraryTree(clip, ["--bypass-io=127.0.0.1:%d" % io.port], lib_port)
        self.addCleanup(tree.close)
        ply = tempfile.mkdtemp(prefix="ply-", dir=base)
        box, rpc = bus_with_event(self, ply, io.port, lib_port, "/news/busy#", ["LibList"])
        ok = wait_for(lambda: any(r.get("object", "").startswith("/news/busy")
                                  for r in rpc.LibList(0, 2).get("list", [])), 30)
        self.assertTrue(ok, "the bus never listed busy as present: %s" % rpc.LibList(0, 2))
        args = ["--lib=127.0.0.1:%d" % tree.svc.port, "--box=127.0.0.1:%d" % box.port, "--bus=0",
                "--path=%s" % path, "--lib-usage-limit=0"]
        # Without --confirm-delete the same choice is logged and nothing goes;
        # the run only reads the play counters, so the confirmed run that
        # follows meets the same library.
        r = CleanerRun(args)
        self.assertEqual(r.rc, 0, r.err)
        check_cleaning(self, r.log, tree, path, confirmed=False)
        r = CleanerRun(args + ["--confirm-delete"])
        self.assertEqual(r.rc, 0, r.err)
        check_cleaning(self, r.log, tree, path)


if __name__ == "__main__":
    unittest.main()
