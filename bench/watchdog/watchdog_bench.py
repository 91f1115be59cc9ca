#!/usr/bin/env python3
"""Hand-run benchmark of the supervisor (Release build).

  VANTREL_BUILD_DIR=build-bench python3 bench/watchdog/watchdog_bench.py [--kills 50] [--seconds 10]

Respawn latency: one child (`bash -c`, which records its pid and exec time
and then becomes `sleep`) runs under VantrelWatchdog and the same child
under a bash `while :; do child; done` loop. Both get kill -9 together, every
4.5 s (longer than the supervisor's 4 s fast-exit window): the time from the
kill to the new child's exec, p50 and p99 of both.

Output capture: a child writing as fast as it can for --seconds (coreutils
`yes`), supervised with a sessions directory, against the same writer piped
into `cat` writing a file. Bytes per CPU second of the supervisor process
and of `cat`, and their ratio; the window's head and tail are checked all
the way (head = max(0, tail - 32768)) and the session file against tail."""
import argparse
import os
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [os.path.join(HERE, "..", "..", "tests", "support")]

from vantrel_test import I8, Service, binary, free_port, wait_for  # noqa: E402

WATCHDOG = binary("src/watchdog/VantrelWatchdog")
CHILD = 'echo "$$ $EPOCHREALTIME" >> %s; exec sleep 100000'


def pct(values, p):
    s = sorted(values)
    return s[min(len(s) - 1, int(len(s) * p / 100.0))]


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def last_line(path):
    try:
        with open(path) as f:
            lines = f.read().split()
    except OSError:
        return None
    if len(lines) < 2:
        return None
    return int(lines[-2]), float(lines[-1]), len(lines) // 2


def supervisor(t, body, sessions=False):
    log = os.path.join(t, "wd.log")
    if sessions:
        os.makedirs(log + ".sessions", exist_ok=True)
    port = free_port()
    conf = os.path.join(t, "conf")
    with open(conf, "w") as f:
        f.write("--port=%d\n--log-file-name=%s\n%s" % (port, log, body))
    svc = Service(WATCHDOG, [conf], port_option=False, log_option=False, env=dict(os.environ, TMPDIR=t), tmpdir=t)
    return svc.start(port=port)


def respawn(kills):
    with tempfile.TemporaryDirectory(prefix="wd-bench-") as t:
        sup_log, loop_log = os.path.join(t, "sup.txt"), os.path.join(t, "loop.txt")
        svc = supervisor(t, "--script=\n--bin-path=/bin/bash\n--raw=-c\n--raw=%s\n--respawn=1\n" % (CHILD % sup_log))
        loop = subprocess.Popen(["bash", "-c", "while :; do bash -c '%s'; done" % (CHILD % loop_log)],
                                start_new_session=True, stderr=subprocess.DEVNULL)
        try:
            lat = {"supervisor": [], "bash loop": []}
            logs = {"supervisor": sup_log, "bash loop": loop_log}
            for name in logs:
                if not wait_for(lambda: last_line(logs[name]), 10):
                    raise SystemExit("no first child under the %s" % name)
            for i in range(kills):
                start = time.monotonic()
                before = {n: last_line(p) for n, p in logs.items()}
                killed = {}
                for n, (pid, _, _) in before.items():
                    killed[n] = time.time()
                    os.kill(pid, signal.SIGKILL)
                for n, p in logs.items():
                    got = wait_for(lambda: (last_line(p) or (0, 0, 0))[2] > before[n][2] and last_line(p), 10, 0.005)
                    if not got:
                        raise SystemExit("no new child under the %s after kill %d" % (n, i))
                    lat[n].append((got[1] - killed[n]) * 1000.0)
                time.sleep(max(0.0, 4.5 - (time.monotonic() - start)))
            print("respawn latency over %d kills (ms):" % kills)
            for n, v in lat.items():
                print("  %-11s p50 %7.1f  p99 %7.1f  max %7.1f" % (n, pct(v, 50), pct(v, 99), max(v)))
            sup, loop_ = lat["supervisor"], lat["bash loop"]
            print("  p50 supervisor / bash loop: %.2f (target: at most 2)" % (pct(sup, 50) / pct(loop_, 50)))
            print("  p99 supervisor - bash loop: %+.1f ms (target: at most 0)" % (pct(sup, 99) - pct(loop_, 99)))
        finally:
            os.killpg(loop.pid, signal.SIGKILL)
            loop.wait()
            svc.stop(timeout=40)
            svc.close()


def capture(seconds):
    with tempfile.TemporaryDirectory(prefix="wd-bench-") as t:
        svc = supervisor(t, "--script=\n--bin-path=/usr/bin/timeout\n--alias=w\n--raw=%d\n--raw=yes\n"
                            "--raw=0123456789abcdef0123456789abcdef\n" % seconds, sessions=True)
        try:
            wd = svc.rpc().VantrelWatchdog
            cpu0 = cpu_seconds(svc.proc.pid)
            wd.SetField(0, "", "t_run", "")
            wait_for(lambda: wd.GetStatus()["list"][0]["pid"], 10)
            bad = 0
            checks = 0
            while True:
                st = wd.GetStatus()["list"][0]
                r = wd.GetStdXXXBuf(0, "", I8(0), 1)
                checks += 1
                if r["head"] != max(0, r["tail"] - 32768):
                    bad += 1
                if not st["pid"] and not st["started"]:
                    break
                time.sleep(0.2)
            cpu = cpu_seconds(svc.proc.pid) - cpu0
            tail = wd.GetStdXXXBuf(0, "", I8(0), 1)["tail"]
            sessions = os.path.join(t, "wd.log.sessions")
            size = sum(os.path.getsize(os.path.join(sessions, n)) for n in os.listdir(sessions))
        finally:
            svc.stop(timeout=40)
            svc.close()
        out = os.path.join(t, "cat.out")
        with open(out, "wb") as f:
            writer = subprocess.Popen(["timeout", str(seconds), "yes", "0123456789abcdef0123456789abcdef"],
                                      stdout=subprocess.PIPE)
            cat = subprocess.Popen(["cat"], stdin=writer.stdout, stdout=f)
            writer.stdout.close()
            _, _, ru = os.wait4(cat.pid, 0)
            cat.returncode = 0
            writer.wait()
        cat_cpu = ru.ru_utime + ru.ru_stime
        cat_bytes = os.path.getsize(out)
        sup_rate = tail / cpu if cpu > 0 else float("inf")
        cat_rate = cat_bytes / cat_cpu if cat_cpu > 0 else float("inf")
        print("output capture over %d s:" % seconds)
        print("  supervisor: %d bytes, %.3f CPU s, %.1f MB per CPU s; window checks %d, inconsistent %d; "
              "session file %d bytes (%s)" % (tail, cpu, sup_rate / 1e6, checks, bad, size,
                                              "= tail" if size == tail else "!= tail"))
        print("  cat:        %d bytes, %.3f CPU s, %.1f MB per CPU s" % (cat_bytes, cat_cpu, cat_rate / 1e6))
        print("  ratio supervisor / cat: %.2f (target: at least 0.5)" % (sup_rate / cat_rate))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--kills", type=int, default=50)
    ap.add_argument("--seconds", type=int, default=10)
    ap.add_argument("--only", choices=["respawn", "capture"])
    a = ap.parse_args()
    if a.only != "respawn":
        capture(a.seconds)
    if a.only != "capture":
        respawn(a.kills)


if __name__ == "__main__":
    main()
