#!/usr/bin/env python3
"""Hand-run benchmark of the mixer's pass (Release build, host backend).

  VANTREL_BUILD_DIR=build-bench python3 bench/elements/abmix_bench.py [--seconds 30] [--cases 720p25,1080p25]

For each case the stand-in owner ticks on its own and VantrelElementsABMix
runs with --debug, which logs the step times of every pass. Loads: "ab"
(A on air over B), "ab+2" (A/B plus a full-frame keyer at 50 % and a mostly
transparent one), "ab+16" (A/B plus 16 translucent keyers). Printed per
case and load: median and p99 pass time (t0..t13), median and p99 of the
blend step (t6..t7), and the share of passes longer than the frame period.
For BGRA cases Debian's ffmpeg composes the same pictures from raw frames
(one overlay=format=rgb per layer, as many filter threads as the blend
pool's), and the ratio of the mixer's median blend step to ffmpeg's time
per frame is printed (target: at most 1.5)."""
import argparse
import os
import re
import signal
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [os.path.join(HERE, "..", "..", "tests", "support")]

from vantrel_test import Service, binary, proxy  # noqa: E402

OWNER = binary("elements/test_owner/elements_test_owner")
MIXER = binary("elements/abmix/VantrelElementsABMix")
CASES = {
    "720p25": (1280, 720, 25, "bgra"),
    "1080p25": (1920, 1080, 25, "bgra"),
    "720p50": (1280, 720, 50, "bgra"),
    "1080p50": (1920, 1080, 50, "bgra"),
    "1080p25yuva": (1920, 1080, 25, "yuva"),
}
LOADS = {"ab": [], "ab+2": ["80", "08"], "ab+16": ["80"] * 16}
STEP = re.compile(r"\[(\d+) -> (\d+)\] (-?\d+) / \+")


def pixel(fmt, bgr, alpha):
    if fmt == "bgra":
        return bgr + alpha
    a16 = "%04x" % (int(alpha, 16) * 257)
    return "1000" + "8000" + "8000" + a16  # any opaque-ish YUVA colour


def passes(log):
    """(pass ns, blend ns) of every complete overrun report."""
    out, cur = [], {}
    for line in log.splitlines():
        m = STEP.search(line)
        if not m:
            continue
        k, d = int(m.group(2)), int(m.group(3))
        cur[k] = d
        if k == 13:
            if len(cur) == 13 and all(v >= 0 for v in cur.values()) and sum(cur.values()) > 0:
                out.append((sum(cur.values()), cur[7]))
            cur = {}
    return out


def pct(values, p):
    v = sorted(values)
    return v[min(len(v) - 1, int(len(v) * p))]


def ffmpeg_per_frame(tmp, w, h, keyers, threads, frames=200):
    def raw(name, bgra):
        path = os.path.join(tmp, name)
        with open(path, "wb") as f:
            f.write(bytes.fromhex(bgra) * (w * h))
        return path
    inputs = [raw("a.raw", "0000ffff"), raw("b.raw", "ff0000ff")]
    inputs += [raw("k%d.raw" % i, "ffffff" + a) for i, a in enumerate(keyers)]
    args = ["ffmpeg", "-v", "error", "-nostdin", "-filter_threads", str(threads)]
    for p in inputs:
        args += ["-stream_loop", "-1", "-f", "rawvideo", "-pix_fmt", "bgra", "-s", "%dx%d" % (w, h), "-i", p]
    # B at the back, then A, then the keyers from the back-most to the front.
    chain, last = [], "[1:v]"
    order = [0] + list(range(len(inputs) - 1, 1, -1))
    for n, i in enumerate(order):
        chain.append("%s[%d:v]overlay=format=rgb[o%d]" % (last, i, n))
        last = "[o%d]" % n
    args += ["-filter_complex", ";".join(chain), "-map", last, "-frames:v", str(frames), "-f", "null", "-"]
    t0 = time.monotonic()
    subprocess.run(args, check=True)
    return (time.monotonic() - t0) / frames * 1e9


def run_case(tmp, name, load, seconds):
    w, h, rate, fmt = CASES[name]
    keyers = LOADS[load]
    matrix = os.path.join(tmp, "matrix-%s-%s" % (name, load))
    open(matrix, "w").close()
    owner = subprocess.Popen([OWNER, "--matrix=" + matrix, "--width=%d" % w, "--height=%d" % h, "--format=" + fmt,
                              "--rate=%d/1" % rate, "--frames=64", "--tick=auto"],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1)
    assert owner.stdout.readline().strip() == "ready"

    def ask(line):
        owner.stdin.write(line + "\n")
        owner.stdin.flush()
        return owner.stdout.readline().strip()
    ask("fill 0 %s 1000" % pixel(fmt, "0000ff", "ff"))
    ask("fill 1 %s 2000" % pixel(fmt, "ff0000", "ff"))
    for i, a in enumerate(keyers):
        ask("fill %d %s 500" % (2 + i, pixel(fmt, "ffffff", a)))
    args = ["--nodemonize", "--debug", "--matrix=" + matrix, "--SRC-0=0", "--SRC-1=1", "--PGM=1", "--PRV=2"]
    args += ["--DSK-%d=%d" % (i, 2 + i) for i in range(len(keyers))]
    env = dict(os.environ, VANTREL_ELEMENTS_BACKEND="host")
    mixer = Service(MIXER, args, env=env, ready_timeout=60)
    try:
        mixer.start()
        with proxy(mixer.port) as rpc:
            rpc.VantrelElementsABMix.SelMixInp(1, 1)
            for i in range(len(keyers)):
                rpc.VantrelElementsABMix.CutKeyer(i, 1)
        time.sleep(seconds)
        mixer.stop(signal.SIGTERM, timeout=30)
        got = passes(mixer.log_text())[5:]  # the first passes settle the commands
    finally:
        mixer.close()
        ask("quit")
        owner.wait(30)
    period = 1e9 / rate
    total = [p for p, _ in got]
    blend = [b for _, b in got]
    line = "%-12s %-6s passes=%5d pass median %6.2f ms p99 %6.2f ms  blend median %6.2f ms p99 %6.2f ms  over period %5.1f %%" % (
        name, load, len(got), statistics.median(total) / 1e6, pct(total, 0.99) / 1e6, statistics.median(blend) / 1e6,
        pct(blend, 0.99) / 1e6, 100.0 * sum(1 for p in total if p > period) / len(total))
    if fmt == "bgra":
        ff = ffmpeg_per_frame(tmp, w, h, keyers, os.cpu_count() or 1)
        line += "  ffmpeg %6.2f ms/frame  ratio %.2f" % (ff / 1e6, statistics.median(blend) / ff)
    print(line, flush=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--seconds", type=float, default=30.0)
    ap.add_argument("--cases", default=",".join(CASES))
    ap.add_argument("--loads", default=",".join(LOADS))
    a = ap.parse_args()
    with tempfile.TemporaryDirectory(prefix="vantrel-abmix-bench-") as tmp:
        for name in a.cases.split(","):
            for load in a.loads.split(","):
                run_case(tmp, name, load, a.seconds)


if __name__ == "__main__":
    main()
