"""VantrelBox1 with the built library and engine (testdeck card): the relay
of "VantrelLib." and "VantrelIO." calls to bus 0's endpoints with the
peers' own answers and faults, and a playlist played end to end: three
events cued and played in order, the as-run log, curr_remain while one
plays, and the bus paused after the last."""
import os
import tempfile
import time
import unittest

from box_rig import IO, LIB, TESTDECK, Box, fault_of, line, write_ply
from vantrel_test import Service, free_port, proxy, run, wait_for


def tc_of(t):
    """Local time of day of t as a timecode text (frames from the fraction)."""
    lt = time.localtime(t)
    return "%02d:%02d:%02d:%02d" % (lt.tm_hour, lt.tm_min, lt.tm_sec, int((t % 1) * 25))


class WithEngine(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls._tmp = tempfile.TemporaryDirectory(prefix="vantrel-boxio-")
        cls.addClassCleanup(cls._tmp.cleanup)
        cls.tmp = t = cls._tmp.name
        for d in ("data", "meta", "lib", "io", "box", "box2", "d"):
            os.makedirs(os.path.join(t, d))
        for i in (1, 2, 3):
            rc, _, err = run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=d=2:s=320x240:r=25",
                              os.path.join(t, "data", "clip%d.mxf" % i)], timeout=60)
            assert rc == 0, err
        # Each side names the other's port.
        lib_port, io_port = free_port(), free_port()
        cls.io = cls.service(IO, ["--video-device=testdeck", "--external-register=%s" % TESTDECK,
                                  "--settings=%s/io/settings.txt" % t, "--lib=127.0.0.1:%d" % lib_port], "io", io_port)
        cls.lib = cls.service(LIB, ["--lib-root=%s/data" % t, "--lib-meta=%s/meta" % t, "--lib-ext=mxf",
                                    "--ffprobe=/usr/bin/ffprobe", "--ffmpeg=/usr/bin/ffmpeg",
                                    "--bypass-io=127.0.0.1:%d" % io_port, "--bypass-transfer=",
                                    "--bypass-transcoder="], "lib", lib_port)
        with proxy(lib_port) as p:
            assert wait_for(lambda: p.VantrelLib.LibState(0).get("total_items") == 3, 60, step=0.2)
        cls.box_svc = Box(["--add-bus", "--path=%s/d" % t, "--io=127.0.0.1:%d" % io_port,
                           "--lib=127.0.0.1:%d" % lib_port], tmpdir=os.path.join(t, "box"))
        cls.addClassCleanup(cls.box_svc.close)
        cls.addClassCleanup(lambda: cls.box_svc.proc.poll() is None and cls.box_svc.stop(timeout=30))
        cls.box_svc.start()

    @classmethod
    def service(cls, program, args, name, port):
        svc = Service(program, args, tmpdir=os.path.join(cls.tmp, name), ready_timeout=30)
        cls.addClassCleanup(svc.close)
        cls.addClassCleanup(lambda: svc.proc and svc.proc.poll() is None and svc.stop(timeout=30))
        return svc.start(port)

    def test_relays_answer_as_the_services_do(self):
        rpc = self.box_svc.rpc()
        with proxy(self.lib.port) as lib, proxy(self.io.port) as io:
            self.assertEqual(lib.VantrelLib.LibState(0)["total_items"], rpc.VantrelLib.LibState(0)["total_items"])
            direct, relayed = io.VantrelIO.GetStatus(), rpc.VantrelIO.GetStatus()
            self.assertEqual(sorted(direct), sorted(relayed))
            self.assertEqual(direct["result"], relayed["result"])
            # A fault of the engine comes back with its own code and text.
            want = fault_of(lambda: io.VantrelIO.NoSuchMethod())
        got = fault_of(lambda: rpc.VantrelIO.NoSuchMethod())
        self.assertEqual((want.faultCode, want.faultString), (got.faultCode, got.faultString))
        # Names of no relay are the box's own fault.
        f = fault_of(lambda: rpc.VantrelSched.GetState())
        self.assertEqual((1, "ctl_method_default: method VantrelSched.GetState not bypassed"),
                         (f.faultCode, f.faultString))

    def test_relay_to_a_stopped_engine_answers_the_calls_fault(self):
        gone = free_port()  # an engine that is not running
        svc = Box(["--add-bus", "--path=%s/d" % self.tmp, "--io=127.0.0.1:%d" % gone,
                   "--lib=127.0.0.1:%d" % gone], tmpdir=os.path.join(self.tmp, "box2"))
        self.addCleanup(svc.close)
        svc.start()
        f = fault_of(lambda: svc.rpc().VantrelIO.GetStatus())
        self.assertIsNotNone(f)
        self.assertNotEqual(1, f.faultCode)
        self.assertEqual(0, svc.box().GetState(0)["result"])  # and it runs on
        self.assertEqual(0, svc.stop())

    def test_playlist_plays_end_to_end(self):
        box = self.box_svc.box()
        first = time.time() + 5
        write_ply(os.path.join(self.tmp, "d", "three.ply"),
                  [line("one", start=tc_of(first), media="clip1", dur="00:00:02:00"),
                   line("two", media="clip2", dur="00:00:02:00"),
                   line("three", media="clip3", dur="00:00:02:00")])
        self.assertEqual(3, box.LoadPlaylist(0, "three")["result"])
        self.assertTrue(wait_for(lambda: box.GetState(0)["state"]["lib_present_count"] == 3, 20))
        self.assertEqual(1, box.Run(0, 1)["state"]["f_running"])
        rpc = self.box_svc.rpc()
        played, remains = [], []
        deadline = time.time() + 30
        while time.time() < deadline:
            st = box.GetState(0)["state"]
            if st["curr_remain"]:
                remains.append(st["curr_remain"])
            status = rpc.VantrelIO.GetStatus()
            if status.get("status") == 1 and status.get("name") and (not played or played[-1] != status["name"]):
                played.append(status["name"])
            if st["f_running"] == 0:
                break
            time.sleep(0.05)
        self.assertEqual(0, box.GetState(0)["state"]["f_running"], self.box_svc.log_text()[-3000:])
        self.assertEqual(["/clip1.mxf", "/clip2.mxf", "/clip3.mxf"],
                         [n[n.rfind("/"):] for n in played if n.endswith(".mxf")][:3])
        # Counting down to the end of the event on air (past the last end,
        # for the moment before it is removed, it reads as overdue).
        for text in remains:
            self.assertRegex(text, r"^[+-]\d\d:\d\d:\d\d:\d\d$")
        self.assertGreater(len([t for t in remains if t.startswith("+")]), 5, remains)
        arl = os.path.join(self.tmp, "d", time.strftime("%Y-%m-%d.", time.localtime(first)))
        self.assertTrue(wait_for(lambda: os.path.exists(arl) and len(open(arl).read().splitlines()) == 3, 10))
        with open(arl) as f:
            self.assertEqual(["one", "two", "three"], [t.split("\t")[7] for t in f.read().splitlines()])


if __name__ == "__main__":
    unittest.main()
