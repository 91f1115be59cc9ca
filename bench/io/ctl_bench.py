#!/usr/bin/env python3
"""Hand-run benchmark of the engine's control interface (Release build).

  VANTREL_BUILD_DIR=build-release python3 bench/io/ctl_bench.py [--seconds 60] [--clip clip.mxf]

Starts VantrelIO on the paced testdeck output at dv_pal with a stand-in
library, plays, and reports GetStatus latency (1000 sequential calls, then
8 clients at 10 Hz), the same while a clip insertion waits 2 s in the
library's LibBasenameItem (needs --clip), and the UDP trigger's time from the
datagram to the changed speed in GetStatus and to the first testdeck frame
that carries it."""
import argparse
import json
import os
import socket
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [os.path.join(HERE, "..", "..", "tests", "support"), os.path.join(HERE, "..", "..", "tests", "io")]

from test_ctl_libstub import LibStub  # noqa: E402
from vantrel_test import Service, binary, proxy  # noqa: E402


def pct(values, p):
    s = sorted(values)
    return s[min(len(s) - 1, int(len(s) * p / 100.0))]


def report(title, ms):
    print("%-44s n=%6d p50=%7.3f ms p99=%7.3f ms max=%8.3f ms" % (title, len(ms), pct(ms, 50), pct(ms, 99), max(ms)))


def timed_status(rpc):
    t0 = time.perf_counter()
    rpc.VantrelIO.GetStatus()
    return (time.perf_counter() - t0) * 1000.0


def clients_at_10hz(port, seconds, n=8):
    out, lock = [], threading.Lock()

    def one():
        with proxy(port, 30) as rpc:
            end = time.monotonic() + seconds
            nxt = time.monotonic()
            while time.monotonic() < end:
                v = timed_status(rpc)
                with lock:
                    out.append(v)
                nxt += 0.1
                time.sleep(max(0.0, nxt - time.monotonic()))

    threads = [threading.Thread(target=one) for _ in range(n)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--seconds", type=float, default=60.0)
    ap.add_argument("--clip", help="a media file for the insertion under a slow library")
    ap.add_argument("--triggers", type=int, default=200)
    args = ap.parse_args()
    tmp = tempfile.mkdtemp(prefix="vantrel-ctlbench-")
    frames = os.path.join(tmp, "frames.jsonl")
    with LibStub(tmp) as stub:
        if args.clip:
            stub.items["clip"] = os.path.abspath(args.clip)
        svc = Service(binary("src/io/VantrelIO"),
                      ["--video-device=testdeck:%s" % frames, "--external-register=%s" % binary("tests/io/libtestdeck.so"),
                       "--settings=%s" % os.path.join(tmp, "settings.txt"), "--lib=%s" % stub.endpoint],
                      tmpdir=tmp, ready_timeout=30)
        with svc, svc.rpc() as rpc:
            rpc.VantrelIO.SettingsSetValue("mode", "dv_pal")
            rpc.VantrelIO.CuePlay()
            rpc.VantrelIO.Play()
            report("GetStatus, 1000 sequential", [timed_status(rpc) for _ in range(1000)])
            report("GetStatus, 8 clients at 10 Hz", clients_at_10hz(svc.port, args.seconds))
            if args.clip:
                stub.sleep["LibBasenameItem"] = 2.0
                inserting = threading.Thread(target=lambda: proxy(svc.port, 60).VantrelIO.PlaylistAppend(
                    "clip", 0, 25, "", "", "b"))
                inserting.start()
                report("GetStatus, 8 clients, insertion waiting 2 s", clients_at_10hz(svc.port, 5.0))
                inserting.join()
                stub.sleep.clear()
            to_status, sent_at = [], []
            with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
                for i in range(args.triggers):
                    speed = 0.0 if i % 2 == 0 else 1.0
                    data = b"VantrelIO.Pause\0" if speed == 0.0 else b"VantrelIO.Play\0"
                    t0 = time.perf_counter()
                    sent_at.append((time.time() * 1e6, speed))
                    s.sendto(data, ("127.0.0.1", svc.port))
                    while rpc.VantrelIO.GetStatus()["playlist_speed"] != speed:
                        pass
                    to_status.append((time.perf_counter() - t0) * 1000.0)
                    time.sleep(0.2)
            report("UDP trigger to GetStatus", to_status)
        # Frames: the first frame after each datagram whose "_speed" is the new one.
        rows = []
        if os.path.exists(frames):
            with open(frames) as f:
                rows = [json.loads(line) for line in f if line.strip()]
        lags = []
        for wall, speed in sent_at:
            later = [r for r in rows if r["wall_us"] >= wall]
            for n, r in enumerate(later):
                if float(r.get("speed", -1)) == speed:
                    lags.append(n)
                    break
        if lags:
            print("UDP trigger to testdeck frame: p50=%d p99=%d max=%d frames" % (pct(lags, 50), pct(lags, 99), max(lags)))
        else:
            print("UDP trigger to testdeck frame: no frame record (%d rows)" % len(rows))


if __name__ == "__main__":
    main()
