"""VantrelBoxLibFeeder black-box: the built program against box and
transfer stand-ins (what the real services will not show on demand), and
end to end with the real library, engine, channel automation and transfer
service when they are built."""
import os
import socket
import subprocess
import tempfile
import time
import unittest

from maint_stubs import FeederBoxStub, TransferStub, absent_event, bus_with_event, testdeck_engine
from vantrel_test import Daemon, Service, binary, free_port, run, wait_for

PROGRAM = binary("src/libfeeder/VantrelBoxLibFeeder")
LIB = binary("src/lib/VantrelLib")
BOX = binary("src/box/VantrelBox1")
TRANSFER = binary("src/filetransfer/VantrelFileTransfer")
READY = "VantrelBoxLibFeeder-v1.6-207-g1f134a6"


class FeederStubTest(unittest.TestCase):
    def setUp(self):
        self.box = FeederBoxStub().start()
        self.transfer = TransferStub().start()
        self.addCleanup(self.box.stop)
        self.addCleanup(self.transfer.stop)
        self.tmp = tempfile.TemporaryDirectory(prefix="vantrel-feeder-")
        self.addCleanup(self.tmp.cleanup)

    def feeder(self, extra=()):
        d = Daemon(PROGRAM, ["--transfer=%s" % self.transfer.endpoint, "--box=%s" % self.box.endpoint,
                             "--src-probe", "--target=T", "--path=/in", "--ext=mxf", "--ext=mov"] + list(extra),
                   ready_line=READY)
        d.start()
        self.addCleanup(d.close)
        return d

    def test_probe_order_request_and_polls(self):
        self.box.events[0] = [absent_event("/news/clip#", 100)]
        self.transfer.remote["T"] = {"/in/clip.mov"}
        self.transfer.states = [1, 1, 2]
        d = self.feeder()
        self.assertTrue(self.transfer.wait_calls(
            lambda c: len([x for x in c if x[0] == "VantrelFileTransfer.RequestGet"]) >= 3, 30), d.log_text())
        names = [c for c in self.transfer.names()]
        self.assertEqual(names[:7], ["VantrelFileTransfer.ProbeRemote", "VantrelFileTransfer.ProbeRemote",
                                     "VantrelLib.LibBasenameItem", "VantrelFileTransfer.RequestAdd",
                                     "VantrelFileTransfer.RequestGet", "VantrelFileTransfer.RequestGet",
                                     "VantrelFileTransfer.RequestGet"])
        self.assertEqual(self.transfer.calls_of("VantrelFileTransfer.ProbeRemote")[:2],
                         [["T", "/in/clip.mxf"], ["T", "/in/clip.mov"]])
        self.assertEqual(self.transfer.calls_of("VantrelLib.LibBasenameItem")[0], ["/news/clip.mov"])
        self.assertEqual(self.transfer.calls_of("VantrelFileTransfer.RequestAdd"),
                         [["T", 1, 0, "/news/clip.mov", "/in/clip.mov"]])
        self.assertEqual(self.box.calls_of("VantrelBox.ErrorFlagList")[0], [0, 128])
        # Polled once a second.
        calls, times = self.transfer.snapshot()
        gets = [t for (m, _), t in zip(calls, times) if m == "VantrelFileTransfer.RequestGet"]
        self.assertGreaterEqual(gets[1] - gets[0], 0.9)
        # The next pass finds the same object cached: no second RequestAdd.
        # (the pass after the fetch has ended once the third sleep begins)
        self.assertTrue(wait_for(lambda: d.log_text().count("watch_run: Sleeping...") >= 3, 30))
        self.assertGreaterEqual(len(self.transfer.calls_of("VantrelFileTransfer.ProbeRemote")), 4)
        self.assertEqual(len(self.transfer.calls_of("VantrelFileTransfer.RequestAdd")), 1)
        self.assertEqual(d.stop(), 0)

    def test_stop_during_a_request_wait(self):
        self.box.events[0] = [absent_event("/news/clip.mov", 100)]
        self.transfer.remote["T"] = {"/in/clip.mov"}
        self.transfer.states = [1]
        d = self.feeder()
        self.assertTrue(self.transfer.wait_calls(
            lambda c: any(x[0] == "VantrelFileTransfer.RequestGet" for x in c), 30), d.log_text())
        start = time.monotonic()
        self.assertEqual(d.stop(timeout=10), 0)
        self.assertLess(time.monotonic() - start, 2.0 + 1.0)  # 2 s, with room for a loaded machine
        self.assertIn("Bye!", d.log_text())

    def test_absent_list_file(self):
        path = os.path.join(self.tmp.name, "absent.txt")
        self.box.events[0] = [absent_event("/news/a.mxf", 100)]
        d = self.feeder(["--absent-list=%s" % path])
        self.assertTrue(wait_for(lambda: os.path.exists(path), 30), d.log_text())
        with open(path, "rb") as f:
            self.assertEqual(f.read(), b"a.mxf\r\n")
        self.box.events[0] = []
        self.assertTrue(wait_for(lambda: os.path.getsize(path) == 0, 30), d.log_text())
        self.assertIn("absent_list_orphan: item [a.mxf] no more here", d.log_text())
        self.assertEqual(d.stop(), 0)

    def test_without_absent_list(self):
        d = self.feeder()
        self.assertTrue(d.wait_log("absent_list_clear: unlink()=-2", 10), d.log_text())
        self.assertEqual(d.stop(), 0)

    def test_options(self):
        rc, _, err = run([PROGRAM, "--no-such"])
        self.assertEqual(rc, 255)
        self.assertIn("ERROR: Incorrect argument! [--no-such]", err)
        for text in ("VantrelBoxLibFeeder v1.6-207-g1f134a6", "Usage:", "Where args:", "Transfer service address",
                     "Register transfer PROBE source", "Use target for defined source",
                     "Add extension to probe for media_id", "Register a file for dynamic loading list of paths",
                     "Log file operation", "Show this help and usage"):
            self.assertIn(text, err)


def same_bytes(a, b):
    try:
        with open(a, "rb") as fa, open(b, "rb") as fb:
            return fa.read() == fb.read()
    except OSError:
        return False


class FtpTarget:
    """A pyftpdlib server on a free loopback port over a directory holding
    in/clip.mov, a one-second testsrc clip."""

    def __init__(self, root):
        self.root = root
        os.makedirs(os.path.join(root, "in"))
        self.clip = os.path.join(root, "in", "clip.mov")
        subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=duration=1", "-c:v",
                        "mpeg4", self.clip], check=True, timeout=120)
        self.port = free_port()
        self.proc = subprocess.Popen(["/usr/bin/python3", "-m", "pyftpdlib", "-i", "127.0.0.1", "-p",
                                      str(self.port), "-d", root, "-u", "feeder", "-P", "feeder-pw"],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        def up():
            try:
                socket.create_connection(("127.0.0.1", self.port), 1).close()
                return True
            except OSError:
                return False
        assert wait_for(up, 20), "the FTP server did not come up"

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(10)


def library_and_transfer(test, t, extra_lib=(), lib_port=None):
    """A real VantrelLib over t/data and a real VantrelFileTransfer with its
    database in t, its --lib at the library; both stopped at the end."""
    data = os.path.join(t, "data")
    os.makedirs(os.path.join(data, "news"))
    os.makedirs(os.path.join(t, "meta"))
    lib = Service(LIB, ["--lib-root=%s" % data, "--lib-meta=%s/meta" % t, "--lib-ext=mov",
                        "--ffprobe=/usr/bin/ffprobe", "--ffmpeg=/usr/bin/ffmpeg"] + list(extra_lib), tmpdir=t,
                  ready_timeout=30)
    lib.start(lib_port)
    test.addCleanup(lib.close)
    transfer = Service(TRANSFER, ["--db=%s/transfer.db" % t, "--lib=127.0.0.1:%d" % lib.port], ready_timeout=30)
    transfer.start()
    test.addCleanup(transfer.close)
    with transfer.rpc() as p:
        methods = set(p.system.listMethods())
    missing = sorted({"VantrelFileTransfer.%s" % m for m in ("TargetAdd", "RequestAdd", "RequestGet", "ProbeRemote",
                                                              "ListRemote", "RequestsList")} - methods)
    test.assertEqual(missing, [], "VantrelFileTransfer does not serve these")
    return data, lib, transfer


@unittest.skipUnless(os.path.exists(TRANSFER), "VantrelFileTransfer is not in this build")
class FeederTransferTest(unittest.TestCase):
    """The real transfer service, library and FTP target; the bus's absent
    event comes from a box stand-in."""

    def test_fetches_the_absent_clip(self):
        tmp = tempfile.TemporaryDirectory(prefix="vantrel-feeder-tr-")
        self.addCleanup(tmp.cleanup)
        ftp = FtpTarget(os.path.join(tmp.name, "ftp"))
        self.addCleanup(ftp.stop)
        data, lib, transfer = library_and_transfer(self, tmp.name)
        tr = transfer.rpc().VantrelFileTransfer
        self.assertEqual(tr.TargetAdd("T", "ftp", "remote", "127.0.0.1", str(ftp.port), "/", "feeder",
                                      "feeder-pw")["result"], 0)
        box = FeederBoxStub().start()
        self.addCleanup(box.stop)
        box.events[0] = [absent_event("/news/clip#", 100)]
        feeder = Daemon(PROGRAM, ["--transfer=127.0.0.1:%d" % transfer.port, "--box=%s" % box.endpoint,
                                  "--src-probe", "--target=T", "--path=/in", "--ext=mxf", "--ext=mov"],
                        ready_line=READY)
        feeder.start()
        self.addCleanup(feeder.close)
        target = os.path.join(data, "news", "clip.mov")
        self.assertTrue(wait_for(lambda: same_bytes(target, ftp.clip), 30),
                        feeder.log_text() + transfer.log_text()[-3000:])
        rpc = lib.rpc().VantrelLib
        self.assertTrue(wait_for(lambda: rpc.LibBasenameItem("/news/clip#")["result"] == 0, 30))
        self.assertEqual(len(tr.RequestsList(-1, 0, 100).get("list", [])), 1)
        # The library holds it now: later passes ask again and add nothing.
        self.assertTrue(wait_for(lambda: feeder.log_text().count("watch_run: Sleeping...") >= 4, 30))
        self.assertEqual(len(tr.RequestsList(-1, 0, 100).get("list", [])), 1)
        self.assertEqual(feeder.stop(), 0)


@unittest.skipUnless(os.path.exists(BOX) and os.path.exists(TRANSFER),
                     "VantrelBox1 and VantrelFileTransfer are not both in this build")
class FeederEndToEndTest(unittest.TestCase):
    """Every real service; the remote clip on a pyftpdlib FTP server."""

    def test_fetches_the_absent_clip(self):
        tmp = tempfile.TemporaryDirectory(prefix="vantrel-feeder-e2e-")
        self.addCleanup(tmp.cleanup)
        t = tmp.name
        ftp = FtpTarget(os.path.join(t, "ftp"))
        self.addCleanup(ftp.stop)
        clip = ftp.clip
        lib_port = free_port()
        io = testdeck_engine(self, lib_port)
        data, lib, transfer = library_and_transfer(self, t, ["--bypass-io=127.0.0.1:%d" % io.port], lib_port)
        tr_port = transfer.port
        tr = transfer.rpc().VantrelFileTransfer
        tr.TargetAdd("T", "ftp", "remote", "127.0.0.1", str(ftp.port), "/", "feeder", "feeder-pw")
        ply = os.path.join(t, "ply")
        os.makedirs(ply)
        box, rpc = bus_with_event(self, ply, io.port, lib_port, "/news/clip#", ["ErrorFlagList"])
        self.assertTrue(wait_for(lambda: len(rpc.ErrorFlagList(0, 128).get("list", [])) == 1, 30))
        feeder = Daemon(PROGRAM, ["--transfer=127.0.0.1:%d" % tr_port, "--box=127.0.0.1:%d" % box.port,
                                  "--src-probe", "--target=T", "--path=/in", "--ext=mov"], ready_line=READY)
        feeder.start()
        self.addCleanup(feeder.close)
        target = os.path.join(data, "news", "clip.mov")
        self.assertTrue(wait_for(lambda: same_bytes(target, clip), 30), feeder.log_text())
        self.assertTrue(wait_for(lambda: rpc.ErrorFlagList(0, 128).get("list") == [], 30))
        self.assertEqual(len(tr.RequestsList(-1, 0, 100).get("list", [])), 1)


if __name__ == "__main__":
    unittest.main()
