#!/usr/bin/env python3
"""Hand-run benchmark of the whole road at 1080i50 (Release build).

  scripts/setup.sh --bench     # build-bench, with the testdeck card
  VANTREL_BUILD_DIR=build-bench python3 bench/suite/suite_bench.py [--events 300] [--keep DIR]

The station of suite.road (the supervisor starting the library, the engine
and one bus, built by the same station code as scripts/run.sh) in mode
atsc_1080i_50: the library holds four 2 s clips, the bus plays a playlist
of --events events of them back to back (the first fixed a few seconds
ahead, the others following; 300 events are 10 minutes), the engine plays
onto the testdeck card (what went on air, frame by frame, with the card's
own time) and writes the same output to an MXF file through its tee
output (XDCAM HD422, the mode's recording preset). In the same run melt
concatenates the same clips, in the same order, into an MXF file of the
same preset.

It reports: frames lost or doubled at the joins (target 0), each event's
start error in frames (target 0 at p99), the road's processor time while
the playlist played as a ratio to melt's, and the peak resident memory of
each program. The joins and the starts are read from the card; the MXF
file holds what the engine rendered, which includes the frames it had
rendered ahead when a play dropped them, so its frame count is only shown.
Run it alone on a quiet machine: two benchmarks must never share it.

A run whose card showed no frame, or whose playlist did not finish, has
nothing to measure: it says so first and exits 1 (as does a run with
frames lost or doubled at the joins, or events never on air)."""
import argparse
import os
import shutil
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [os.path.join(HERE, "..", "..", "tests", "support"), os.path.join(HERE, "..", "..", "tests", "suite")]

from suite_frames import first_on_air, frames_of  # noqa: E402
from suite_road import CLIP_SECONDS, ENGINE_ENV, TESTDECK, Road  # noqa: E402
from vantrel_test import BUILD_DIR  # noqa: E402
import vantrel_station as station  # noqa: E402  (on the path through suite_frames)

MODE = "atsc_1080i_50"
PROFILE = "/usr/share/mlt-7/profiles/%s" % MODE
PRESET = station.MODES[MODE][1]
CLIPS = len(station.CLIPS)
TICK = os.sysconf("SC_CLK_TCK")
# A take that waited this long for the engine's frame waited for a render,
# not for a lock.
WAITED_US = 1000


def proc_cpu_s(pid):
    """Processor seconds of a process and of its children it has reaped."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return sum(int(fields[i]) for i in (11, 12, 13, 14)) / float(TICK)


def peak_rss_mib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024.0
    return 0.0


def card_scheduling(pid):
    """The scheduling policy of the card's pacing thread in the engine
    (the testdeck asks for real-time scheduling where it may)."""
    policies = {0: "ordinary", 1: "real-time (FIFO)", 2: "real-time (RR)", 3: "batch", 5: "idle"}
    try:
        for tid in os.listdir("/proc/%d/task" % pid):
            with open("/proc/%d/task/%s/comm" % (pid, tid)) as f:
                if f.read().strip() != "testdeck":
                    continue
            with open("/proc/%d/task/%s/stat" % (pid, tid)) as f:
                policy = int(f.read().rsplit(")", 1)[1].split()[38])
            return policies.get(policy, str(policy))
    except (OSError, ValueError, IndexError):
        pass
    return "not found"


def percentile(values, p):
    s = sorted(values)
    if not s:
        return None
    return s[min(len(s) - 1, int(round(p / 100.0 * (len(s) - 1))))]


def joins_and_starts(frames, events):
    """Per event: start error in frames, and over what the card showed of
    it (from its first frame on air to the next clip's first frame) the
    frames of it never shown (lost) and the frames shown again right after
    themselves (doubled: its last frame held until the next start, or a
    frame repeated inside the clip). None for an event that never went on
    air."""
    out = []
    since = 0
    for k, (clip, start_ms, count) in enumerate(events):
        i = first_on_air(frames, clip, since)
        if i is None:
            out.append(None)
            continue
        error = int(round((frames[i].wall - start_ms) / station.FRAME_MS))
        j = i
        shown = set()
        doubled = []
        while j < len(frames) and frames[j].clip == clip:
            if 0 <= frames[j].n < count:
                shown.add(frames[j].n)
            if j > i and frames[j].n == frames[j - 1].n:
                doubled.append(frames[j].n)
            j += 1
        lost = sorted(set(range(count)) - shown)
        late = any(f.late for f in frames[i:j])
        out.append({"error": error, "lost": len(lost), "doubled": len(doubled), "late": late,
                    "which": "lost %s doubled %s%s" % (lost[:8], doubled[:8], " (card late)" if late else "")})
        since = j
    return out


def mxf_frames(path):
    p = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-count_packets", "-show_entries",
                        "stream=nb_read_packets", "-of", "csv=p=0", path], capture_output=True, text=True)
    return p.stdout.strip().rstrip(",") or "?"


def max_volume_db(path, start_s, seconds):
    """The loudest sample of the file's sound over the stretch, in dB
    (ffmpeg's volumedetect; -91 is silence)."""
    p = subprocess.run(["ffmpeg", "-nostdin", "-v", "info", "-ss", str(start_s), "-t", str(seconds), "-i", path, "-map",
                        "0:a:0", "-af", "volumedetect", "-f", "null", "-"], capture_output=True, text=True)
    for line in p.stderr.splitlines():
        if "max_volume:" in line:
            return line.split("max_volume:")[1].strip()
    return "?"


def run_melt(clips, order, target, threads):
    """melt concatenating the clips in the order into the preset; (cpu s,
    peak RSS MiB, wall s)."""
    preset = os.path.join(BUILD_DIR, "src", "io", "presets", PRESET)
    cmd = ["melt", "-silent", "-profile", MODE] + [clips[i] for i in order] + [
        "-consumer", "avformat:%s" % target, "properties=%s" % preset, "real_time=-%d" % threads,
        "channels=2", "terminate_on_pause=1"]
    started = time.monotonic()
    proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    _, status, usage = os.wait4(proc.pid, 0)
    proc.returncode = os.waitstatus_to_exitcode(status)
    wall = time.monotonic() - started
    if proc.returncode != 0:
        raise RuntimeError("melt failed (%d): %s" % (proc.returncode, proc.stderr.read().decode()[-2000:]))
    return usage.ru_utime + usage.ru_stime, usage.ru_maxrss / 1024.0, wall


def keep_files(keep, road):
    """The card's lines, both MXF files and the programs' logs, copied to keep."""
    if not keep:
        return
    os.makedirs(keep, exist_ok=True)
    for name in ("deck.jsonl", "program.mxf", "melt.mxf"):
        src = os.path.join(road.root, name)
        if os.path.exists(src):
            shutil.copy(src, keep)
    shutil.copytree(road.st.logs, os.path.join(keep, "logs"), dirs_exist_ok=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--events", type=int, default=300, help="events of 2 s (default 300: 10 minutes)")
    ap.add_argument("--ahead", type=float, default=8.0, help="seconds from the load to the first event")
    ap.add_argument("--keep", metavar="DIR", help="copy the card's lines, both MXF files and the programs' logs here")
    ap.add_argument("--melt-threads", type=int, default=1, help="melt's render threads (default 1)")
    a = ap.parse_args()

    if not os.path.exists(TESTDECK):
        print("FAILED: no testdeck card at %s (build it with scripts/setup.sh --bench)" % TESTDECK, flush=True)
        return 1
    road = None
    try:
        print("load: %s" % open("/proc/loadavg").read().strip(), flush=True)
        road = Road(clips=CLIPS, mode=MODE)
        program = os.path.join(road.root, "program.mxf")
        road.st.extra_io += ["--tee-profile=%s" % PROFILE, "--tee-preset=%s" % PRESET, "--tee-target=%s" % program]
        road.st.write_conf(app_env={"io": ENGINE_ENV})
        road.start()
        problem = road.wait_up(timeout=300)
        if problem:
            raise RuntimeError(problem)
        apps = road.apps()
        pids = {"watchdog": road.svc.proc.pid}
        pids.update((alias, apps[alias]["pid"]) for alias in ("lib", "io", "box1"))
        order = [k % CLIPS for k in range(a.events)]
        cpu0 = {name: proc_cpu_s(pid) for name, pid in pids.items()}
        played_from = time.monotonic()
        events = road.schedule(ahead_s=a.ahead, clips=order, name="bench")
        ok = road.wait_played(events, timeout=a.events * CLIP_SECONDS + 120)
        cpu = {name: proc_cpu_s(pid) - cpu0[name] for name, pid in pids.items()}
        played_s = time.monotonic() - played_from
        rss = {name: peak_rss_mib(pid) for name, pid in pids.items()}
        card = card_scheduling(pids["io"])
        road.deck.poll()
        frames = frames_of(road.deck.records)
        took = road.stop(timeout=30.0)
        # Nothing below means anything without the card's frames and the
        # whole playlist: the failure goes first, and the run ends there.
        failed = []
        if not frames:
            failed.append("the card showed no frame (pacing thread %s)" % card)
        if not ok:
            failed.append("the playlist did not finish: %s" % road.played_report(events)[:3000])
        if failed:
            print("FAILED: %s" % "; ".join(failed), flush=True)
            keep_files(a.keep, road)
            return 1
        print("road: %d events of %d s at %s, played in %.0f s, stopped in %s s" % (
            a.events, CLIP_SECONDS, MODE, played_s, "%.1f" % took if took is not None else "more than 30"))

        figures = joins_and_starts(frames, events)
        missing = [k for k, f in enumerate(figures) if f is None]
        seen = [f for f in figures if f is not None]
        joins = seen[:-1] if len(seen) == len(figures) else seen
        lost = sum(f["lost"] for f in joins)
        doubled = sum(f["doubled"] for f in joins)
        bad_joins = [k for k, f in enumerate(figures[:-1]) if f and (f["lost"] or f["doubled"])]
        errors = [f["error"] for f in seen]
        late_card = sum(1 for f in seen if f["late"])
        print("joins: %d; frames lost %d, doubled %d, at joins %s" % (
            len(joins), lost, doubled, bad_joins[:20] or "none"))
        for k in bad_joins[:10]:
            print("  event %d (frames of its clip): %s" % (k, figures[k]["which"]))
        if missing:
            print("events never on air: %s" % missing[:20])
        if errors:
            hist = {}
            for e in errors:
                hist[e] = hist.get(e, 0) + 1
            print("start error (frames): p50 %+d, p99 %+d, max %+d; by value %s; events the card marked late %d" % (
                percentile(errors, 50), percentile(errors, 99), max(errors, key=abs),
                dict(sorted(hist.items())), late_card))
        late = [road.deck.records[f.index] for f in frames if f.late]
        waited = sum(1 for r in late if r.get("wait_us", 0) >= WAITED_US)
        print("card: %d frames, %d marked late (%d of them waited for the engine's frame); pacing thread %s" % (
            len(frames), len(late), waited, card))
        print("program.mxf: %s video frames" % mxf_frames(program))
        # Every clip carries a tone: the card's frames of the clips and the
        # file should all have sound.
        sounding = sum(1 for f in frames if f.clip is not None and any(road.deck.records[f.index].get("peak", [])))
        print("sound: %d of the card's %d frames of the clips carry sound; program.mxf max %s over %d s" % (
            sounding, sum(1 for f in frames if f.clip is not None), max_volume_db(program, a.ahead, CLIP_SECONDS * 2),
            CLIP_SECONDS * 2))

        # melt: the same clips, in the same order, into the same preset.
        clips = [os.path.join(road.st.library, n) for n in road.clips]
        reference = os.path.join(road.root, "melt.mxf")
        melt_cpu, melt_rss, melt_wall = run_melt(clips, order, reference, a.melt_threads)
        print("melt: %d clips in %.0f s, %s video frames, max %s over the first %d s" % (
            len(order), melt_wall, mxf_frames(reference), max_volume_db(reference, 0, CLIP_SECONDS * 2),
            CLIP_SECONDS * 2))

        road_cpu = sum(cpu.values())
        print("processor time: road %.1f s (%s), melt %.1f s; ratio %.2f" % (
            road_cpu, ", ".join("%s %.1f" % kv for kv in cpu.items()), melt_cpu,
            road_cpu / melt_cpu if melt_cpu else float("nan")))
        print("peak RSS (MiB): %s, melt %.0f" % (", ".join("%s %.0f" % kv for kv in rss.items()), melt_rss))
        print("load: %s" % open("/proc/loadavg").read().strip())
        keep_files(a.keep, road)
        return 0 if ok and not missing and not lost and not doubled else 1
    finally:
        if road:
            road.close()


if __name__ == "__main__":
    sys.exit(main())
