"""The channel automation's play pattern against the built engine: per event
a template inserted at index 0, then PlaylistSeekTo(0, 0), Play and
PlaylistRemove(1), hundreds of times on the testdeck output. A frame whose
source answers without audio must never read the audio that an earlier
frame left behind (the sanitizer build aborts once the pool is purged), and
every frame of every event reaches the output."""
import json
import os
import tempfile
import time
import unittest

from test_ctl_libstub import LibStub
from vantrel_test import Service, binary, run

PROGRAM = binary("src/io/VantrelIO")
TESTDECK = binary("tests/io/libtestdeck.so")
ROUNDS = int(os.environ.get("VANTREL_PLAY_PATTERN_ROUNDS", "500"))


def read_records(path):
    """The output's frames so far (a line still being written is skipped)."""
    out = []
    try:
        with open(path) as f:
            for line in f:
                if line.endswith("\n"):
                    try:
                        out.append(json.loads(line))
                    except ValueError:
                        pass  # a line the card's writer is still replacing
    except FileNotFoundError:
        pass
    return out


class EngineOnDeck(unittest.TestCase):
    """The built engine on the testdeck card with the library stub, and a
    2 s clip (a white bar over black, a tone) its events are built of."""

    def setUp(self):
        self._tmp = tempfile.TemporaryDirectory(prefix="vantrel-pattern-")
        self.addCleanup(self._tmp.cleanup)
        self.tmp = self._tmp.name
        docdir = os.path.join(self.tmp, "temp")
        os.makedirs(docdir)
        clip = os.path.join(self.tmp, "clip.mxf")
        rc, _, err = run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                          "color=c=black:size=720x576:rate=25,drawbox=x=0:y=0:w=720:h=32:color=white:t=fill",
                          "-f", "lavfi", "-i", "sine=frequency=1000:sample_rate=48000", "-t", "2", "-filter_complex",
                          "[1:a]pan=stereo|c0=c0|c1=c0[a]", "-map", "0:v", "-map", "[a]", "-c:v", "mpeg2video",
                          "-pix_fmt", "yuv422p", "-b:v", "30M", "-c:a", "pcm_s16le", clip], timeout=60)
        self.assertEqual(0, rc, err)
        self.stub = LibStub(docdir).__enter__()
        self.addCleanup(self.stub.__exit__)
        self.clip = clip
        self.deck = os.path.join(self.tmp, "deck.jsonl")
        self.svc = Service(PROGRAM, ["--video-device=testdeck:%s" % self.deck, "--external-register=%s" % TESTDECK,
                                     "--settings=%s" % os.path.join(self.tmp, "settings.txt"),
                                     "--lib=%s" % self.stub.endpoint],
                           env=dict(os.environ, TEMP=docdir), tmpdir=self.tmp, ready_timeout=30)
        self.svc.start()
        self.addCleanup(self.svc.close)

    def events_of(self, frames):
        """What the library builds for a clip event: the clip on the first
        track of a tractor, a transparent graphics track above it."""
        last = frames - 1
        self.stub.template_document = (
            '<?xml version="1.0"?>\n<mlt>'
            '<producer id="clip" in="0" out="%d"><property name="resource">%s</property>'
            '<property name="audio_index">all</property></producer>'
            '<producer id="gfx" in="0" out="%d"><property name="mlt_service">colour</property>'
            '<property name="resource">0x00000000</property></producer>'
            '<playlist id="track1"><entry producer="gfx" in="0" out="%d"/></playlist>'
            '<tractor id="event" in="0" out="%d"><multitrack><track producer="clip"/><track producer="track1"/>'
            '</multitrack><transition><property name="mlt_service">composite</property>'
            '<property name="a_track">0</property><property name="b_track">1</property></transition></tractor>'
            '</mlt>\n' % (last, self.clip, last, last, last))


class PlayPattern(EngineOnDeck):
    def explain(self, cookie):
        """What a failure shows: the card's frames around the event's start
        and the engine's output lines."""
        records = read_records(self.deck)
        at = next((i for i, r in enumerate(records) if r["cookie"] == cookie), len(records))
        shown = ["%s:%d%s/%d" % (r["cookie"], r["pos"], "L" if r["late"] else "", r["wait_us"])
                 for r in records[max(at - 5, 0):at + 8]]
        lines = [line for line in self.svc.log_text().splitlines() if "output:" in line]
        return "%s\ncard: %s\nengine: %s" % (cookie, " ".join(shown), "\n".join(lines[-8:]))

    def wait_shown(self, cookie, frames, state):
        """Waits until the output has shown the event's last frame; returns
        the event's own frames seen so far. An event plays at index 0 or,
        once the next one is cued, at index 1: its own frame is the playlist
        position modulo its length."""
        deadline = time.monotonic() + 30
        seen = state.setdefault("seen", {})
        while frames - 1 not in seen.get(cookie, ()):
            self.assertIsNone(self.svc.proc.poll(), self.svc.stderr_text()[-6000:])
            self.assertLess(time.monotonic(), deadline,
                            "%s\n%s" % (sorted(seen.get(cookie, ())), self.explain(cookie)))
            records = read_records(self.deck)
            for rec in records[state.get("offset", 0):]:
                seen.setdefault(rec["cookie"], set()).add(rec["pos"] % frames)
            state["offset"] = len(records)
            time.sleep(0.01)
        return seen[cookie]

    def cue(self, v, n, frames):
        self.assertEqual(0, v.PlaylistLoop(0)["result"])
        r = v.PlaylistInsertTemplate(0, "clip", 0, frames - 1, [], {}, "event-%d" % n)
        self.assertEqual(0, r["result"], self.svc.log_text()[-3000:])

    def play(self, v):
        self.assertEqual(0, v.PlaylistSeekTo(0, 0)["result"])
        self.assertEqual(0, v.Play()["result"])
        while v.PlaylistRemove(1)["result"] == 0:
            pass

    def finish(self):
        self.assertEqual(0, self.svc.stop(), self.svc.stderr_text()[-6000:])
        self.assertNotIn("AddressSanitizer", self.svc.stderr_text())

    def test_events_back_to_back(self):
        # Every event is cued and played at once, as when an operator skips
        # through the schedule: the output fetches frames while the playlist
        # is edited and seeked under it.
        frames = 50
        self.events_of(frames)
        state = {}
        with self.svc.rpc(timeout=60) as rpc:
            v = rpc.VantrelIO
            self.assertEqual(0, v.SettingsSetValue("mode", "dv_pal")["result"])
            for n in range(ROUNDS):
                try:
                    self.cue(v, n, frames)
                    self.play(v)
                except OSError:
                    self.fail("round %d: %s" % (n, self.svc.stderr_text()[-6000:]))
                time.sleep(0.04)  # about a frame on air before the next event
            last = "event-%d" % (ROUNDS - 1)
            self.assertEqual(set(range(frames)), self.wait_shown(last, frames, state), self.explain(last))
        self.finish()

    def test_events_played_out(self):
        # The next event is cued while the current one plays and played when
        # the current one has ended: every frame of every event goes out.
        frames = 5
        self.events_of(frames)
        state = {}
        rounds = max(ROUNDS // 10, 2)
        with self.svc.rpc(timeout=60) as rpc:
            v = rpc.VantrelIO
            self.assertEqual(0, v.SettingsSetValue("mode", "dv_pal")["result"])
            for n in range(rounds):
                self.cue(v, n, frames)
                if n > 0:
                    self.wait_shown("event-%d" % (n - 1), frames, state)
                self.play(v)
            self.wait_shown("event-%d" % (rounds - 1), frames, state)
        self.finish()
        lost = {}
        for n in range(rounds):
            missing = set(range(frames)) - state["seen"].get("event-%d" % n, set())
            if missing:
                lost["event-%d" % n] = sorted(missing)
        self.assertEqual({}, lost, "\n".join(self.explain(cookie) for cookie in sorted(lost)[:3]))

if __name__ == "__main__":
    unittest.main()
