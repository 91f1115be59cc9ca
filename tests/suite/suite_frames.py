"""What the testdeck card put on air, read back from its per-frame lines,
and the checks of a timed channel on it: every event's clip in order, no
frame lost, doubled or from the wrong clip between them, and the first
frame of each event within one frame period of its scheduled start.

Times are the card's own stamps ("wall_us", taken when the frame went
out). The card's slots fall on whole frames of the wall clock, as the
events' starts do, so a first frame on time goes out at its start. The
card marks a frame "late" when it was not there in time for its slot (the
card showed its last frame once more and this one in the next slot): a
machine too busy to render in time. Such waits excuse what they can
explain and nothing more: a start whose first frame (or the frame before
it) was late is not judged on its time, a frame held while the card was
behind is not a doubled frame, and a clip that started N slots late or
fell behind by N slots while it played may lose up to N of its last
frames to the next event's start. On a machine that keeps pace nothing
is excused."""
import json
import math
import os
import sys

# The station code of scripts/run.sh, which the tests share.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts"))
from vantrel_station import FRAME_MS, stamp_of  # noqa: E402

# The card's clock and the test's clock are the same; a stamp is taken
# right after the card's sleep, which may wake a little late.
STAMP_SLACK_MS = 2.0


class Deck:
    """Reads the card's lines as they come. A restarted engine opens the
    file anew (truncated): what was read before stays, the new lines
    follow."""

    def __init__(self, path):
        self.path = path
        self.records = []
        self._offset = 0
        self._partial = b""
        self._ino = None

    def poll(self):
        try:
            st = os.stat(self.path)
        except FileNotFoundError:
            return self.records
        if self._ino is not None and (st.st_ino != self._ino or st.st_size < self._offset):
            self._offset = 0
            self._partial = b""
        self._ino = st.st_ino
        with open(self.path, "rb") as f:
            f.seek(self._offset)
            data = f.read()
        self._offset += len(data)
        data = self._partial + data
        lines = data.split(b"\n")
        self._partial = lines.pop()
        for line in lines:
            try:
                self.records.append(json.loads(line))
            except ValueError:
                pass  # a line the card's writer is still replacing
        return self.records


class Frame:
    __slots__ = ("wall", "late", "speed", "clip", "n", "index")

    def __repr__(self):
        return "<%s:%s at %.0f%s>" % (self.clip, self.n, self.wall, " late" if self.late else "")


def frames_of(records):
    """The card's frames with their stamps decoded."""
    out = []
    for i, r in enumerate(records):
        f = Frame()
        f.index = i
        f.wall = r["wall_us"] / 1000.0
        f.late = bool(r.get("late"))
        f.speed = r.get("speed")
        f.clip, f.n = stamp_of(r["luma"])
        out.append(f)
    return out


def first_on_air(frames, clip, since=0):
    """Index of the clip's first frame on air at or after since: the last
    showing of its frame 0 before its frame 1 (a cued clip stands still on
    frame 0 until it plays). None when the clip never moved."""
    zero = None
    for i in range(since, len(frames)):
        f = frames[i]
        if f.clip == clip and f.n == 0:
            zero = i
        elif f.clip == clip and f.n == 1 and zero is not None:
            return zero
    return None


def behind_slots(frames, first, last, start_error):
    """How many slots a clip shown as frames first..last fell behind the
    clock: its start past its slot, and every wait of the card after its
    first frame, rounded up."""
    waited = max(0.0, start_error - STAMP_SLACK_MS)
    for i in range(first + 1, last + 1):
        waited += max(0.0, frames[i].wall - frames[i - 1].wall - FRAME_MS)
    return int(math.ceil(waited / FRAME_MS - 0.05))


def held_while_behind(frames, j, next_event):
    """Whether frame j, a repeat of the last frame of a clip, and every
    repeat after it up to the next event's first frame went out while the
    card was behind (it marked one of them, or that first frame, late)."""
    nclip = next_event[0]
    held = frames[j]
    m = j + 1
    while m < len(frames) and frames[m].clip == held.clip and frames[m].n == held.n:
        m += 1
    if m >= len(frames) or frames[m].clip != nclip or frames[m].n != 0:
        return False
    return any(f.late for f in frames[j:m + 1])


def check_channel(frames, events, still_allowed=(0,), timed=True, last_cut=False):
    """Problems (texts) of the output against events [(clip, start_ms,
    frames)] played back to back, and each event's start error (text).
    still_allowed: events that may follow a still of their own first frame
    (the first one); every other event must follow the last frame of the
    one before it directly. timed: check the starts. last_cut: the output
    ends inside the last event (its engine was killed)."""
    problems = []
    starts = []
    since = 0
    for k, (clip, start_ms, count) in enumerate(events):
        i = first_on_air(frames, clip, since)
        if i is None:
            problems.append("event %d (clip %d) never went on air" % (k, clip))
            return problems, starts
        error = frames[i].wall - start_ms
        busy = frames[i].late or (i > 0 and frames[i - 1].late)
        starts.append("%+.0f%s" % (error, " (late card)" if busy else ""))
        if timed and not busy and abs(error) > FRAME_MS - STAMP_SLACK_MS:
            problems.append("event %d: first frame at %+.0f ms from its start" % (k, error))
        # Its frames in order, each once, up to its last.
        j = i
        expect = 0
        while j < len(frames) and expect < count and frames[j].clip == clip and frames[j].n == expect:
            expect += 1
            j += 1
        nxt = frames[j] if j < len(frames) else None
        if k + 1 < len(events):
            nclip = events[k + 1][0]
            if nxt is None:
                problems.append("event %d: the output ends after its frame %d" % (k, expect - 1))
            elif nxt.clip == clip and nxt.n == expect - 1 and not held_while_behind(frames, j, events[k + 1]):
                problems.append("event %d: frame %d doubled before the next event" % (k, expect - 1))
            elif nxt.clip == clip and nxt.n == expect - 1:
                # Its last frame held while the card was behind.
                if count - expect > 0:
                    problems.append("event %d: %d frames lost before the next event" % (k, count - expect))
            elif nxt.clip == clip:
                problems.append("event %d: frame %s after frame %d" % (k, nxt.n, expect - 1))
            elif nxt.clip != nclip or nxt.n != 0:
                problems.append("event %d: followed by %r instead of the next event" % (k, nxt))
            else:
                if first_on_air(frames, nclip, j) != j and (k + 1) not in still_allowed:
                    problems.append("event %d: its first frame doubled" % (k + 1))
                lost = count - expect
                excused = behind_slots(frames, i, j - 1, error)
                if lost > excused:
                    problems.append("event %d: %d frames lost before the next event (%d excused by a late card)"
                                    % (k, lost, excused))
        elif last_cut:
            if nxt is not None:
                problems.append("event %d: %r after its frame %d" % (k, nxt, expect - 1))
        elif expect != count:
            problems.append("event %d: %d of %d frames in order, then %r" % (k, expect, count, nxt))
        since = j
    return problems, starts


def describe(frames, events, around=6):
    """The frames around each event's start, for a failure's message."""
    out = []
    for k, (clip, start_ms, _) in enumerate(events):
        out.append("event %d (clip %d) at %d:" % (k, clip, start_ms))
        near = [i for i, f in enumerate(frames) if abs(f.wall - start_ms) < (around + 1) * FRAME_MS]
        for i in near:
            f = frames[i]
            out.append("  %+6.0f ms clip=%s n=%s speed=%s%s" % (f.wall - start_ms, f.clip, f.n, f.speed,
                                                                 " late" if f.late else ""))
    return "\n".join(out)
