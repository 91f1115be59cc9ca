#!/usr/bin/env python3
"""Run by hand, as root, on a Release build (`scripts/setup.sh --bench`):

    VANTREL_BUILD_DIR=build-bench python3 bench/filetransfer/smb_bench.py [MiB] [--normal-priority]

(MiB, 2048 by default, is the size of the one-job files; the four parallel
jobs take half of it each.)

VantrelFileTransfer's SMB engine beside smbclient on a private smbd that
owns 127.0.0.1:445 in a network namespace of the bench's own (it re-runs
itself under `unshare -n`), every file on tmpfs:
- a 2 GiB fetch and send of one job against `smbclient -c 'get ...'` /
  `'put ...'` of the same file at the service's own priority (nice 19,
  idle I/O), median of 3, wall time of each (a job from RequestAdd until
  RequestGet reads state 2);
- four parallel jobs of 1 GiB each beside four smbclients at once (they
  share the engine's one library lock by design);
- the relay: 1000 `VantrelLib.LibState(3)` calls through the service
  against 1000 straight to the library, p50 and p99 of each.
"""
import http.client
import os
import shutil
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time
import xmlrpc.client

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "support"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "filetransfer"))
sys.path.insert(0, HERE)

from test_transfer_pool import SCHEMA  # noqa: E402
from test_transfer_smb import PW, Samba  # noqa: E402
from transfer_bench import make_wav  # noqa: E402
from vantrel_test import Service, binary, proxy, wait_for  # noqa: E402

GIB = 1 << 30
NORMAL = False
SMBCLIENT = "/usr/bin/smbclient"


def make_file(path, size):
    with open(path, "wb") as f:
        chunk = os.urandom(1 << 20)
        for _ in range(size >> 20):
            f.write(chunk)


# The service lowers itself to nice 19 and the idle I/O class; smbclient
# runs at that priority too, or a loaded machine would measure the
# priorities instead of the copies. With --normal-priority both run at
# nice 0 and best-effort I/O instead (the service's threads are reniced
# after its start): on a machine that others load heavily, nice 19 gets
# so little of it that the figures say more about the others.
SAME_PRIORITY = ["nice", "-n", "19", "ionice", "-c", "3"]


def normal_priority(pid):
    """Every thread of pid back to nice 0 and best-effort I/O; threads made
    later inherit it from the pool's."""
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            os.setpriority(os.PRIO_PROCESS, int(tid), 0)
        except ProcessLookupError:
            continue  # a connection's thread that ended meanwhile
        subprocess.run(["ionice", "-c", "2", "-n", "4", "-p", tid], stderr=subprocess.DEVNULL)


def smbclient_argv(smb, command):
    return SAME_PRIORITY + [SMBCLIENT, "//127.0.0.1/media", "-U", "TESTDOM\\%s%%%s" % (smb.user, PW), "-c", command]


def smbclient(smb, command):
    t0 = time.monotonic()
    subprocess.run(smbclient_argv(smb, command), check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                   timeout=600)
    return time.monotonic() - t0


def log_stamp(text, what):
    """Seconds of the day of the first log line holding what."""
    line = next(l for l in text.splitlines() if what in l)
    h, m, sec = line[line.index("[") + 12:line.index("]")].split(":")
    return int(h) * 3600 + int(m) * 60 + float(sec)


def job_seconds(p, svc, spans, *request):
    """Wall seconds of one request, from RequestAdd until it reads done;
    the engine's own span (its STARTING to DONE lines) goes to spans."""
    t0 = time.monotonic()
    rid = p.VantrelFileTransfer.RequestAdd(*request)["result"]
    item = wait_for(lambda: (lambda i: i if i["state"] in (2, 3, 4) else None)(
        p.VantrelFileTransfer.RequestGet(rid)["item"]), 600, 0.02)
    seconds = time.monotonic() - t0
    assert item and item["state"] == 2, item
    log = svc.log_text()
    tag = "transfer_smbclient[%d]: " % rid
    spans.append(log_stamp(log, tag + "DONE") - log_stamp(log, tag + "STARTING"))
    return seconds


def latencies(port, body, count):
    """Seconds of each of count calls over one kept-alive connection."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    out = []
    for _ in range(count):
        t0 = time.perf_counter()
        conn.request("POST", "/RPC2", body, {"Content-Type": "text/xml"})
        reply = conn.getresponse().read()
        out.append(time.perf_counter() - t0)
        assert b"<fault>" not in reply, reply
    conn.close()
    return out


def pct(values, p):
    v = sorted(values)
    return v[min(len(v) - 1, int(round(p / 100.0 * (len(v) - 1))))]


def run(shm, size):
    tempfile.tempdir = shm  # Samba's share and state on tmpfs too
    smb = Samba()
    lib = svc = None
    try:
        share_in = os.path.join(smb.share, "in")
        make_file(os.path.join(share_in, "big.bin"), size)
        smb.chown(smb.share)
        data = os.path.join(shm, "data")
        for d in ("data/in", "data/out", "meta", "tmpls", "client"):
            os.makedirs(os.path.join(shm, d))
        make_wav(os.path.join(data, "out", "up.wav"), size)
        lib = Service(binary("src/lib/VantrelLib"), [
            "--lib-root=%s" % data, "--lib-meta=%s/meta" % shm, "--lib-ext=wav", "--ffprobe=/usr/bin/ffprobe",
            "--ffmpeg=/usr/bin/ffmpeg", "--templates=%s/tmpls" % shm, "--bypass-io=", "--bypass-transfer=",
            "--bypass-transcoder="], tmpdir=shm, ready_timeout=30).start()
        with proxy(lib.port) as p:
            assert wait_for(lambda: p.VantrelLib.LibState()["total_items"] == 1, 300), "library did not register up.wav"
        db_path = os.path.join(shm, "t.db")
        with sqlite3.connect(db_path, isolation_level=None) as db:
            db.executescript(SCHEMA)
            db.execute("INSERT INTO targets VALUES ('smb1', 'SMB', '', '127.0.0.1', '', '/media/in', ?, ?)",
                       ("TESTDOM\\" + smb.user, PW))
        svc = Service(binary("src/filetransfer/VantrelFileTransfer"), [
            "--db=%s" % db_path, "--lib=127.0.0.1:%d" % lib.port, "--lim=4"], tmpdir=shm, ready_timeout=30)
        svc.log_path = os.path.join(shm, "transfer.log")  # the library's is service.log
        svc.start()
        if NORMAL:
            normal_priority(svc.proc.pid)
        local = os.path.join(shm, "client")

        with proxy(svc.port, timeout=600) as p:
            fetch_svc, fetch_sc, send_svc, send_sc, fetch_span, send_span = [], [], [], [], [], []
            for i in range(3):
                fetch_svc.append(job_seconds(p, svc, fetch_span, "smb1", 1, 0, "/in/f%d.bin" % i, "big.bin"))
                os.unlink(os.path.join(data, "in", "f%d.bin" % i))
                fetch_sc.append(smbclient(smb, "get in/big.bin %s/big.bin" % local))
                os.unlink(os.path.join(local, "big.bin"))
                send_svc.append(job_seconds(p, svc, send_span, "smb1", 0, 0, "/out/up.wav", "up%d.wav" % i))
                send_sc.append(smbclient(smb, "put %s in/upc%d.wav" % (os.path.join(data, "out", "up.wav"), i)))
                for name in ("up%d.wav" % i, "upc%d.wav" % i):
                    os.unlink(os.path.join(share_in, name))
            runs = lambda v: " ".join("%.2f" % x for x in v)  # noqa: E731
            print("fetch runs: service %s (engine spans %s), smbclient %s"
                  % (runs(fetch_svc), runs(fetch_span), runs(fetch_sc)))
            print("send runs: service %s (engine spans %s), smbclient %s"
                  % (runs(send_svc), runs(send_span), runs(send_sc)))
            f_s, f_c = statistics.median(fetch_svc), statistics.median(fetch_sc)
            s_s, s_c = statistics.median(send_svc), statistics.median(send_sc)
            mib = size >> 20
            print("%d MiB SMB fetch: service %.2f s, smbclient get %.2f s, ratio (smbclient time / service time) %.2f"
                  % (mib, f_s, f_c, f_c / f_s))
            print("%d MiB SMB send: service %.2f s, smbclient put %.2f s, ratio %.2f" % (mib, s_s, s_c, s_c / s_s))

            # Four at once, half the size each, with the big files gone (tmpfs is memory).
            os.unlink(os.path.join(share_in, "big.bin"))
            make_file(os.path.join(share_in, "p.bin"), size // 2)
            for i in range(4):
                os.link(os.path.join(share_in, "p.bin"), os.path.join(share_in, "p%d.bin" % i))
            smb.chown(smb.share)
            t0 = time.monotonic()
            ids = [p.VantrelFileTransfer.RequestAdd("smb1", 1, 0, "/in/p%d.bin" % i, "p%d.bin" % i)["result"]
                   for i in range(4)]
            for rid in ids:
                item = wait_for(lambda: (lambda it: it if it["state"] in (2, 3, 4) else None)(
                    p.VantrelFileTransfer.RequestGet(rid)["item"]), 600, 0.02)
                assert item and item["state"] == 2, item
            par_svc = time.monotonic() - t0
            for i in range(4):
                os.unlink(os.path.join(data, "in", "p%d.bin" % i))
            t0 = time.monotonic()
            procs = [subprocess.Popen(smbclient_argv(smb, "get in/p%d.bin %s/p%d.bin" % (i, local, i)),
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL) for i in range(4)]
            for c in procs:
                assert c.wait(600) == 0
            par_sc = time.monotonic() - t0
            print("4 parallel %d MiB fetches: service %.2f s, 4 smbclients %.2f s, ratio %.2f"
                  % (size >> 21, par_svc, par_sc, par_sc / par_svc))
            for f in os.listdir(local):
                os.unlink(os.path.join(local, f))

        # The relay, each way warmed up first.
        body = xmlrpc.client.dumps((3,), "VantrelLib.LibState").encode()
        latencies(lib.port, body, 50)
        latencies(svc.port, body, 50)
        direct = latencies(lib.port, body, 1000)
        relayed = latencies(svc.port, body, 1000)
        d50, d99, r50, r99 = pct(direct, 50), pct(direct, 99), pct(relayed, 50), pct(relayed, 99)
        print("LibState(3), 1000 calls: direct p50 %.3f ms p99 %.3f ms; through the service p50 %.3f ms p99 %.3f "
              "ms; ratios p50 %.2f, p99 %.2f" % (d50 * 1e3, d99 * 1e3, r50 * 1e3, r99 * 1e3, r50 / d50, r99 / d99))
    finally:
        for s in (svc, lib):
            if s:
                s.stop(timeout=30)
                s.close()
        smb.close()


def main():
    global SAME_PRIORITY, NORMAL
    NORMAL = "--normal-priority" in sys.argv
    if NORMAL:
        SAME_PRIORITY = []
    if os.geteuid() != 0:
        sys.exit("smb_bench: run as root (smbd, useradd, a network namespace)")
    if not os.environ.get("VANTREL_IN_NETNS"):
        # smbd must own 127.0.0.1:445: a private loopback of our own.
        os.execvp("unshare", ["unshare", "-n", "env", "VANTREL_IN_NETNS=1", "bash", "-c",
                              'ip link set lo up && exec "$@"', "_", sys.executable] + sys.argv)
    print("load average %.2f %.2f %.2f on %d cores; %s priority" % (os.getloadavg() + (
        os.cpu_count(), "normal" if NORMAL else "the service's own")), flush=True)
    shm = tempfile.mkdtemp(prefix="smb-bench-", dir="/dev/shm")
    os.chmod(shm, 0o755)
    try:
        sizes = [a for a in sys.argv[1:] if not a.startswith("--")]
        run(shm, (int(sizes[0]) if sizes else 2048) << 20)
    finally:
        shutil.rmtree(shm, ignore_errors=True)


if __name__ == "__main__":
    main()
