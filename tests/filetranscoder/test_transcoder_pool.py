"""The transcoder's pool from outside: order of starts, a restart of a
running request, the priority of job threads, a kill and a stop in the
middle of a render."""
import os
import re
import signal
import sqlite3
import time
import unittest

from transcoder_rig import Rig, video_frames
from vantrel_test import wait_for

LONG = 400  # frames of a render that outlasts the steps around it


def starts(log):
    return [int(x) for x in re.findall(r"transcode_mlt: \[(\d+)\] starting", log)]


def row_state(rig, rid):
    with sqlite3.connect(rig.db_path) as c:
        return c.execute("SELECT state FROM requests WHERE id = ?", (rid,)).fetchone()[0]


def thread_nices(pid):
    out = []
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/stat" % (pid, tid)) as f:
                out.append(int(f.read().rsplit(")", 1)[1].split()[16]))
        except OSError:
            pass
    return out


class TranscoderPool(unittest.TestCase):
    def setUp(self):
        self.rig = Rig()
        self.rig.start_lib()

    def tearDown(self):
        self.rig.close()

    def long_render(self, name="long", frames=LONG):
        rid = self.rig.add("colour:red", "/out/%s.mxf" % name, factory="mltp", in_="0", dur=str(frames))
        self.assertTrue(self.rig.tc.wait_log("transcode_mlt: [%d] encoding" % rid, 60))
        return rid

    def test_newest_queued_request_starts_first(self):
        r = self.rig.start(lim=1)
        # Long enough to outlast the queue's three seconds on a quiet machine.
        first = self.long_render(frames=2500)
        later = []
        for i in range(3):
            if later:
                time.sleep(1.1)  # a later second of creation
            later.append(r.add("colour:blue", "/out/q%d.mxf" % i, factory="mltp", in_="0", dur="5"))
        self.assertEqual(1, r.get(first)["state"], "the long render ended before the queue was built")
        for rid in [first] + later:
            self.assertEqual(2, r.wait_state(rid, timeout=180)["state"])
        self.assertEqual([first] + later[::-1], starts(r.tc.log_text()))

    def test_restart_of_a_running_request_starts_no_second_job(self):
        r = self.rig.start(lim=2)
        rid = self.long_render()
        # Job threads keep the service's lowest priority, never raise it.
        nices = thread_nices(r.tc.proc.pid)
        self.assertTrue(nices and min(nices) >= 0 and nices.count(19) >= 3, nices)
        with r.rpc() as p:
            self.assertEqual({"result": 0}, p.VantrelFileTranscoder.RequestRestart(rid))
            # The scheduler sees the request running and puts the row back.
            self.assertTrue(wait_for(lambda: r.get(rid)["state"] == 1, 10))
            self.assertEqual({"result": 0}, p.VantrelFileTranscoder.RequestCancel(rid))
            self.assertEqual(4, r.get(rid)["state"])
        # The running job's end stands.
        it = r.wait_state(rid, states=(2, 3), timeout=180)
        self.assertEqual((2, 100), (it["state"], it["progress"]))
        self.assertEqual([rid], starts(r.tc.log_text()))
        self.assertEqual(LONG, video_frames(r.path("out/long.mxf")))

    def test_killed_service_runs_the_request_again_at_restart(self):
        r = self.rig.start(lim=1)
        rid = self.long_render(frames=200)
        r.tc.kill()
        self.assertEqual(1, row_state(r, rid))
        r.tc.close()
        r.start(lim=1)
        it = r.wait_state(rid, states=(2, 3), timeout=180)
        self.assertEqual(2, it["state"], it)
        self.assertEqual([rid], starts(r.tc.log_text()))
        self.assertEqual(200, video_frames(r.path("out/long.mxf")))

    def test_stop_waits_for_the_running_render(self):
        r = self.rig.start(lim=1)
        rid = self.long_render(frames=200)
        r.tc.send_signal(signal.SIGTERM)
        self.assertEqual(0, r.tc.proc.wait(240), r.tc.stderr_text()[-3000:])
        self.assertEqual(2, row_state(r, rid))
        self.assertEqual(200, video_frames(r.path("out/long.mxf")))
        lines = [l for l in r.tc.log_text().splitlines() if l.strip()]
        self.assertIn("Bye!", lines[-1])
        self.assertIn("cleanup task %d finished with 2" % rid, r.tc.log_text())


if __name__ == "__main__":
    unittest.main()
