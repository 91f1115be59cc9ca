"""The whole road of a timed channel with the built programs: the supervisor
starts the library, the engine (on the testdeck card) and one bus of the
channel automation from one options file, built by the same station code
as scripts/run.sh."""
import os
import signal
import tempfile
import time
import xmlrpc.client

from suite_frames import Deck
from vantrel_test import BUILD_DIR, Service, free_port, proxy, wait_for
import vantrel_station as station  # on the path through suite_frames

WATCHDOG = os.path.join(BUILD_DIR, "src/watchdog/VantrelWatchdog")
# The engine looks a relative plug-in path up beside its own executable:
# a build directory given relative to here (the benchmarks') goes whole.
TESTDECK = os.path.abspath(os.path.join(BUILD_DIR, "tests/io/libtestdeck.so"))
ALIASES = ("lib", "io", "box1")
CLIP_SECONDS = 2
# MLT keeps blocks of its modules to the end of the process, which the leak
# report cannot tell from ours (as in the engine's own tests).
ENGINE_ENV = {"ASAN_OPTIONS": "detect_leaks=0:abort_on_error=0"}


def call(port, method, *args, timeout=10.0):
    """The answer of a method, or None while the service does not answer."""
    try:
        with proxy(port, timeout=timeout) as p:
            return getattr(p, method)(*args)
    except (OSError, xmlrpc.client.Error):
        return None


def pid_alive(pid):
    """True while the process exists and is not a zombie."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except (OSError, IndexError):
        return False


class Road:
    """clips: how many clips the library holds; mode: the station's mode
    (a key of station.MODES); extra_io: more options of the engine."""

    def __init__(self, clips=3, mode="dv_pal", extra_io=()):
        self._tmp = tempfile.TemporaryDirectory(prefix="vantrel-suite-")
        self.root = self._tmp.name
        self.ports = {k: free_port() for k in ("watchdog", "lib", "io", "box")}
        self.deck_path = os.path.join(self.root, "deck.jsonl")
        self.st = station.Station(self.root, BUILD_DIR, self.ports, "testdeck:%s" % self.deck_path,
                                  extra_io=["--external-register=%s" % TESTDECK] + list(extra_io), arl_ext="",
                                  mode=mode)
        self.st.make_dirs()
        self.clips = self.st.make_clips(clips, CLIP_SECONDS)
        self.st.write_settings()
        self.st.write_conf(app_env={"io": ENGINE_ENV})
        self.deck = Deck(self.deck_path)
        self.svc = None
        self.seen_pids = set()

    # ---- the supervisor and its programs ----------------------------------

    def start(self):
        env = dict(os.environ, TMPDIR=self.st.tmp)
        self.svc = Service(WATCHDOG, [self.st.conf], port_option=False, log_option=False, env=env,
                           tmpdir=self.root, ready_timeout=30)
        self.svc.start(port=self.ports["watchdog"])
        return self

    def apps(self):
        answer = call(self.ports["watchdog"], "VantrelWatchdog.GetStatus")
        apps = {a["alias"]: a for a in (answer or {}).get("list", [])}
        self.seen_pids.update(a["pid"] for a in apps.values() if a["pid"] > 0)
        return apps

    def pid(self, alias):
        a = self.apps().get(alias)
        return a["pid"] if a else 0

    def wait_up(self, timeout=90):
        """Waits until the three programs answer and the library lists the
        clips; the problem text, or None."""
        checks = [
            ("library", lambda: (call(self.ports["lib"], "VantrelLib.LibState") or {}).get("total_items", 0)
             >= len(self.clips)),
            ("engine", lambda: call(self.ports["io"], "VantrelIO.GetStatus") is not None),
            ("box", lambda: call(self.ports["box"], "VantrelBox.GetState", 0) is not None),
        ]
        for what, pred in checks:
            if not wait_for(pred, timeout, 0.1):
                return "the %s did not come up:\n%s" % (what, self.logs_tail())
        self.apps()
        return None

    def box(self, method, *args):
        with proxy(self.ports["box"], timeout=30) as p:
            return getattr(p.VantrelBox, method)(*args)

    def state(self):
        return (call(self.ports["box"], "VantrelBox.GetState", 0) or {}).get("state", {})

    # ---- the playlist -----------------------------------------------------

    def schedule(self, ahead_s=5.0, clips=None, name="suite"):
        """Loads events of the clips (default: all, in order) back to back,
        the first fixed ('F') ahead_s from now, and runs the bus;
        [(clip, start_ms, frames)]."""
        clips = range(len(self.clips)) if clips is None else clips
        start_ms, start_tc = station.frame_aligned_start(ahead_s)
        dur = station.duration_tc(CLIP_SECONDS)
        lines, events = [], []
        for k, i in enumerate(clips):
            name_i = station.clip_name(i)
            lines.append(station.event_line(start_tc if k == 0 else "", "F" if k == 0 else " ", name_i,
                                            "event %d" % k, dur))
            events.append((i, start_ms + k * CLIP_SECONDS * 1000, CLIP_SECONDS * station.RATE))
        self.st.write_playlist(name + ".ply", lines)
        loaded = self.box("LoadPlaylist", 0, name)
        assert loaded["result"] >= 0 and loaded["state"]["count"] == len(lines), loaded
        ran = self.box("Run", 0, 1)
        assert ran["result"] == 0, ran
        return events

    def arl_lines(self, events):
        paths = sorted({self.st.arl(start) for _, start, _ in events})
        out = []
        for p in paths:
            try:
                with open(p) as f:
                    out.extend(line.rstrip("\n") for line in f)
            except FileNotFoundError:
                pass
        return out

    def wait_played(self, events, timeout=60, since=0):
        """Waits until the card has shown the last event's last frame (in
        its lines from since on) and the as-run log holds a line per event
        (or the time is out)."""
        clip, _, frames = events[-1]

        def done():
            self.deck.poll()
            tail = self.deck.records[max(since, len(self.deck.records) - 200):]
            last = any(station.stamp_of(r["luma"]) == (clip, frames - 1) for r in tail)
            return last and len(self.arl_lines(events)) >= len(events)
        return wait_for(done, timeout, 0.05)

    # ---- logs ---------------------------------------------------------------

    def log_text(self, alias):
        path = self.st.watchdog_log if alias == "watchdog" else self.st.log(alias)
        try:
            with open(path, "rb") as f:
                return f.read().decode("utf-8", "replace")
        except OSError:
            return ""

    def session_text(self):
        """Everything the programs wrote on stdout and stderr."""
        d = self.st.watchdog_log + ".sessions"
        out = []
        for name in sorted(os.listdir(d)) if os.path.isdir(d) else []:
            with open(os.path.join(d, name), "rb") as f:
                out.append("== %s\n%s" % (name, f.read().decode("utf-8", "replace")))
        return "\n".join(out)

    def logs_tail(self, n=3000):
        return "\n".join("== %s\n%s" % (a, self.log_text(a)[-n:]) for a in ("watchdog",) + ALIASES)

    def played_report(self, events):
        """What the card showed last and what the as-run log holds, then
        the logs: the message of a channel that did not finish."""
        self.deck.poll()
        last = [station.stamp_of(r["luma"]) + (r["speed"],) for r in self.deck.records[-12:]]
        return "card's last frames (clip, frame, speed): %s\nas-run:\n%s\n%s" % (
            last, "\n".join(self.arl_lines(events)), self.logs_tail())

    # ---- stop -------------------------------------------------------------

    def stop(self, timeout=10.0):
        """SIGTERM to the supervisor; seconds until it and every program it
        started have ended, or None when they outlast the timeout."""
        started = time.monotonic()
        self.svc.proc.send_signal(signal.SIGTERM)
        pids = set(self.seen_pids)
        ok = wait_for(lambda: self.svc.proc.poll() is not None and not any(pid_alive(p) for p in pids), timeout, 0.02)
        return time.monotonic() - started if ok else None

    def close(self):
        try:
            if self.svc and self.svc.proc and self.svc.proc.poll() is None:
                self.svc.proc.send_signal(signal.SIGTERM)
                try:
                    self.svc.proc.wait(40)
                except Exception:
                    self.svc.kill()
            for p in self.seen_pids:
                if pid_alive(p):
                    try:
                        os.kill(p, signal.SIGKILL)
                    except OSError:
                        pass
        finally:
            if self.svc:
                self.svc.close()
            self._tmp.cleanup()
