"""VantrelWatchdog stop: one SIGINT per child however many signals come,
SIGKILL for a child that ignores it, then "Bye!" and no private directory."""
import os
import signal
import time
import unittest

from wd_support import Supervisor, wait_for

CHILD_SCRIPT = """import signal, sys, time
path = sys.argv[1]
def on_int(sig, frame):
    with open(path, "a") as f:
        f.write("INT\\n")
signal.signal(signal.SIGINT, on_int)
open(path + ".ready", "w").close()
while True:
    time.sleep(0.2)
"""


class StopTest(unittest.TestCase):
    def test_one_sigint_then_kill(self):
        s = Supervisor()
        self.addCleanup(s.close)
        script = s.path("child.py")
        with open(script, "w") as f:
            f.write(CHILD_SCRIPT)
        outs = [s.path("c%d.txt" % i) for i in range(2)]
        s.body = "".join("--script=\n--bin-path=/usr/bin/python3\n--raw=%s\n--raw=%s\n--autorun=1\n" % (script, o)
                         for o in outs)
        s.start()
        for o in outs:
            self.assertTrue(wait_for(lambda: os.path.exists(o + ".ready"), 30), s.log_text())
        self.assertEqual(len(s.start_dirs()), 1)
        started = time.monotonic()
        s.svc.send_signal(signal.SIGTERM)
        for o in outs:
            self.assertTrue(wait_for(lambda: os.path.exists(o), 10))
        s.svc.send_signal(signal.SIGTERM)
        self.assertTrue(wait_for(lambda: s.log_text().count("catched 15") == 2, 10))
        s.svc.proc.wait(60)
        elapsed = time.monotonic() - started
        self.assertEqual(s.svc.proc.returncode, 0)
        for o in outs:
            with open(o) as f:
                self.assertEqual(f.read(), "INT\n")
        log = s.log_text()
        self.assertEqual(log.count("sighandler: killing child pid="), 2)
        self.assertGreaterEqual(elapsed, 14.0)
        self.assertTrue(log.rstrip().endswith("Bye!"), log[-500:])
        self.assertEqual(s.start_dirs(), [])


if __name__ == "__main__":
    unittest.main()
