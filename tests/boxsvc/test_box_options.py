"""VantrelBox1's command line and options files: the format message of
--default-asset, unknown options, bus options that go to the bus added last,
the sixteen-bus limit, options files read in order, and the stop."""
import os
import signal
import socket
import tempfile
import time
import unittest

from box_rig import BOX, count_of, line, start_box, write_ply
from vantrel_test import run

ASSET_MESSAGE = ('ERROR! wrong format for --default-asset. should be '
                 '--default-asset="<event_type>:<asset>[+<asset>...]"\n')


class Options(unittest.TestCase):
    def setUp(self):
        self._tmp = tempfile.TemporaryDirectory(prefix="vantrel-boxopts-")
        self.addCleanup(self._tmp.cleanup)
        self.tmp = self._tmp.name

    def bus_dir(self, name, events=0):
        """A bus directory whose current.ply holds that many events."""
        d = os.path.join(self.tmp, name)
        os.makedirs(d, exist_ok=True)
        if events:
            write_ply(os.path.join(d, "current.ply"), [line("%s event %d of the bus" % (name, i)) for i in range(events)])
        return d

    def test_refused_command_lines(self):
        for args, status, text in [
            (["--add-bus", "--default-asset=X"], 1, ASSET_MESSAGE),
            (["--add-bus", "--default-asset=XY:a"], 1, ASSET_MESSAGE),
            (["--bogus"], 255, "ERROR: Incorrect argument! [--bogus]\n"),
            (["-h"], 255, ""),
        ]:
            with self.subTest(args=args):
                rc, out, err = run([BOX, "--log-file-name=%s/log" % self.tmp] + args)
                self.assertEqual(status, rc, err)
                self.assertTrue(err.startswith(text), err)
                if status == 255:
                    self.assertIn("VantrelBox1-v1.6-207-g1f134a6\nUsage:\n", err)
                    for opt in ("--add-bus", "--path", "--io", "--lib", "--demonize", "--log-file-name",
                                "--log-rotate-interval", "--help", "LibBasenameItem", "cycle"):
                        self.assertIn(opt, err)
        self.assertFalse(os.path.exists(os.path.join(self.tmp, "log")))  # nothing started

    def test_bus_options_go_to_the_bus_added_last(self):
        a, b, c, late = (self.bus_dir(n, k) for n, k in (("a", 1), ("b", 2), ("c", 3), ("late", 4)))
        first = os.path.join(self.tmp, "first.opts")
        with open(first, "w") as f:
            # Lines are trimmed; comments and empty lines skipped; the bus of
            # the command line takes its options from here.
            f.write("# bus 0 continues\n\n  --current=current.ply\t\r\n--add-bus\n--path=%s\n" % b)
            f.write("--default-asset=Q\n--current=never.ply\n")  # an error here stops this file only
        second = os.path.join(self.tmp, "second.opts")
        with open(second, "w") as f:
            f.write("--current=current.ply\n--add-bus\n--path=%s\n--current=current.ply\n" % c)
        svc = start_box(self, ["--path=%s" % late, "--current=current.ply", "--add-bus", "--path=%s" % a,
                               first, second], tmpdir=self.bus_dir("svc"))
        box = svc.box()
        self.assertEqual([1, 2, 3], [count_of(box, i) for i in range(3)])
        self.assertIn(ASSET_MESSAGE, svc.stderr_text())
        self.assertEqual({"result": -22}, box.GetState(3))

    def test_sixteen_buses_at_most(self):
        late = self.bus_dir("late", 2)
        svc = start_box(self, ["--add-bus"] * 17 + ["--path=%s" % late, "--current=current.ply"],
                        tmpdir=self.bus_dir("svc"))
        box = svc.box()
        self.assertEqual(0, box.GetState(15)["result"])
        self.assertEqual(0, count_of(box, 15))  # the options after the 17th went nowhere
        self.assertEqual({"result": -22}, box.GetState(16))

    def test_server_that_cannot_start_starts_no_bus(self):
        with socket.socket() as taken:
            taken.bind(("127.0.0.1", 0))
            taken.listen(1)
            log = os.path.join(self.tmp, "taken.log")
            rc, _, err = run([BOX, "--port=%d" % taken.getsockname()[1], "--log-file-name=%s" % log, "--add-bus",
                              "--path=%s" % self.bus_dir("a", 1), "--current=current.ply"], timeout=30)
        with open(log) as f:
            text = f.read()
        self.assertIn("Failed to init control interface", text)
        self.assertNotIn("starting busses", text)
        self.assertIn("Bye!", text)

    def test_stop_signal(self):
        svc = start_box(self, ["--add-bus", "--path=%s" % self.bus_dir("a", 1), "--current=current.ply"],
                        tmpdir=self.bus_dir("svc"), env=dict(os.environ, TC_MODE="ntsc"))
        self.assertTrue(svc.wait_log("VantrelBox1-v1.6-207-g1f134a6"))
        self.assertTrue(svc.wait_log("tc_setmode return 0"))
        t0 = time.monotonic()
        svc.send_signal(signal.SIGTERM)
        svc.proc.wait(10)
        self.assertLess(time.monotonic() - t0, 5)
        self.assertEqual(0, svc.proc.returncode)
        log = svc.log_text()
        self.assertIn("sighandler: [%d] catched %d" % (svc.proc.pid, signal.SIGTERM), log)
        order = ["main: starting busses...", "main: starting control...", "main: stopping control...",
                 "main: stopping busses...", "main: destroying busses...", "Bye!"]
        self.assertEqual(sorted(log.index(t) for t in order), [log.index(t) for t in order])

    def test_start_removes_leftovers_and_planted_links_are_not_read(self):
        """A box killed while it saved leaves "<name>.ply.XXXXXX" (and
        "<current>.XXXXXX") beside its files: the next start removes them,
        and nothing else. A link planted in the bus path is never read:
        LoadPlaylist and AppendPlaylist of it answer -13 and the playlist
        it leads to outside stays as it was."""
        d = self.bus_dir("a", 1)
        outside = self.bus_dir("outside")
        secret = os.path.join(outside, "secret.ply")
        write_ply(secret, [line("the secret event %d" % i) for i in range(3)])
        with open(secret) as f:
            canary = f.read()
        os.symlink(secret, os.path.join(d, "planted.ply"))
        leftovers = ["current.ply.Ab12Cd", "show.ply.Zz09Yy"]
        kept = ["show.ply", "notes.Ab12Cd"]
        for name in leftovers + kept:
            with open(os.path.join(d, name), "w") as f:
                f.write("x\n")
        svc = start_box(self, ["--add-bus", "--path=%s" % d, "--current=current.ply"], tmpdir=self.bus_dir("svc"))
        box = svc.box()
        self.assertEqual(1, count_of(box, 0))
        self.assertEqual([], [n for n in leftovers if os.path.exists(os.path.join(d, n))])
        self.assertEqual(kept, [n for n in kept if os.path.exists(os.path.join(d, n))])
        for method in ("LoadPlaylist", "AppendPlaylist"):
            self.assertEqual({"result": -13}, getattr(box, method)(0, "planted"), method)
        self.assertEqual(1, count_of(box, 0))
        with open(secret) as f:
            self.assertEqual(canary, f.read())


if __name__ == "__main__":
    unittest.main()
