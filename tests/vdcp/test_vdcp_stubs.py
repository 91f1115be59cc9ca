"""VantrelVDCP against recording stand-ins of the engine and the library:
the order of the engine calls of a cue and a play, commands queued while
the engine is slow, engine faults, and the stop."""
import os
import re
import signal
import tempfile
import time
import unittest
import xmlrpc.client

from recording_stub import RecordingStub
from vantrel_test import I8, Daemon, ServiceError, binary, run, wait_for
from vdcp_line import Line, hexstr

PROGRAM = binary("src/vdcp/VantrelVDCP")
CUE_WITH_DATA = "02 12 20 25 43 4C 49 50 31 20 20 20 00 00 10 00 00 10 00 00 E2"
PLAY = "02 02 10 01 EF"
SELECT_1 = "02 03 20 22 01 BD"
STATUS_01 = "02 03 30 05 01 CA"
PREPARE = ["VantrelIO.Stop", "VantrelIO.CuePlay", "VantrelIO.Pause", "VantrelIO.PlaylistLoop"]


def engine_status(status=0, speed=0.0, cookie="", count=0):
    return {"result": 0, "status": status, "name": "", "cookie": cookie, "loop": 0, "clip_length": 0,
            "clip_in": 0, "clip_dur": 0, "clip_pos": 0, "clip_start": 0, "clip_idx": 0, "playlist_gen": 0,
            "playlist_dur": 0, "playlist_pos": 0, "playlist_count": count, "playlist_speed": speed, "rec_paused": 0,
            "tc_frames": 0, "tc_src": 0}


def item(name, seconds):
    return {"name": name, "duration": "%.3f" % seconds, "duration_v": "%.3f" % seconds}


def library_stub():
    lib = RecordingStub().start()
    lib.script("VantrelLib.LibListItems", {"result": 2, "list": [item("CLIP1.mxf", 10), item("CLIP2.mxf", 10)]})
    lib.script("VantrelLib.LibState", {"result": 0, "amend_idx": 1, "total_items": 2, "free_space": 0,
                                       "total_space": 0, "amend_list": []})
    return lib


class StartAndLines(unittest.TestCase):
    def test_required_options_in_order(self):
        cases = [([], "--serial"), (["--serial=/dev/null"], "--lib"), (["--serial=/dev/null", "--lib=h:1"], "--io")]
        for args, missing in cases:
            rc, _, err = run([PROGRAM] + args)
            self.assertEqual(234, rc, args)
            self.assertIn("ERROR: argument '%s' required" % missing, err)
        rc, _, err = run([PROGRAM, "--bogus"])
        self.assertEqual(255, rc)
        self.assertIn("ERROR: Incorrect argument! [--bogus]", err)
        self.assertIn("--serial", err)

    def test_a_library_that_does_not_answer_ends_the_start(self):
        lib = library_stub()
        self.addCleanup(lib.stop)
        lib.script("VantrelLib.LibListItems", xmlrpc.client.Fault(-1, "down"))
        line = Line()
        self.addCleanup(line.close)
        gw = Daemon(PROGRAM, ["--serial=%s" % line.path, "--lib=%s" % lib.endpoint, "--io=127.0.0.1:9"],
                    ready_line="serial_proc: entering idx=0", ready_timeout=10)
        self.addCleanup(gw.close)
        with self.assertRaises(ServiceError):
            gw.start()
        self.assertIn("vdcp_run: failed vantrel_lib_list_items(http://%s/RPC2, )=-14" % lib.endpoint, gw.log_text())
        self.assertNotEqual(0, gw.returncode)

    def test_a_line_that_cannot_be_opened_leaves_the_others_working(self):
        lib = library_stub()
        self.addCleanup(lib.stop)
        line = Line()
        self.addCleanup(line.close)
        gw = Daemon(PROGRAM, ["--serial=/nonexistent/tty", "--serial=%s" % line.path, "--lib=%s" % lib.endpoint,
                              "--io=127.0.0.1:9"], ready_line="serial_proc: entering idx=1", ready_timeout=30)
        gw.start()
        self.addCleanup(gw.close)
        self.assertIn("serial_proc: failed to open [/nonexistent/tty], idx=0", gw.log_text())
        self.assertEqual("04", line.ask("02 02 10 00 F0"))
        self.assertEqual(0, gw.stop())

    def test_a_line_that_goes_away_and_comes_back_is_reopened(self):
        # A USB adapter pulled and put back: the device path names a new
        # line. The gateway logs the loss, opens the path again each second
        # and answers on the new line.
        lib = library_stub()
        self.addCleanup(lib.stop)
        tmp = tempfile.TemporaryDirectory(prefix="vantrel-vdcp-line-")
        self.addCleanup(tmp.cleanup)
        path = os.path.join(tmp.name, "ttyUSB0")
        first = Line()
        self.addCleanup(first.close)
        os.symlink(first.path, path)
        gw = Daemon(PROGRAM, ["--serial=%s" % path, "--lib=%s" % lib.endpoint, "--io=127.0.0.1:9"],
                    ready_line="serial_proc: entering idx=0", ready_timeout=30)
        gw.start()
        self.addCleanup(gw.close)
        self.assertEqual("04", first.ask("02 02 10 00 F0"))
        first.close()
        self.assertTrue(gw.wait_log("serial_proc: line [%s] lost" % path), gw.log_text()[-2000:])
        second = Line()
        self.addCleanup(second.close)
        os.symlink(second.path, path + ".new")
        os.replace(path + ".new", path)
        self.assertTrue(gw.wait_log("serial_proc: reopened [%s], idx=0" % path, timeout=20), gw.log_text()[-2000:])
        self.assertEqual("04", second.ask("02 02 10 00 F0"))
        self.assertEqual(1, gw.log_text().count("lost"), gw.log_text()[-2000:])
        self.assertEqual(0, gw.stop())


class StubbedGateway(unittest.TestCase):
    def setUp(self):
        self.engine = RecordingStub().start()
        self.addCleanup(self.engine.stop)
        self.engine.script("VantrelIO.GetStatus", engine_status())
        self.engine.script("VantrelIO.LibBasenameItem", lambda p: {
            "result": 0, "value": "/data/media/CLIP1.mxf", "object": "/media/CLIP1.mxf", "cache_shm_id": I8(-1)}
            if p[0] == "media/CLIP1#" else {"result": -2, "value": "", "object": "", "cache_shm_id": I8(-1)})
        self.engine.script("VantrelIO.PlaylistRemove", [{"result": 0}, {"result": 0}, {"result": -34}])
        self.lib = library_stub()
        self.addCleanup(self.lib.stop)
        self.line = Line()
        self.addCleanup(self.line.close)
        self.gw = Daemon(PROGRAM, ["--serial=%s" % self.line.path, "--lib=%s" % self.lib.endpoint,
                                   "--io=%s" % self.engine.endpoint, "--root=media"],
                         ready_line="serial_proc: entering idx=0", ready_timeout=30)
        self.gw.start()
        self.addCleanup(self.gw.close)
        self.assertEqual("04", self.line.ask(SELECT_1))

    def calls(self):
        """The engine calls, status polls aside."""
        return [c for c in self.engine.snapshot()[0] if c[0] != "VantrelIO.GetStatus"]

    def wait_calls(self, pred, timeout=10.0):
        return wait_for(lambda: pred(self.calls()), timeout)

    def cue(self):
        self.assertEqual("04", self.line.ask(CUE_WITH_DATA))
        self.assertTrue(self.wait_calls(lambda c: any(n == "VantrelIO.PlaylistInsert" for n, _ in c)),
                        self.gw.log_text()[-2000:])

    def test_cue_on_an_idle_engine_prepares_it_then_play(self):
        self.cue()
        self.assertEqual([("VantrelIO.LibBasenameItem", ["media/CLIP1#"])] + [(n, []) for n in PREPARE[:3]] +
                         [("VantrelIO.PlaylistLoop", [0]),
                          ("VantrelIO.PlaylistInsert", [0, "/media/CLIP1.mxf", 15000, 250, "", "", "CLIP1"])],
                         self.calls())
        self.assertEqual("04", self.line.ask(PLAY))
        self.assertTrue(self.wait_calls(lambda c: len(c) == 11), self.calls())
        self.assertEqual([("VantrelIO.PlaylistSeekTo", [0, 0]), ("VantrelIO.Play", [])] +
                         [("VantrelIO.PlaylistRemove", [1])] * 3, self.calls()[6:])
        # Cued is spent: the next PLAY only plays.
        self.assertEqual("04", self.line.ask(PLAY))
        self.assertTrue(self.wait_calls(lambda c: len(c) == 12))
        self.assertEqual(("VantrelIO.Play", []), self.calls()[-1])

    def test_cue_while_playing_only_inserts_and_play_without_cue_only_plays(self):
        self.assertEqual("04", self.line.ask(PLAY))
        self.assertTrue(self.wait_calls(lambda c: c == [("VantrelIO.Play", [])]), self.calls())
        self.engine.script("VantrelIO.GetStatus", engine_status(status=1, speed=1.0))
        self.engine.clear()
        self.cue()
        self.assertEqual(["VantrelIO.LibBasenameItem", "VantrelIO.PlaylistInsert"], [n for n, _ in self.calls()])

    def test_slow_engine_cue_status_at_once_and_a_bounded_queue(self):
        self.engine.sleep = {"*": 1.0, "VantrelIO.GetStatus": 0}
        self.status_is(STATUS_01, "02 05 30 85 01 01 00 49")
        self.assertEqual("04", self.line.ask(CUE_WITH_DATA))
        # From memory while the engine still works on the cue (six slow calls).
        self.assertEqual("02 05 30 85 01 03 00 47", self.line.ask(STATUS_01))
        self.line.write(bytes.fromhex(PLAY.replace(" ", "")) * 40)
        acks = self.line.read(40, timeout=10)
        self.assertEqual("04 " * 39 + "04", hexstr(acks))
        self.assertTrue(self.line.silent(0.2))
        self.assertTrue(self.gw.wait_log("refused [VDCP_CMD_PLAY]"))
        log = self.gw.log_text()
        sizes = [int(n) for n in re.findall(r"io_async_enqueu: ctx->buf_async_size=(\d+)", log)]
        refused = log.count("io_async_enqueu: queue full (32), refused [VDCP_CMD_PLAY] idx=0")
        self.assertLessEqual(max(sizes), 32)
        self.assertEqual(41, len(sizes) + refused, log[-3000:])  # the cue and 40 PLAYs
        self.assertGreaterEqual(refused, 40 - 32)
        # The stop leaves the queued commands: the cue in flight (six calls of
        # a second) ends, none of the queued PLAYs starts.
        self.assertEqual(0, self.gw.stop())
        self.assertNotIn("VantrelIO.Play", [n for n, _ in self.calls()], self.gw.log_text()[-2000:])

    def status_is(self, request, want, timeout=10.0):
        got = wait_for(lambda: self.line.ask(request) == want, timeout, 0.05)
        self.assertTrue(got, self.line.ask(request))

    def test_failing_status_during_a_cue_is_a_failed_cue(self):
        self.engine.script("VantrelIO.GetStatus", xmlrpc.client.Fault(-1, "engine gone"))
        self.cue_failed_by(CUE_WITH_DATA)
        self.assertIn("io_async_cue: vantrel_getstatus()=-14, idx=0", self.gw.log_text())
        self.assertNotIn("VantrelIO.PlaylistInsert", [n for n, _ in self.calls()])

    def test_upper_directory_ids_never_reach_the_engine(self):
        self.cue_failed_by("02 0A 20 24 2E 2E 2F 78 20 20 20 20 ??")  # "../x"
        self.assertEqual([], self.calls())

    def cue_failed_by(self, request):
        self.assertEqual("04", self.line.ask(request))
        self.status_is("02 03 30 05 04 C7", "02 06 30 85 04 00 02 00 45")

    def test_removes_that_never_fail_stop_at_the_playlist_bound(self):
        # An engine that takes every PlaylistRemove(1): a play removes no more
        # than its status counts (one more for the cue's insert), and never
        # more than 1,000.
        self.engine.script("VantrelIO.PlaylistRemove", {"result": 0})
        line = "io_async_play: vantrel_playlist_remove(1) still succeeds after %d calls, idx=0"
        for count, bound in ((5, 6), (0, 1000), (100000, 1000)):
            with self.subTest(count=count):
                self.engine.script("VantrelIO.GetStatus", engine_status(count=count))
                polls = len(self.engine.calls_of("VantrelIO.GetStatus"))
                self.assertTrue(wait_for(lambda: len(self.engine.calls_of("VantrelIO.GetStatus")) >= polls + 2))
                seen = self.gw.log_text().count(line % bound)
                self.engine.clear()
                self.cue()
                self.assertEqual("04", self.line.ask(PLAY))
                self.assertTrue(wait_for(lambda: self.gw.log_text().count(line % bound) > seen, 60),
                                self.gw.log_text()[-2000:])
                self.assertEqual(bound, len(self.engine.calls_of("VantrelIO.PlaylistRemove")))

    def test_a_stop_ends_the_removes(self):
        self.engine.script("VantrelIO.PlaylistRemove", {"result": 0})
        self.engine.sleep = {"VantrelIO.PlaylistRemove": 0.05}
        self.cue()
        self.assertEqual("04", self.line.ask(PLAY))
        self.assertTrue(self.wait_calls(lambda c: [n for n, _ in c].count("VantrelIO.PlaylistRemove") >= 3))
        t0 = time.monotonic()
        self.gw.send_signal(signal.SIGTERM)
        self.gw.proc.wait(30)
        self.assertLess(time.monotonic() - t0, 10.0)  # 1,000 removes of 50 ms would take 50 s
        self.assertEqual(0, self.gw.proc.returncode)
        self.assertLess(len(self.engine.calls_of("VantrelIO.PlaylistRemove")), 1000)

    def test_stop_after_a_cue_calls_the_engine_no_more(self):
        self.cue()
        n = len(self.calls())
        t0 = time.monotonic()
        self.gw.send_signal(signal.SIGTERM)
        self.gw.proc.wait(10)
        self.assertLess(time.monotonic() - t0, 3.0)  # about 0.6 s on an idle machine
        self.assertEqual(0, self.gw.proc.returncode)
        self.assertEqual(n, len(self.calls()))
        log = self.gw.log_text()
        for line in ("serial_proc: exiting idx=0", "io_status_proc: exiting idx=0", "io_async_proc: exiting idx=0",
                     "lib_proc: exiting", "Bye!"):
            self.assertIn(line, log)


if __name__ == "__main__":
    unittest.main()
