#!/usr/bin/env python3
"""Hand-run benchmark of the watch-folder import daemon (build it in
Release, e.g. scripts/setup.sh --bench):

    plyconvd_bench.py [build dir, default build-bench] [files, default 500] [lines per file, default 50]

1. A burst of Landscape files moved into the watched folder at once, each
   converted once: the span from the first "queue processing" to the last
   ply written (the daemon's own log times), against scxply_in run on the
   same files one after another.
2. The delay from one move into a quiet folder to its ply (3 to 5 s by
   design: more than 3 s after the last event, in a quiet second)."""
import datetime
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

BUILD = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build-bench")
FILES = int(sys.argv[2]) if len(sys.argv) > 2 else 500
LINES = int(sys.argv[3]) if len(sys.argv) > 3 else 50
ENV = dict(os.environ, TZ="UTC0")
ENV.pop("TC_MODE", None)
TYPES_MAP = "K 1000000000000000 /commercials\n"
LAYERS_MAP = "1 1 LOGO\n2 2 TICKER\n"
LOG_TIME = re.compile(r"\[(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3})\] (.*)")


def binary(rel):
    path = os.path.join(BUILD, rel)
    if not os.path.exists(path):
        sys.exit("missing %s" % path)
    return path


def landscape(n, seed):
    """n fixed-width Landscape lines of 280 bytes, start times apart."""
    out = []
    for i in range(n):
        line = [" "] * 279
        for col, text in ((1, "%02d%02d%02d00" % (10 + i // 3600 % 10, i // 60 % 60, i % 60)), (16, "F"),
                          (33, "Item %d of file %d" % (i, seed)), (55, "K"), (81, "00001000"),
                          (110, "AB%05d" % i), (158, "0000512"), (169, "SID%d" % i)):
            line[col:col + len(text)] = list(text)
        out.append("".join(line) + "\n")
    return "".join(out)


def wait_for(pred, timeout):
    deadline = time.monotonic() + timeout
    while not pred():
        if time.monotonic() > deadline:
            sys.exit("timed out")
        time.sleep(0.005)


def log_times(log, pattern):
    times = []
    with open(log) as f:
        for line in f:
            m = LOG_TIME.search(line)
            if m and pattern in m.group(2):
                times.append(datetime.datetime.strptime(m.group(1), "%Y-%m-%d %H:%M:%S.%f"))
    return times


def main():
    work = tempfile.mkdtemp(prefix="plyconvd-bench-")
    try:
        for d in ("src", "dst", "error", "outside", "tool"):
            os.mkdir(os.path.join(work, d))
        for name, text in (("types.txt", TYPES_MAP), ("layers.txt", LAYERS_MAP)):
            with open(os.path.join(work, name), "w") as f:
                f.write(text)
        names = ["day%04d.scx" % i for i in range(FILES)]
        for i, name in enumerate(names):
            with open(os.path.join(work, "outside", name), "w") as f:
                f.write(landscape(LINES, i))
        # Old enough that the stable-input check takes them at once.
        for name in names:
            os.utime(os.path.join(work, "outside", name), (time.time() - 60, time.time() - 60))

        # scxply_in on each file, one after another.
        scx = binary("tools/scxply_in/scxply_in")
        t0 = time.perf_counter()
        for name in names:
            subprocess.run([scx, os.path.join(work, "outside", name), os.path.join(work, "tool", name + ".ply"),
                            os.path.join(work, "types.txt"), os.path.join(work, "layers.txt")],
                           env=ENV, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        tool_s = time.perf_counter() - t0

        log = os.path.join(work, "daemon.log")
        daemon = subprocess.Popen([binary("src/plyconv/VantrelBoxPlyConv"), "--src=" + os.path.join(work, "src"),
                                   "--dst=" + os.path.join(work, "dst"), "--error=" + os.path.join(work, "error"),
                                   "--landscape", "--landscape-types-map=" + os.path.join(work, "types.txt"),
                                   "--landscape-layers-map=" + os.path.join(work, "layers.txt"),
                                   "--log-file-name=" + log], env=ENV, stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL)
        try:
            wait_for(lambda: os.path.exists(log) and "watch_run: watching" in open(log).read(), 10)
            for name in names:
                os.rename(os.path.join(work, "outside", name), os.path.join(work, "src", name))
            dst = os.path.join(work, "dst")
            wait_for(lambda: len([n for n in os.listdir(dst) if n.endswith(".ply")]) == FILES, 600)
            # The log writer runs behind: wait for every end line.
            wait_for(lambda: len(log_times(log, "], r=0")) >= FILES, 60)
            first = log_times(log, "queue processing [")[0]
            last = log_times(log, "], r=0")[-1]
            span_s = (last - first).total_seconds()
            converted = len(log_times(log, "queue processing ["))
            errors = os.listdir(os.path.join(work, "error"))

            # One move into the quiet folder.
            with open(os.path.join(work, "outside", "one.scx"), "w") as f:
                f.write(landscape(LINES, 9999))
            os.utime(os.path.join(work, "outside", "one.scx"), (time.time() - 60, time.time() - 60))
            time.sleep(2)
            t0 = time.monotonic()
            os.rename(os.path.join(work, "outside", "one.scx"), os.path.join(work, "src", "one.scx"))
            wait_for(lambda: os.path.exists(os.path.join(dst, "one.ply")), 30)
            delay_s = time.monotonic() - t0
        finally:
            daemon.send_signal(signal.SIGTERM)
            daemon.wait(30)

        print("burst of %d Landscape files (%d lines each): %d conversions, %d errors" %
              (FILES, LINES, converted, len(errors)))
        print("  daemon, first queue processing to last ply: %.3f s" % span_s)
        print("  scxply_in, one after another:             %.3f s" % tool_s)
        print("  ratio daemon / scxply_in: %.2f (at most 2)" % (span_s / tool_s))
        print("move into a quiet folder to its ply: %.2f s (3 to 5 s by design)" % delay_s)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
