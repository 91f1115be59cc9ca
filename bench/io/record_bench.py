#!/usr/bin/env python3
"""Hand-run recording benchmarks of VantrelIO (Release build with the
benchmarks: cmake -DCMAKE_BUILD_TYPE=Release -DVANTREL_BENCH=ON).

  VANTREL_BUILD_DIR=<build> python3 bench/io/record_bench.py encode [--frames 500] [--clip c.mxf] [--runs 3]
  VANTREL_BUILD_DIR=<build> python3 bench/io/record_bench.py soak [--minutes 10]
  VANTREL_BUILD_DIR=<build> python3 bench/io/record_bench.py insert [--clip c.mxf] [--rounds 100]

encode: VantrelIO records --frames frames of a 1080i50 MPEG-2 4:2:2 clip
  (device "avformat:<clip>", atsc_1080i_50, XDCAMHD422.mxf, eight mono
  tracks) from Record until the file consumer has taken the last frame and
  Stop has closed the file; melt encodes the same frames with the same preset
  and the same channel layout. Reports both speeds and their ratio (target:
  the engine at 0.8 of melt or better), and the engine's peak RSS.
soak: VantrelIO records --minutes from the paced testdeck card at 1080i50
  with XDCAMHD422.mxf, VITC running on the card, a card queue of two
  seconds (a reader that falls further behind loses frames, as a card
  does) and the card's frame number stamped in the picture. Reports the
  file's frames against the span of card frames (VITC) from its first to
  its last frame, the file's timecode tag against the first frame's VITC,
  and the engine's RSS over time.
insert: a clip insertion in the engine against an MLT-only open of the
  file (record_bench_insert, library stand-in on loopback).

The library is the tests' stand-in on 127.0.0.1, answering recording names
as new items in the work directory. Work files stay in --work (default: a
new directory in /tmp) for a look afterwards."""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [os.path.join(HERE, "..", "..", "tests", "support"), os.path.join(HERE, "..", "..", "tests", "io")]

from test_ctl_libstub import LibStub  # noqa: E402
from vantrel_test import I8, Service, binary  # noqa: E402

PROGRAM = os.path.abspath(binary("src/io/VantrelIO"))
TESTDECK = os.path.abspath(binary("tests/io/libtestdeck.so"))
OCTA_MONO = ["channels=8"] + ["channels.%d=1" % i for i in range(8)]


class RecordingLibrary(LibStub):
    """The stand-in, with names it does not know answered as new items
    (result -2, path in root) as the library answers a new recording."""

    def __init__(self, root):
        super().__init__(root)
        self.root = root

    def _dispatch(self, method, params):
        if (method == "VantrelLib.LibBasenameItem" and len(params) == 2 and isinstance(params[0], str)
                and params[0] not in self.items):
            with self.lock:
                self.calls.append((method, list(params)))
            name, ext = params
            return {"result": -2, "value": os.path.join(self.root, "%s.%s" % (name, ext)), "object": name,
                    "cache_shm_id": I8(-1)}
        return super()._dispatch(method, params)


def run_checked(cmd, timeout):
    p = subprocess.run(cmd, stdin=subprocess.DEVNULL, capture_output=True, timeout=timeout)
    if p.returncode != 0:
        raise SystemExit("%s failed (%d):\n%s" % (cmd[0], p.returncode, p.stderr.decode("utf-8", "replace")[-3000:]))
    return p.stdout.decode("utf-8", "replace")


def make_clip(path, frames):
    """A 1080i50 MPEG-2 4:2:2 clip with 8-channel audio, as io_bench makes it."""
    if not os.path.exists(path):
        run_checked([binary("bench/io/io_bench"), "clip", path, str(frames)], 600)
    return path


def probe_video(path):
    """(video packets, timecode tag) of a file."""
    out = run_checked(["ffprobe", "-v", "error", "-count_packets", "-select_streams", "v:0", "-show_entries",
                       "stream=nb_read_packets:format_tags=timecode:stream_tags=timecode", "-of",
                       "default=noprint_wrappers=1", path], 600)
    packets, tc = 0, ""
    for line in out.splitlines():
        key, _, value = line.partition("=")
        if key == "nb_read_packets":
            packets = int(value)
        elif key.endswith("timecode") and value and not tc:
            tc = value
    return packets, tc


def audio_streams(path):
    out = run_checked(["ffprobe", "-v", "error", "-select_streams", "a", "-show_entries", "stream=channels", "-of",
                       "csv=p=0", path], 120)
    return [int(x) for x in out.split()]


def tc_frames(text):
    h, m, s, f = (int(x) for x in text.replace(";", ":").split(":"))
    return h * 90000 + m * 1500 + s * 25 + f


def tc_text(frames):
    return "%02d:%02d:%02d:%02d" % (frames // 90000 % 24, frames // 1500 % 60, frames // 25 % 60, frames % 25)


def rss_kb(pid, key="VmRSS"):
    """Resident memory of a process in kB (key "VmHWM": its peak so far)."""
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


class Engine:
    """VantrelIO with the stand-in library, at atsc_1080i_50 and XDCAMHD422.mxf."""

    def __init__(self, work, device, settings):
        self.lib = RecordingLibrary(work)
        self.svc = Service(PROGRAM, ["--video-device=%s" % device, "--external-register=%s" % TESTDECK,
                                     "--settings=%s" % os.path.join(work, "settings.txt")],
                           tmpdir=work, ready_timeout=60)
        self.settings = dict({"mode": "atsc_1080i_50", "enc": "XDCAMHD422.mxf"}, **settings)

    def __enter__(self):
        self.lib.__enter__()
        try:
            self.svc.args.append("--lib=%s" % self.lib.endpoint)
            self.svc.start()
            self.rpc = self.svc.rpc(timeout=120)
            for key, value in self.settings.items():
                self.rpc.VantrelIO.SettingsSetValue(key, value)
        except BaseException:
            self.__exit__(None, None, None)
            raise
        return self

    def __exit__(self, *exc):
        try:
            self.svc.__exit__(*exc)
        finally:
            self.lib.__exit__(*exc)

    def call(self, method, *args):
        result = getattr(self.rpc.VantrelIO, method)(*args)["result"]
        if result != 0:
            raise SystemExit("VantrelIO.%s%r = %d\n%s" % (method, args, result, self.svc.log_text()[-4000:]))

    def status(self):
        return self.rpc.VantrelIO.GetStatus()


def engine_encode(work, source, frames, run):
    """(seconds from Record to the closed file, file frames, audio tracks,
    the engine's peak RSS in kB)."""
    out = os.path.join(work, "enc%d.mxf" % run)
    # The custom timecode counts the frames the file consumer takes.
    with Engine(work, "avformat:" + source, {"record_timecode_src": "3"}) as e:
        e.call("CueRecordWithData", "enc%d" % run, 0, frames)
        t0 = time.monotonic()
        e.call("Record")
        deadline = t0 + frames * 2.0 + 120
        while e.status()["tc_frames"] < frames and time.monotonic() < deadline:
            time.sleep(0.02)
        peak = rss_kb(e.svc.proc.pid, "VmHWM")
        e.call("Stop")
        seconds = time.monotonic() - t0
    return (seconds,) + probe_video(out)[:1] + (audio_streams(out), peak)


def melt_encode(work, clip, frames, run):
    out = os.path.join(work, "melt%d.mxf" % run)
    t0 = time.monotonic()
    run_checked(["melt", clip, "out=%d" % (frames - 1), "-profile", "atsc_1080i_50", "-consumer",
                 "avformat:" + out, "properties=XDCAM-HD422", "real_time=0"] + OCTA_MONO, 3600)
    seconds = time.monotonic() - t0
    return (seconds,) + probe_video(out)[:1] + (audio_streams(out), 0)


def cmd_encode(args, work):
    clip = os.path.abspath(args.clip) if args.clip else make_clip(os.path.join(work, "clip.mxf"), args.frames + 300)
    # The device text is also the playout output's: the engine gets a copy.
    source = os.path.join(work, "source.mxf")
    shutil.copyfile(clip, source)
    print("encode %s, %d frames asked, %d runs each, alternating" % (clip, args.frames, args.runs))
    ratios = []
    for run in range(args.runs):
        rows = [("engine", engine_encode(work, source, args.frames, run)),
                ("melt", melt_encode(work, clip, args.frames, run))]
        fps = {}
        for name, (seconds, frames, tracks, peak) in rows:
            fps[name] = frames / seconds
            print("  %-6s run %d: %d frames, audio tracks %s, %.2f s, %.1f fps%s" %
                  (name, run, frames, tracks, seconds, fps[name],
                   ", peak RSS %.0f MiB" % (peak / 1024.0) if peak else ""), flush=True)
        ratios.append(fps["engine"] / fps["melt"])
    ratios.sort()
    print("  ratio engine/melt: median %.2f (runs %s; target >= 0.8)" %
          (ratios[len(ratios) // 2], " ".join("%.2f" % r for r in ratios)))


STAMP_BITS = 24


def stamps(path, width, height, last):
    """Card frame numbers stamped on the first (or the last few) frames."""
    band = (height - height // 8) & ~1
    y = (band + (height - band) // 2) & ~1
    cmd = ["ffmpeg", "-v", "error"] + (["-sseof", "-2"] if last else []) + [
        "-i", path, "-map", "0:v:0", "-vf", "crop=%d:2:0:%d" % (width, y), "-pix_fmt", "gray", "-f", "rawvideo"]
    cmd += (["-frames:v", "1"] if not last else []) + ["-"]
    p = subprocess.run(cmd, stdin=subprocess.DEVNULL, capture_output=True, timeout=600)
    if p.returncode != 0:
        raise SystemExit("ffmpeg failed: %s" % p.stderr.decode("utf-8", "replace")[-2000:])
    size = width * 2
    values = []
    for at in range(0, len(p.stdout) - size + 1, size):
        row = p.stdout[at:at + width]
        value = 0
        for bit in range(STAMP_BITS):
            value = value * 2 + (1 if row[(2 * bit + 1) * width // (2 * STAMP_BITS)] > 90 else 0)
        values.append(value)
    return values


def cmd_soak(args, work):
    vitc = tc_frames(args.vitc)
    device = "testdeck:0?vitc=%s&queue=%d&stamp=1" % (args.vitc, args.queue)
    out = os.path.join(work, "soak.mxf")
    samples = []
    seconds = args.minutes * 60
    with Engine(work, device, {"record_timecode_src": "0"}) as e:
        e.call("CueRecord", "soak")
        cued = time.monotonic()  # the card's clock starts with the capture
        # As an operator cues ahead: MLT's "consumer" producer takes (and
        # drops) two extra source frames as it starts, which belongs to the
        # cue, not to the recording.
        time.sleep(args.cue_wait)
        t0 = time.monotonic()
        e.call("Record")
        pid = e.svc.proc.pid
        print("   time   RSS MiB   engine timecode")
        while True:
            now = time.monotonic()
            samples.append((now - t0, rss_kb(pid)))
            print("%6.0f s  %8.1f   %d" % (now - t0, samples[-1][1] / 1024.0, e.status()["tc_frames"]), flush=True)
            if now - t0 >= seconds:
                break
            time.sleep(min(args.sample, max(0.0, seconds - (now - t0))))
        card_now = int((time.monotonic() - cued) * 25)
        captured = e.status()["tc_frames"] - vitc
        e.call("Stop")
    frames, tag = probe_video(out)
    first, last = stamps(out, 1920, 1080, False), stamps(out, 1920, 1080, True)
    print("soak %.1f min from testdeck (%s), XDCAMHD422.mxf" % (args.minutes, device))
    print("  file: %d frames, audio tracks %s, timecode tag %s" % (frames, audio_streams(out), tag or "none"))
    if first and last:
        span = last[-1] - first[0] + 1
        print("  card frames stamped: first %d (VITC %s), last %d: span %d -> %s" %
              (first[0], tc_text(vitc + first[0]), last[-1], span,
               "none lost" if span == frames else "%d LOST" % (span - frames) if span > frames else
               "%d DOUBLED" % (frames - span)))
        print("  behind the card's clock at Stop: capture %d frames, file %d frames" %
              (card_now - captured, card_now - last[-1]))
        if tag and tc_frames(tag) != vitc + first[0]:
            print("  file timecode tag %s differs from the first frame's VITC %s" % (tag, tc_text(vitc + first[0])))
    rss = [r for _, r in samples]
    q = max(1, len(rss) // 4)
    print("  RSS MiB: min %.1f max %.1f, first quarter mean %.1f, last quarter mean %.1f" %
          (min(rss) / 1024.0, max(rss) / 1024.0, sum(rss[:q]) / q / 1024.0, sum(rss[-q:]) / q / 1024.0))


def cmd_insert(args, work):
    clip = os.path.abspath(args.clip) if args.clip else make_clip(os.path.join(work, "clip.mxf"), 300)
    with open(os.path.join(work, "insert.stderr"), "wb") as err:
        p = subprocess.run([binary("bench/io/record_bench_insert"), clip, str(args.rounds)], stdin=subprocess.DEVNULL,
                           stdout=subprocess.PIPE, stderr=err, timeout=3600)
    sys.stdout.write(p.stdout.decode("utf-8", "replace"))
    if p.returncode != 0:
        raise SystemExit("record_bench_insert failed (%d), see %s" % (p.returncode, err.name))


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--work", help="work directory (kept)")
    sub = ap.add_subparsers(dest="cmd", required=True)
    enc = sub.add_parser("encode")
    enc.add_argument("--frames", type=int, default=500)
    enc.add_argument("--clip", help="a 1080i50 clip with more frames than --frames (made when missing)")
    enc.add_argument("--runs", type=int, default=3)
    soak = sub.add_parser("soak")
    soak.add_argument("--minutes", type=float, default=10.0)
    soak.add_argument("--vitc", default="10:00:00:00")
    soak.add_argument("--queue", type=int, default=50,
                      help="card queue in frames (0: the card never loses a frame, a late reader catches up)")
    soak.add_argument("--sample", type=float, default=30.0, help="seconds between RSS samples")
    soak.add_argument("--cue-wait", type=float, default=2.0, help="seconds between CueRecord and Record")
    ins = sub.add_parser("insert")
    ins.add_argument("--clip")
    ins.add_argument("--rounds", type=int, default=100)
    args = ap.parse_args()
    work = args.work or tempfile.mkdtemp(prefix="vantrel-recbench-")
    os.makedirs(work, exist_ok=True)
    print("work directory: %s" % work)
    {"encode": cmd_encode, "soak": cmd_soak, "insert": cmd_insert}[args.cmd](args, work)


if __name__ == "__main__":
    main()
