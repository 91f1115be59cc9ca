"""VantrelSched in real time against the built engine on the paced test card
and the built library over a temporary root: a planned recording starts,
stops and is uploaded through the library's transfer relay to a recorder;
a scheduler killed during a recording stops it on time after its restart."""
import os
import signal
import tempfile
import threading
import time
import unittest
from xmlrpc.server import SimpleXMLRPCServer

from vantrel_test import I8, Service, binary, free_port, wait_for

SCHED = binary("src/sched/VantrelSched")
IO = binary("src/io/VantrelIO")
LIB = binary("src/lib/VantrelLib")
TESTDECK = binary("tests/io/libtestdeck.so")
UTC = dict(os.environ, TZ="UTC")


class Recorder:
    """The transfer service as the library's relay reaches it: records every call."""

    def __init__(self):
        self.port = free_port()
        self.calls = []
        self.lock = threading.Lock()
        self.server = SimpleXMLRPCServer(("127.0.0.1", self.port), logRequests=False, allow_none=True)

        def dispatch(method, params):
            with self.lock:
                self.calls.append((method, list(params), time.time()))
            return {"result": len(self.calls)}

        self.server._dispatch = dispatch
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def adds(self):
        with self.lock:
            return [c for c in self.calls if c[0] == "VantrelFileTransfer.RequestAdd"]

    def close(self):
        self.server.shutdown()
        self.server.server_close()


class Recording(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls._tmp = tempfile.TemporaryDirectory(prefix="vantrel-schedrec-")
        cls.tmp = cls._tmp.name
        cls.root = os.path.join(cls.tmp, "data")
        for d in ("data/rec", "meta", "tmpls", "lib", "io"):
            os.makedirs(os.path.join(cls.tmp, d))
        cls.recorder = Recorder()
        cls.lib = Service(LIB, ["--lib-root=%s" % cls.root, "--lib-meta=%s/meta" % cls.tmp, "--lib-ext=mxf",
                                "--ffprobe=/usr/bin/ffprobe", "--ffmpeg=/usr/bin/ffmpeg",
                                "--templates=%s/tmpls" % cls.tmp, "--bypass-io=", "--bypass-transcoder=",
                                "--bypass-transfer=127.0.0.1:%d" % cls.recorder.port],
                          env=UTC, tmpdir=os.path.join(cls.tmp, "lib"), ready_timeout=30).start()
        cls.io = Service(IO, ["--video-device=testdeck", "--external-register=%s" % TESTDECK,
                              "--settings=%s/settings.txt" % cls.tmp, "--lib=127.0.0.1:%d" % cls.lib.port],
                         env=UTC, tmpdir=os.path.join(cls.tmp, "io"), ready_timeout=30).start()
        cls.engine = cls.io.rpc()

    @classmethod
    def tearDownClass(cls):
        try:
            for svc in (cls.io, cls.lib):
                if svc.proc and svc.proc.poll() is None:
                    # A sanitizer build's leak check at the engine's exit
                    # took 15 s beside a loaded machine's other work, and
                    # over 30 s after this class's recordings.
                    svc.stop(timeout=120)
        finally:
            cls.io.close()
            cls.lib.close()
            cls.recorder.close()
            cls._tmp.cleanup()

    def scheduler(self, state):
        svc = Service(SCHED, ["--state-save=%s" % state, "--io=127.0.0.1:%d" % self.io.port], env=UTC,
                      tmpdir=self.tmp)
        svc.log_path = os.path.join(state + ".log")
        svc.start()
        self.addCleanup(svc.close)
        return svc

    def status(self):
        return self.engine.VantrelIO.GetStatus()["status"]

    def plan(self, rpc, prefix, transfer):
        """Adds an item whose start lies 10-30 s ahead: the search lands in the
        minute of now + 67 s. Returns its calc."""
        wait_for(lambda: 30 <= int(time.time()) % 60 <= 48, 70, step=0.2)
        now = int(time.time())
        minute = (now + 67) // 60 * 60
        calc = max(minute, now + 20)
        self.assertEqual(0, rpc.VantrelSched.SchedAddItem(I8(0), I8(0), I8(0), I8(0), I8(0), I8(0), 1, 5, 0,
                                                          "Morning News 1", "/rec", "dv_pal", "IMX50.mxf",
                                                          calc % 86400, transfer, prefix)["result"])
        items = rpc.VantrelSched.SchedListItems()["list"]
        self.assertEqual(calc, items[-1]["calc"])
        self.assertTrue(10 <= calc - time.time() <= 30, calc - time.time())
        return calc

    @staticmethod
    def first_log(rpc):
        """The newest log entry, or None while there is none."""
        logs = rpc.VantrelSched.SchedListLogs()["list"]
        return logs[0] if logs else None

    def uploads_for(self, obj):
        return [c for c in self.recorder.adds() if c[1][3] == obj]

    def test_planned_recording_starts_stops_and_uploads_once(self):
        svc = self.scheduler(os.path.join(self.tmp, "state-a"))
        rpc = svc.rpc()
        self.addCleanup(rpc.__exit__)
        calc = self.plan(rpc, "news", "t1")
        obj = "/rec/news-%s.mxf" % time.strftime("%Y%m%d_%H%M%S", time.gmtime(calc))

        # Real time on a loaded machine: the exact instants are the worker
        # tests' (injected clock) and the benchmark's; here only their order.
        self.assertTrue(wait_for(lambda: self.status() == -2, calc + 10 - time.time()),
                        "not recording by calc + 10 s: %s" % svc.log_text()[-2000:])
        st = rpc.VantrelSched.SchedGetState()
        self.assertEqual(1, st["result"], svc.log_text()[-3000:])
        self.assertEqual((calc, calc + 5, 0, 5), (st["state"]["t_start"], st["state"]["t_end"], st["state"]["status"],
                                                  st["state"]["duration"]))
        self.assertEqual(-22, rpc.VantrelSched.SchedExpandCurr(-6)["result"])
        self.assertEqual(5, rpc.VantrelSched.SchedGetState()["state"]["duration"])

        self.assertTrue(wait_for(lambda: self.status() == 0, calc + 45 - time.time()))
        idle = time.time()
        self.assertGreaterEqual(idle, calc + 16.0)
        self.assertTrue(os.path.exists(self.root + obj))
        self.assertTrue(wait_for(lambda: self.first_log(rpc), 5))
        log = self.first_log(rpc)
        self.assertEqual((1, obj, 5, calc), (log["status"], log["origin"], log["duration"], log["calc"]))

        self.assertTrue(wait_for(lambda: self.uploads_for(obj), 20), self.recorder.calls)
        sent = self.uploads_for(obj)[0]
        self.assertEqual(["t1", 0, 0, obj, os.path.basename(obj)], sent[1])
        self.assertLessEqual(sent[2] - idle, 20.0)
        time.sleep(6)  # one more upload check: nothing is sent twice
        self.assertEqual(1, len(self.uploads_for(obj)))
        self.assertEqual(0, svc.stop())

    def test_killed_during_a_recording_stops_it_on_time_after_restart(self):
        state = os.path.join(self.tmp, "state-b")
        svc = self.scheduler(state)
        rpc = svc.rpc()
        calc = self.plan(rpc, "kill", "t2")
        rpc.__exit__()
        obj = "/rec/kill-%s.mxf" % time.strftime("%Y%m%d_%H%M%S", time.gmtime(calc))
        self.assertTrue(wait_for(lambda: self.status() == -2, calc + 10 - time.time()))
        svc.send_signal(signal.SIGKILL)
        svc.proc.wait(10)
        self.assertTrue(os.path.exists(os.path.join(state, "current")))
        svc = self.scheduler(state)
        self.assertTrue(wait_for(lambda: self.status() == 0, calc + 45 - time.time()))
        idle = time.time()
        self.assertGreaterEqual(idle, calc + 16.0)
        with svc.rpc() as rpc:
            # The log entry follows the recorder's stop.
            self.assertTrue(wait_for(lambda: (self.first_log(rpc) or {}).get("status") == 1, 5))
            self.assertEqual(obj, self.first_log(rpc)["origin"])
            self.assertEqual(0, rpc.VantrelSched.SchedGetState()["result"])
        self.assertTrue(wait_for(lambda: self.uploads_for(obj), 20), self.recorder.calls)
        self.assertEqual(["t2", 0, 0, obj, os.path.basename(obj)], self.uploads_for(obj)[0][1])
        self.assertFalse(os.path.exists(os.path.join(state, "current")))
        self.assertEqual(0, svc.stop())


if __name__ == "__main__":
    unittest.main()
