"""Library media adapter, by hand: one 1440x1080 10-s clip converted by the
adapter (start to "done" in its log, scan and journal included) against the
same ffmpeg command run directly; and the listing calls of the start scan
over 10,000 items in one directory (a library stand-in).

    VANTREL_BUILD_DIR=build-bench PYTHONPATH=tests/support python3 bench/libadapter/adapter_bench.py
"""
import os
import shutil
import subprocess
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


def conversion(t):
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

    first = run_direct()

    data = os.path.join(t, "data")
    os.makedirs(os.path.join(data, "news"))
    os.makedirs(os.path.join(t, "meta"))
    shutil.copy(clip, os.path.join(data, "news", "clip.mov"))
    lib = Service(LIB, ["--lib-root=%s" % data, "--lib-meta=%s/meta" % t, "--lib-ext=mov",
                        "--ffprobe=/usr/bin/ffprobe", "--ffmpeg=/usr/bin/ffmpeg"], tmpdir=t, ready_timeout=30)
    with lib:
        rpc = lib.rpc().VantrelLib
        wait_for(lambda: rpc.LibState()["total_items"] == 1, 120)
        args = ["--lib=127.0.0.1:%d" % lib.port, "--path=/news", "--media-width=1920", "--ffmpeg-path=ffmpeg"]
        args += ["--ffmpeg-arg=%s" % a for a in ARGS]
        d = Daemon(ADAPTER, args, ready_line="VantrelBoxLibAdapter-v1.6")
        t0 = time.monotonic()
        with d:
            wait_for(lambda: "converter: done, r=" in d.log_text(), 600, step=0.01)
            adapter = time.monotonic() - t0
            encode = log_span(d.log_text(), "converter: executing [", "converter: done, r=")
    plain = min(first, run_direct())  # before and after the adapter's run; the better one
    print("conversion: adapter %.2f s (its encoder run %.2f s), ffmpeg directly %.2f s, ratio %.3f"
          % (adapter, encode, plain, adapter / plain))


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
    with tempfile.TemporaryDirectory(prefix="adapter-bench-") as t:
        conversion(t)
    scan_calls()
