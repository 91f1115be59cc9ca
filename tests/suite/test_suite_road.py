"""The suite runs as one: VantrelWatchdog starts VantrelLib, VantrelIO and
VantrelBox1 from one options file; a bus plays three 2 s events, the first
fixed 5 s ahead, through the engine onto the testdeck card, every frame in
its place and its first frame within a frame period of its start; the
as-run log holds each event once; a killed engine is restarted by the
supervisor, the event after the kill still goes on air, and the channel
goes on; SIGTERM stops everything in order.

It measures real time against the card, and nothing can make that causal:
a first frame must leave in the card's slot at its event's start, and the
engine restarted after the kill must answer before the next event's start
(1.8 s later), which a machine loaded well past its cores can delay (the
sanitizer build's MLT start alone takes seconds there). It carries the
ctest label "realtime": scripts/test.sh runs it once more after a failure
and names it in its list of tests that needed their second run."""
import os
import re
import signal
import unittest

from suite_frames import check_channel, describe, frames_of
from suite_road import ALIASES, Road, call, pid_alive
from vantrel_test import wait_for

SANITIZER = re.compile(r"AddressSanitizer|LeakSanitizer|UndefinedBehaviorSanitizer|runtime error:")


class SuiteRoad(unittest.TestCase):
    def setUp(self):
        self.road = Road()
        self.addCleanup(self.road.close)
        self.road.start()
        problem = self.road.wait_up()
        self.assertIsNone(problem, problem)

    def frames(self):
        self.road.deck.poll()
        return frames_of(self.road.deck.records)

    def check_arl(self, events):
        """The as-run log of the day: one line per event, in play order."""
        lines = self.road.arl_lines(events)
        titles = [line.split("\t")[7] for line in lines]
        self.assertEqual(["event %d" % i for i in range(len(events))], titles, "\n".join(lines))

    def check_stop(self):
        """SIGTERM to the supervisor: one SIGINT to each program in list
        order, each logs "Bye!", and nothing of the suite is left within
        10 s."""
        road = self.road
        apps = road.apps()
        order = [str(apps[a]["pid"]) for a in ALIASES]
        took = road.stop(timeout=10.0)
        self.assertIsNotNone(took, "the suite outlived SIGTERM by 10 s:\n" + road.logs_tail())
        self.assertEqual(0, road.svc.proc.returncode)
        wd = road.log_text("watchdog")
        self.assertTrue(wd.rstrip().endswith("Bye!"), wd[-1500:])
        self.assertEqual(order, re.findall(r"sighandler: killing child pid=(\d+)", wd), wd[-3000:])
        for alias in ALIASES:
            log = road.log_text(alias)
            self.assertTrue(log.rstrip().endswith("Bye!"), "%s: %s" % (alias, log[-1500:]))
        self.assertFalse([p for p in road.seen_pids if pid_alive(p)])
        self.assertIsNone(SANITIZER.search(road.session_text()), road.session_text()[-6000:])

    def test_three_events_on_time_then_stop(self):
        events = self.road.schedule(ahead_s=5.0)
        self.assertTrue(self.road.wait_played(events), self.road.played_report(events))
        frames = self.frames()
        problems, starts = check_channel(frames, events)
        self.assertEqual([], problems, "starts %s\n%s" % (starts, describe(frames, events)))
        self.check_arl(events)
        self.assertTrue(wait_for(lambda: self.road.state().get("f_running") == 0, 10), self.road.state())
        self.check_stop()

    def test_engine_killed_during_the_second_event(self):
        road = self.road
        events = road.schedule(ahead_s=5.0)
        io_pid = road.pid("io")
        # The second event on air for a few frames: the third is being cued.
        on_air = lambda: any(f.clip == 1 and f.n is not None and f.n >= 5 for f in self.frames()[-50:])  # noqa: E731
        self.assertTrue(wait_for(on_air, 30, 0.02), road.played_report(events))
        os.kill(io_pid, signal.SIGKILL)
        # Every line the killed engine's card wrote is read before the new
        # engine opens the file again.
        self.assertTrue(wait_for(lambda: not pid_alive(io_pid), 10, 0.005))
        frames = self.frames()
        killed_at = len(frames)
        # Up to the kill: the first event whole and on time, the second from
        # its first frame, on time.
        problems, starts = check_channel(frames, events[:2], last_cut=True)
        self.assertEqual([], problems, "starts %s\n%s" % (starts, describe(frames, events)))
        # The supervisor starts the engine again, and it answers.
        new_pid = wait_for(lambda: road.pid("io") not in (0, io_pid) and road.pid("io"), 30, 0.05)
        self.assertTrue(new_pid, road.log_text("watchdog")[-3000:])
        self.assertEqual(2, road.log_text("watchdog").count("starting: type={io}"), road.log_text("watchdog")[-3000:])
        self.assertTrue(wait_for(lambda: call(road.ports["io"], "VantrelIO.GetStatus") is not None, 60, 0.1),
                        road.logs_tail())
        # The box cues the third event again on the new engine: it goes on
        # air whole, and the as-run log holds every event once, in order.
        self.assertTrue(road.wait_played(events, since=killed_at), road.played_report(events) + road.logs_tail())
        self.check_arl(events)
        # The bus goes on with the new engine: once this playlist has run
        # out, the next one goes on air at its time, every frame in place.
        self.assertTrue(wait_for(lambda: road.state().get("f_running") == 0 and road.state().get("count") == 0, 30),
                        road.played_report(events))
        road.deck.poll()
        cut = len(road.deck.records)
        again = road.schedule(ahead_s=5.0, clips=[0])
        self.assertTrue(road.wait_played(again, since=cut), road.played_report(again))
        frames = self.frames()[cut:]
        problems, starts = check_channel(frames, again)
        self.assertEqual([], problems, "starts %s\n%s" % (starts, describe(frames, again)))
        self.check_stop()


if __name__ == "__main__":
    unittest.main()
