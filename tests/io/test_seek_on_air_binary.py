"""A seek and a start from a still go on air with the next frame the card
takes, as the channel automation's play pattern needs for its timed
events: after PlaylistSeekTo and Play have answered, at most the one frame
the card already holds shows the old picture, then the new clip runs from
its first frame, each frame once. Without that, the frames the output has
rendered ahead (the end of the old clip, or its repeated last frame) go
out first and every event starts late by their number.

Checked on the order of what the card showed, never on how fast the
machine is: a busy machine makes frames late, not different."""
import time
import unittest

from test_play_pattern_binary import EngineOnDeck, read_records

FRAMES = 50


class SeekOnAir(EngineOnDeck):
    def shown(self):
        """(cookie, frame of its clip, speed, wall ms) of every frame shown."""
        return [(r["cookie"], r["pos"] % FRAMES, r["speed"], r["wall_us"] / 1000.0) for r in read_records(self.deck)]

    def wait_frame(self, cookie, frame, speed=None, timeout=60):
        deadline = time.monotonic() + timeout
        while True:
            self.assertIsNone(self.svc.proc.poll(), self.svc.stderr_text()[-4000:])
            if any(c == cookie and n >= frame and (speed is None or s == speed) for c, n, s, _ in self.shown()):
                return
            self.assertLess(time.monotonic(), deadline, "%s frame %d never shown" % (cookie, frame))
            time.sleep(0.02)

    def cue(self, v, cookie):
        self.assertEqual(0, v.PlaylistLoop(0)["result"])
        self.assertEqual(0, v.PlaylistInsertTemplate(0, "clip", 0, FRAMES - 1, [], {}, cookie)["result"])

    def take(self, v):
        """SeekTo, Play and the clean-up, as the play job sends them; the
        wall time (ms) once SeekTo and Play have answered."""
        self.assertEqual(0, v.PlaylistSeekTo(0, 0)["result"])
        self.assertEqual(0, v.Play()["result"])
        answered = time.time() * 1000.0
        while v.PlaylistRemove(1)["result"] == 0:
            pass
        return answered

    def after(self, answered, old, new):
        """What went out from the moment the calls answered: the old
        clip's frames, then the new one's frame numbers up to its 15th."""
        self.wait_frame(new, 15, speed=1.0)
        out = [(c, n, s) for c, n, s, w in self.shown() if w > answered]
        olds = [x for x in out if x[0] == old]
        news = [n for c, n, s in out if c == new]
        rest = [x for x in out if x[0] not in (old, new)]
        self.assertEqual([], rest)
        first_new = next(i for i, x in enumerate(out) if x[0] == new)
        self.assertTrue(all(x[0] == old for x in out[:first_new]), out[:first_new + 3])
        return olds, news

    def test_seek_at_speed_and_start_from_a_still(self):
        self.events_of(FRAMES)
        with self.svc.rpc(timeout=60) as rpc:
            v = rpc.VantrelIO
            self.assertEqual(0, v.SettingsSetValue("mode", "dv_pal")["result"])
            # From idle: the cue stands still on A's first frame; the start
            # shows at most the still the card holds, then A moves.
            self.cue(v, "A")
            self.wait_frame("A", 0)
            time.sleep(0.5)
            answered = self.take(v)
            olds, news = self.after(answered, "A-still", "A")
            moving = [n for c, n, s, w in self.shown() if c == "A" and w > answered and s != 0]
            self.assertEqual(list(range(16)), moving[:16])
            self.assertLessEqual(news.count(0), 2, news[:5])
            # At speed: B cued while A plays; the seek drops what was
            # rendered of A beyond the frame the card holds.
            self.wait_frame("A", 20)
            self.cue(v, "B")
            time.sleep(0.3)
            answered = self.take(v)
            olds, news = self.after(answered, "A", "B")
            self.assertLessEqual(len(olds), 1, olds)
            self.assertEqual(list(range(16)), news[:16])
            # From the still at B's end: C goes out after at most the one
            # still the card holds, its first frame once.
            self.wait_frame("B", FRAMES - 1)
            self.cue(v, "C")
            time.sleep(0.5)
            answered = self.take(v)
            olds, news = self.after(answered, "B", "C")
            self.assertLessEqual(len(olds), 1, olds)
            self.assertEqual(list(range(16)), news[:16])
        self.assertEqual(0, self.svc.stop(), self.svc.stderr_text()[-4000:])


if __name__ == "__main__":
    unittest.main()
