#!/usr/bin/env python3
"""Run by hand (Release build, `scripts/setup.sh --bench` packages):

    VANTREL_BUILD_DIR=build-bench python3 bench/filetranscoder/transcoder_bench.py [seconds]

VantrelFileTranscoder beside its peers in the same run:
1. a dv_pal and an atsc_1080i_50 source (default 60 s, made by ffmpeg)
   rendered through the service against `melt <src> -profile <p> -consumer
   avformat:<out> properties=<preset> real_time=-1` with the same cut and
   audio: wall-time ratio melt / service (and melt again at the service's
   own nice 19 and idle I/O class);
2. pick-up latency, RequestAdd to state 1 at lim 1 on an idle pool, against
   a RequestGet round trip: median ratio;
3. VantrelNormalizeInplace on a file of the same length against its two
   ffmpeg passes (measure, then gain) run by hand: ratio."""
import os
import re
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tests", "support"))
sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tests", "filetranscoder"))
from transcoder_rig import NORMALIZER, TRANSCODER, Rig, ffmpeg  # noqa: E402

SECONDS = int(sys.argv[1]) if len(sys.argv) > 1 else 60
PRESETS = os.path.join(os.path.dirname(TRANSCODER), "presets")


def make_source(path, size, seconds):
    """A moving picture and a stereo tone, long-GOP MPEG-2 with PCM audio."""
    ffmpeg("-f", "lavfi", "-i", "testsrc=size=%s:rate=25:duration=%d" % (size, seconds),
           "-f", "lavfi", "-i", "sine=f=1000:sample_rate=48000:duration=%d" % seconds, "-ac", "2",
           "-map", "0", "-map", "1", "-c:v", "mpeg2video", "-qscale:v", "4", "-g", "12",
           "-c:a", "pcm_s16le", path, timeout=1800)


def timed(fn):
    t0 = time.monotonic()
    fn()
    return time.monotonic() - t0


def render_bench(rig, name, profile, preset, size):
    src = rig.path("%s.mov" % name)
    cut_in, cut_dur = 25, SECONDS * 25 - 50
    # The service's whole run: RequestAdd until the request is done.
    rid_box = []

    def service():
        rid_box.append(rig.add("%s.mov" % name, "/out/%s_svc.mxf" % name, profile="%s/%s" % (profile, preset),
                               in_=str(cut_in), dur=str(cut_dur)))
        it = rig.wait_state(rid_box[-1], timeout=3600)
        assert it["state"] == 2, it

    def melt(prefix=()):
        out = rig.path("out/%s_melt.mxf" % name)
        p = subprocess.run([*prefix, "melt", src, "in=%d" % cut_in, "out=%d" % (cut_in + cut_dur - 1),
                            "-profile", profile, "-consumer", "avformat:%s" % out,
                            "properties=%s" % os.path.join(PRESETS, preset), "real_time=-1"],
                           stdin=subprocess.DEVNULL, capture_output=True, timeout=3600)
        assert p.returncode == 0 and os.path.getsize(out) > 0, p.stderr[-2000:]

    t_svc = timed(service)
    t_melt = timed(melt)
    # The service renders at the priority it starts with (nice 19, idle I/O
    # class); melt at that priority too shows what the priority alone costs
    # on a loaded machine.
    t_low = timed(lambda: melt(("nice", "-n", "19", "ionice", "-c", "3")))
    print("%-14s %s, %d frames: service %.2f s, melt %.2f s, ratio melt/service %.3f (target >= 0.9); "
          "melt at nice 19 + idle I/O %.2f s, ratio %.3f"
          % (profile, preset, cut_dur, t_svc, t_melt, t_melt / t_svc, t_low, t_low / t_svc), flush=True)


def pickup_bench(rig, runs=20):
    lat, rtt = [], []
    with rig.rpc() as p:
        for _ in range(50):
            t0 = time.monotonic()
            p.VantrelFileTranscoder.RequestGet(1)
            rtt.append(time.monotonic() - t0)
        for i in range(runs):
            r = p.VantrelFileTranscoder.RequestAdd("colour:red", "0", "5", "/out/pick%d.mxf" % i, "mltp",
                                                   "dv_pal/IMX50.mxf", 0, "", -1, "", "", "", 0)
            t0 = time.monotonic()
            rid = r["result"]
            while p.VantrelFileTranscoder.RequestGet(rid)["item"]["state"] == 0:
                pass
            lat.append(time.monotonic() - t0)
            # Idle pool again before the next add.
            while p.VantrelFileTranscoder.RequestGet(rid)["item"]["state"] == 1:
                time.sleep(0.01)
    ml, mr = statistics.median(lat), statistics.median(rtt)
    print("pick-up at lim 1: median %.2f ms (max %.2f), RequestGet round trip %.3f ms, ratio %.1f (target <= 10)"
          % (ml * 1e3, max(lat) * 1e3, mr * 1e3, ml / mr), flush=True)


def normalizer_bench(rig):
    src = rig.path("loud.mov")
    ffmpeg("-i", rig.path("dv.mov"), "-map", "0", "-c:v", "copy", "-c:a", "pcm_s16le", "-af", "volume=-18dB", src,
           timeout=600)

    def ours():
        p = subprocess.run([NORMALIZER, src, "ebu", rig.path("out/norm_ours.mov")], env={},
                           stdin=subprocess.DEVNULL, capture_output=True, timeout=1800)
        assert p.returncode == 0, p.stderr[-2000:]

    def by_hand():
        p = subprocess.run(["ffmpeg", "-hide_banner", "-nostats", "-nostdin", "-i", src, "-map", "0:a:0", "-af",
                            "ebur128=framelog=verbose", "-f", "null", "-"],
                           stdin=subprocess.DEVNULL, capture_output=True, timeout=1800)
        text = p.stderr.decode("utf-8", "replace")
        level = float(re.findall(r"I:\s+(-?[\d.]+) LUFS", text[text.rfind("Summary:"):])[0])
        ffmpeg("-i", src, "-map", "0", "-map_metadata", "0", "-c", "copy", "-c:a:0", "pcm_s16le",
               "-filter:a", "volume=%.2fdB" % (-23.0 - level), rig.path("out/norm_hand.mov"), timeout=1800)

    t_ours = timed(ours)
    t_hand = timed(by_hand)
    print("normaliser, %d s file: VantrelNormalizeInplace %.2f s, two ffmpeg passes %.2f s, ratio %.3f "
          "(target <= 1.2)" % (SECONDS, t_ours, t_hand, t_ours / t_hand), flush=True)


def main():
    print("load: %s" % subprocess.run(["uptime"], capture_output=True, text=True).stdout.strip(), flush=True)
    rig = Rig(lim=1)
    try:
        make_source(rig.path("dv.mov"), "720x576", SECONDS)
        make_source(rig.path("hd.mov"), "1920x1080", SECONDS)
        rig.start_lib()
        rig.wait_items(2)
        rig.start()
        render_bench(rig, "dv", "dv_pal", "IMX50.mxf", "720x576")
        render_bench(rig, "hd", "atsc_1080i_50", "XDCAMHD422.mxf", "1920x1080")
        pickup_bench(rig)
        normalizer_bench(rig)
    finally:
        rig.close()
    print("load: %s" % subprocess.run(["uptime"], capture_output=True, text=True).stdout.strip(), flush=True)


if __name__ == "__main__":
    main()
