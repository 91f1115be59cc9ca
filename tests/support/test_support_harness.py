"""The shared test harness itself: the recording stub's scripts, gates and
<i8> replies, and the start of a program without a server on a log line."""
import os
import sys
import tempfile
import threading
import time
import unittest
import xmlrpc.client

from recording_stub import RecordingStub
from vantrel_test import Daemon, I8, ServiceError, proxy

# A stand-in daemon: writes its ready line after a moment, then waits for
# SIGTERM (its default action ends it).
FAKE_DAEMON = r'''#!%s
import sys, time
path = [a.split("=", 1)[1] for a in sys.argv if a.startswith("--log-file-name=")][0]
time.sleep(0.3)
with open(path, "a") as f:
    f.write("  [x] proc: entering idx=0\n")
while True:
    time.sleep(1)
'''


def write_fake(path):
    with open(path, "w") as f:
        f.write(FAKE_DAEMON % sys.executable)
    os.chmod(path, 0o755)


class RecordingStubTest(unittest.TestCase):
    def setUp(self):
        self.stub = RecordingStub().start()
        self.addCleanup(self.stub.stop)
        self.rpc = proxy(self.stub.port, timeout=10)
        self.addCleanup(self.rpc.__exit__)

    def test_records_and_answers_scripts_in_turn(self):
        self.assertEqual({"result": 0}, self.rpc.VantrelIO.Play())
        self.stub.script("VantrelIO.GetStatus", [{"result": 0, "status": 1}, {"result": -2}])
        self.stub.script("VantrelIO.Stop", lambda params: {"result": len(params)})
        self.stub.script("VantrelIO.Pause", xmlrpc.client.Fault(-7, "refused"))
        self.stub.script("VantrelLib.LibState", {"result": 0, "amend_idx": 1 << 40})
        self.assertEqual(1, self.rpc.VantrelIO.GetStatus()["status"])
        self.assertEqual(-2, self.rpc.VantrelIO.GetStatus()["result"])
        self.assertEqual(-2, self.rpc.VantrelIO.GetStatus()["result"])  # the last one is kept
        self.assertEqual(2, self.rpc.VantrelIO.Stop("a", 3)["result"])
        with self.assertRaises(xmlrpc.client.Fault):
            self.rpc.VantrelIO.Pause()
        self.assertEqual(1 << 40, self.rpc.VantrelLib.LibState(128)["amend_idx"])
        self.assertEqual([["a", 3]], self.stub.calls_of("VantrelIO.Stop"))
        self.assertEqual(["VantrelIO.Play"] + ["VantrelIO.GetStatus"] * 3 +
                         ["VantrelIO.Stop", "VantrelIO.Pause", "VantrelLib.LibState"], self.stub.names())
        self.stub.script("VantrelIO.Stop", None)
        self.assertEqual({"result": 0}, self.rpc.VantrelIO.Stop())

    def test_held_calls_wait_for_their_gate_and_sleeps_apply(self):
        gate = self.stub.hold("VantrelIO.Play")
        done = []
        t = threading.Thread(target=lambda: done.append(proxy(self.stub.port, timeout=10).VantrelIO.Play()))
        t.start()
        self.assertTrue(self.stub.wait_calls(lambda calls: len(calls) == 1, 5))
        time.sleep(0.2)
        self.assertEqual([], done)  # still held
        gate.set()
        t.join(5)
        self.assertEqual([{"result": 0}], done)
        self.stub.sleep["*"] = 0.3
        t0 = time.monotonic()
        self.rpc.VantrelIO.Stop()
        self.assertGreaterEqual(time.monotonic() - t0, 0.3)


class DaemonStartTest(unittest.TestCase):
    def test_start_waits_for_the_log_line(self):
        with tempfile.TemporaryDirectory() as tmp:
            script = os.path.join(tmp, "fake.py")
            write_fake(script)
            d = Daemon(script, [], ready_line="proc: entering idx=0", tmpdir=tmp)
            t0 = time.monotonic()
            with d:
                self.assertGreaterEqual(time.monotonic() - t0, 0.3)
                self.assertIn("entering", d.log_text())
                self.assertFalse(any(a.startswith("--port") for a in d.command(0)))
            self.assertIsNotNone(d.returncode)

    def test_a_line_that_never_comes_fails_the_start(self):
        with tempfile.TemporaryDirectory() as tmp:
            script = os.path.join(tmp, "fake.py")
            write_fake(script)
            d = Daemon(script, [], ready_line="never", tmpdir=tmp, ready_timeout=1.0)
            with self.assertRaises(ServiceError):
                d.start()
            d.close()


if __name__ == "__main__":
    unittest.main()
