"""The suite runs as one: VantrelWatchdog starts VantrelLib, VantrelIO and
VantrelBox1 from one options file; a bus plays three 2 s events, the first
fixed 5 s ahead, through the engine onto the testdeck card, every frame in
its place and its first frame within a frame period of its start; the
as-run log holds each event once; a killed engine is restarted by the
supervisor, the event after the kill still goes on air, and the channel
goes on; a channel automation killed while an event plays is restarted by
the supervisor, and the as-run log holds every event that went on air once,
the one on air at the kill included; SIGTERM stops everything in order.

It measures real time against the card, and nothing can make that causal:
a first frame must leave in the card's slot at its event's start, and the
engine restarted after the kill must answer before the next event's start
(1.8 s later), which a machine loaded well past its cores can delay (the
sanitizer build's MLT start alone takes seconds there). It carries the
ctest label "realtime": scripts/test.sh runs it once more after a failure
and names it in its list of tests that needed their second run."""
import os
import random
import re
import signal
import time
import unittest

from suite_frames import check_channel, describe, first_on_air, frames_of
from suite_road import ALIASES, Road, call, pid_alive
from vantrel_test import wait_for

SANITIZER = re.compile(r"AddressSanitizer|LeakSanitizer|UndefinedBehaviorSanitizer|runtime error:")


class RoadCase(unittest.TestCase):
    """A road of CLIPS clips, up before each case and closed after it."""
    CLIPS = 3

    def setUp(self):
        self.road = Road(clips=self.CLIPS)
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


class SuiteRoad(RoadCase):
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


class BoxKilled(RoadCase):
    """Six 2 s events of the four clips the card tells apart: an event is
    known on the card by its clip and its time (events of one clip are 8 s
    apart, and a busy machine's card may show a start late)."""
    CLIPS = 4

    def aired(self, frames, events):
        """Indexes of the events whose clip started on the card (its frame
        0 followed by its frame 1) within 3 s of the event's start."""
        starts = []
        for clip in range(self.CLIPS):
            at = first_on_air(frames, clip)
            while at is not None:
                starts.append((clip, frames[at].wall))
                at = first_on_air(frames, clip, at + 1)
        return [k for k, (clip, start, _) in enumerate(events)
                if any(c == clip and abs(wall - start) < 3000 for c, wall in starts)]

    def test_box_killed_while_an_event_plays(self):
        """kill -9 of VantrelBox1 at a random moment while the second,
        third or fourth event plays: the supervisor starts it again, it
        goes on with the events still ahead, and once the playlist has run
        out the as-run log holds every event whose first frame reached the
        card exactly once, in play order, and no other. The event is on
        air for the box once it heads the playlist (its play was sent);
        the kill falls 0.3 to 1.7 s after its start, by the wall clock the
        box plays on, well before the next play is due."""
        road = self.road
        events = road.schedule(ahead_s=5.0, clips=[0, 1, 2, 3, 0, 1])
        victim = random.choice((1, 2, 3))
        start = events[victim][1]
        kill_at = start + random.randint(300, 1700)
        box_pid = road.pid("box1")
        self.assertTrue(box_pid > 0, road.logs_tail())

        def heads():
            first = call(road.ports["box"], "VantrelBox.GetEvent", 0, 0) or {}
            return first.get("result") == 0 and first["event"].split("\t")[7] == "event %d" % victim
        self.assertTrue(wait_for(heads, 40, 0.01), road.played_report(events))
        self.assertTrue(wait_for(lambda: time.time() * 1000 >= kill_at, 5, 0.002))
        self.assertTrue(heads(), "event %d no longer heads the playlist %d ms after its start"
                        % (victim, time.time() * 1000 - start))
        killed = "killed %d ms after event %d started" % (time.time() * 1000 - start, victim)
        os.kill(box_pid, signal.SIGKILL)
        self.assertTrue(wait_for(lambda: not pid_alive(box_pid), 10, 0.005), killed)
        # The supervisor starts the box again; it loads its autosaved
        # playlist and plays on until the playlist runs out.
        new_pid = wait_for(lambda: road.pid("box1") not in (0, box_pid) and road.pid("box1"), 30, 0.05)
        self.assertTrue(new_pid, killed + "\n" + road.log_text("watchdog")[-3000:])
        ran_out = lambda: road.state().get("f_running") == 0 and road.state().get("count") == 0  # noqa: E731
        self.assertTrue(wait_for(ran_out, 60, 0.1), killed + "\n" + road.played_report(events))
        frames = self.frames()
        aired = self.aired(frames, events)
        self.assertEqual(list(range(victim + 1)), aired[:victim + 1],
                         "%s: aired %s\n%s" % (killed, aired, describe(frames, events)))
        want = ["event %d" % k for k in aired]
        titles = lambda: [line.split("\t")[7] for line in road.arl_lines(events)]  # noqa: E731
        wait_for(lambda: titles() == want, 10, 0.05)
        self.assertEqual(want, titles(), "%s\n%s" % (killed, road.played_report(events)))
        self.check_stop()


if __name__ == "__main__":
    unittest.main()
