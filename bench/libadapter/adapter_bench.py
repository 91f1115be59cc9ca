"""Library media adapter, by hand: one 1440x1080 10-s clip converted by the
adapter (start to "done" in its log, scan and journal included) against the
same ffmpeg command run directly, in alternating rounds (median of each);
and the listing calls of the start scan over 10,000 items in one directory
(a library stand-in).

    VANTREL_BUILD_DIR=build-bench PYTHONPATH=tests/support python3 bench/libadapter/adapter_bench.py [ROUNDS]
"""
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

from maint_stubs import LibStub, item_record
from vantrel_test import Daemon, Service, binary, wait_for

ADAPTER = binary("src/libadapter/VantrelLibAdapter")
LIB = binary("src/lib/VantrelLib")
ARGS = ["-vf", "scale=1920:1080", "-f", "mov"]


def log_span(text, first, last):
    """Seconds between the log lines holding first and last."""
    def stamp(what):
        line = next(l for l in text.splitlines() if what in l)
        hms = line[line.index("[") + 12:line.index("]")]
        h, m, sec = hms.split(":")
        return int(h) * 3600 + int(m) * 60 + float(sec)
    return stamp(last) - stamp(first)


def conversion(t, rounds):
    """Rounds of (ffmpeg directly, the adapter) in turn, so that the other
    load of the machine falls on both alike; medians of each."""
    clip = os.path.join(t, "clip.mov")
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=1440x1080:rate=25:duration=10",
                    "-c:v", "mpeg4", "-q:v", "5", clip], check=True)
    direct = os.path.join(t, "direct.mov")
    shutil.copy(clip, direct)

    def run_direct():
        # At the adapter's own priority (nice 19, which its encoder inherits).
        t0 = time.monotonic()
        subprocess.run(["ffmpeg", "-i", direct] + ARGS + ["-y", direct + ".tmp"], stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, env={}, check=True, preexec_fn=lambda: os.nice(19))
        return time.monotonic() - t0

    def run_adapter(r):
        root = os.path.join(t, "r%d" % r)
        data = os.path.join(root, "data")
        os.makedirs(os.path.join(data, "news"))
        os.makedirs(os.path.join(root, "meta"))
        shutil.copy(clip, os.path.join(data, "news", "clip.mov"))
        lib = Service(LIB, ["--lib-root=%s" % data, "--lib-meta=%s/meta" % root, "--lib-ext=mov",
                            "--ffprobe=/usr/bin/ffprobe", "--ffmpeg=/usr/bin/ffmpeg"], tmpdir=root, ready_timeout=30)
        with lib:
            rpc = lib.rpc().VantrelLib
            wait_for(lambda: rpc.LibState()["total_items"] == 1, 120)
            args = ["--lib=127.0.0.1:%d" % lib.port, "--path=/news", "--media-width=1920", "--ffmpeg-path=ffmpeg"]
            args += ["--ffmpeg-arg=%s" % a for a in ARGS]
            d = Daemon(ADAPTER, args, ready_line="VantrelBoxLibAdapter-v1.6")
            t0 = time.monotonic()
            with d:
                wait_for(lambda: "converter: done, r=" in d.log_text(), 600, step=0.01)
                total = time.monotonic() - t0
                encode = log_span(d.log_text(), "converter: executing [", "converter: done, r=")
        return total, encode

    plain, adapter, encoder = [], [], []
    for r in range(rounds):
        plain.append(run_direct())
        a, e = run_adapter(r)
        adapter.append(a)
        encoder.append(e)
        print("round %d: ffmpeg directly %.2f s, adapter %.2f s (its encoder run %.2f s), ratio %.3f"
              % (r + 1, plain[-1], a, e, a / plain[-1]), flush=True)
    p, a, e = statistics.median(plain), statistics.median(adapter), statistics.median(encoder)
    overhead = statistics.median(x - y for x, y in zip(adapter, encoder))
    print("conversion, median of %d: adapter %.2f s, ffmpeg directly %.2f s, ratio %.3f; the adapter's own part "
          "(start, scan, look-up, spawn, log) %.3f s, its encoder run %.2f s" % (rounds, a, p, a / p, overhead, e))


def scan_calls():
    lib = LibStub().start()
    try:
        lib.dirs["/news"] = [item_record("c%05d.mov" % i, width=1920) for i in range(10000)]
        d = Daemon(ADAPTER, ["--lib=%s" % lib.endpoint, "--path=/news", "--media-width=1920",
                             "--ffmpeg-path=/bin/false"], ready_line="VantrelBoxLibAdapter-v1.6")
        with d:
            lib.wait_calls(lambda c: any(m == "VantrelLib.LibState" for m, _ in c), 300)
        print("scan of 10,000 items: %d LibListItems calls" % len(lib.calls_of("VantrelLib.LibListItems")))
    finally:
        lib.stop()


if __name__ == "__main__":
    print("load average %.2f %.2f %.2f on %d cores" % (os.getloadavg() + (os.cpu_count(),)))
    with tempfile.TemporaryDirectory(prefix="adapter-bench-", dir="/dev/shm") as t:
        conversion(t, int(sys.argv[1]) if len(sys.argv) > 1 else 5)
    scan_calls()
