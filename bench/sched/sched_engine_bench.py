#!/usr/bin/env python3
"""Run by hand after `scripts/setup.sh --bench`-style Release builds of
VantrelSched, VantrelIO (with the test card) and VantrelLib:

    VANTREL_BUILD_DIR=build-bench python3 bench/sched/sched_engine_bench.py

Ten recordings a minute apart: VantrelSched drives engine A; a Python client
makes the same engine calls on engine B at the instants the scheduler's rules
name (start at the first second where calc < now + 3, stop at the first
where calc + duration + 10 < now). Both engines are polled every 10 ms.
Reports (recording - calc) and (idle - (calc + duration + 11)) for each,
and SchedListItems p99 while the worker calls the engine against its p99
while the worker is idle."""
import os
import statistics
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tests", "support"))
from vantrel_test import I8, Service, binary  # noqa: E402

N, DURATION, GAP = 10, 20, 60
UTC = dict(os.environ, TZ="UTC")


def main():
    tmp = tempfile.TemporaryDirectory(prefix="sched-bench-")
    t = tmp.name
    # Each engine registers its recordings with a library of its own, so
    # neither waits for the other's registration at a stop.
    engines, libs = [], []
    for name in ("a", "b"):
        for d in ("data/rec", "meta", "tmpls", "lib", "io"):
            os.makedirs(os.path.join(t, name, d))
        base = os.path.join(t, name)
        lib = Service(binary("src/lib/VantrelLib"), [
            "--lib-root=%s/data" % base, "--lib-meta=%s/meta" % base, "--lib-ext=mxf", "--ffprobe=/usr/bin/ffprobe",
            "--ffmpeg=/usr/bin/ffmpeg", "--templates=%s/tmpls" % base, "--bypass-io=", "--bypass-transcoder=",
            "--bypass-transfer="], env=UTC, tmpdir=os.path.join(base, "lib"), ready_timeout=30).start()
        libs.append(lib)
        engines.append(Service(binary("src/io/VantrelIO"), [
            "--video-device=testdeck", "--external-register=%s" % binary("tests/io/libtestdeck.so"),
            "--settings=%s/settings" % base, "--lib=127.0.0.1:%d" % lib.port],
            env=UTC, tmpdir=os.path.join(base, "io"), ready_timeout=30).start())
    os.makedirs(os.path.join(t, "s"))
    sched = Service(binary("src/sched/VantrelSched"), ["--state-save=%s/s/state" % t,
                                                       "--io=127.0.0.1:%d" % engines[0].port],
                    env=UTC, tmpdir=os.path.join(t, "s")).start()
    try:
        run(sched, engines)
    finally:
        for svc in [sched] + engines + libs:
            try:
                svc.stop(timeout=30)
            finally:
                svc.close()
        tmp.cleanup()


def run(sched, engines):
    first = (int(time.time()) // 60 + 2) * 60 + 10
    calcs = [first + GAP * k for k in range(N)]
    rpc = sched.rpc()
    for k, calc in enumerate(calcs):
        rpc.VantrelSched.SchedAddItem(I8(0), I8(0), I8(0), I8(0), I8(0), I8(0), 1, DURATION, 0, "bench %d" % k,
                                      "/rec", "dv_pal", "IMX50.mxf", calc % 86400, "", "s%02d" % k)
    got = sorted(i["calc"] for i in rpc.VantrelSched.SchedListItems()["list"])
    assert got == calcs, (got, calcs)
    end = calcs[-1] + DURATION + 15
    marks = {"a": [], "b": []}
    stop = threading.Event()

    def poll(name, svc):
        p = svc.rpc()
        last = 0
        while not stop.is_set():
            st = p.VantrelIO.GetStatus()["status"]
            if st != last:
                marks[name].append((time.time(), st))
                last = st
            time.sleep(0.01)

    lat = []

    def sample():
        p = sched.rpc()
        while not stop.is_set():
            t0 = time.time()
            p.VantrelSched.SchedListItems()
            lat.append((t0, time.time() - t0))
            time.sleep(0.02)

    def client():
        e = engines[1].rpc().VantrelIO
        for k, calc in enumerate(calcs):
            wait_until(calc - 2)
            e.SettingsSetMode("dv_pal", "IMX50.mxf")
            obj = e.LibBasenameItem("/rec/p%02d-%s" % (k, time.strftime("%Y%m%d_%H%M%S", time.gmtime(calc))))["object"]
            e.CueRecordWithData(obj, 0, -1)
            e.Record()
            wait_until(calc + DURATION + 11)
            e.Stop()

    threads = [threading.Thread(target=poll, args=("a", engines[0])), threading.Thread(target=poll, args=("b", engines[1])),
               threading.Thread(target=sample), threading.Thread(target=client)]
    for th in threads:
        th.start()
    wait_until(end)
    stop.set()
    for th in threads:
        th.join(60)

    def deltas(name):
        starts = [ts for ts, st in marks[name] if st == -2]
        idles = [ts for ts, st in marks[name] if st == 0]
        rec = [min(s for s in starts if s > c - 10) - c for c in calcs]
        idle = [min(s for s in idles if s > c) - (c + DURATION + 11) for c in calcs]
        return rec, idle

    sa, ia = deltas("a")
    sb, ib = deltas("b")
    print("recording - calc (s):     scheduler median %+.3f  python client median %+.3f  difference %.3f"
          % (statistics.median(sa), statistics.median(sb), statistics.median(sa) - statistics.median(sb)))
    print("idle - (calc+dur+11) (s): scheduler median %+.3f  python client median %+.3f  difference %.3f"
          % (statistics.median(ia), statistics.median(ib), statistics.median(ia) - statistics.median(ib)))
    print("per recording (sched start, client start, sched idle, client idle):")
    for row in zip(sa, sb, ia, ib):
        print("   %+.3f %+.3f %+.3f %+.3f" % row)
    busy = [d for t0, d in lat if any(c - 2.2 <= t0 <= c - 0.5 or c + DURATION + 10.8 <= t0 <= c + DURATION + 12
                                      for c in calcs)]
    idle = [d for t0, d in lat if all(abs(t0 - c) > 5 and abs(t0 - (c + DURATION + 11)) > 5 for c in calcs)]

    def p99(v):
        v = sorted(v)
        return v[min(len(v) - 1, int(len(v) * 0.99))] * 1000

    print("SchedListItems p99: during the worker's engine calls %.1f ms (%d calls), worker idle %.1f ms (%d calls)"
          % (p99(busy), len(busy), p99(idle), len(idle)))


def wait_until(t):
    while True:
        d = t - time.time()
        if d <= 0:
            return
        time.sleep(min(d, 0.005 if d < 0.05 else d - 0.04))


if __name__ == "__main__":
    main()
