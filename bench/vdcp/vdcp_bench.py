#!/usr/bin/env python3
"""Hand-run benchmark of the VDCP gateway's turnaround (Release build).

  VANTREL_BUILD_DIR=build-bench python3 bench/vdcp/vdcp_bench.py [--count 1000] [--items 2000]

The gateway runs on one pseudo-terminal with a stand-in library of --items
clips and a stand-in engine that sleeps 200 ms in every call; `cat`
(coreutils) echoes the same requests on a second raw pseudo-terminal. For
each request kind, the time from the last request byte written to the last
reply byte read: p50 and p99 of both, their ratio, and the time the bytes
would take on a 38,400-baud 8O1 line (11 bits a byte)."""
import argparse
import os
import select
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [os.path.join(HERE, "..", "..", "tests", "support"), os.path.join(HERE, "..", "..", "tests", "vdcp")]

from recording_stub import RecordingStub  # noqa: E402
from vantrel_test import I8, Daemon, binary  # noqa: E402
from vdcp_line import Line, hexbytes  # noqa: E402

BYTE_MS = 11 * 1000.0 / 38400

REQUESTS = [
    ("STOP", "02 02 10 00 F0"),
    ("PORT STATUS", "02 03 30 05 01 CA"),
    ("POSITION", "02 03 30 06 01 ??"),
    ("ACTIVE ID", "02 02 30 07 C9"),
    ("DEVICE TYPE", "02 02 30 08 C8"),
    ("ID SIZE", "02 0A 30 14 43 30 31 30 30 30 20 20 ??"),
    ("ID LIST/NEXT", None),
]
ID_LIST = hexbytes("02 02 30 11 BF")
NEXT = hexbytes("02 02 30 02 CE")


def pct(values, p):
    s = sorted(values)
    return s[min(len(s) - 1, int(len(s) * p / 100.0))]


def read_frame(fd, timeout=10.0):
    """One reply: a lone ACK, or a whole frame."""
    out = b""
    need = 1
    deadline = time.monotonic() + timeout
    while len(out) < need:
        if not select.select([fd], [], [], max(0.0, deadline - time.monotonic()))[0]:
            raise RuntimeError("no reply after %r" % out)
        out += os.read(fd, need - len(out))
        if out[:1] == b"\x02":
            need = out[1] + 3 if len(out) >= 2 else 2
    return out


def read_n(fd, n, timeout=10.0):
    out = b""
    deadline = time.monotonic() + timeout
    while len(out) < n:
        if not select.select([fd], [], [], max(0.0, deadline - time.monotonic()))[0]:
            raise RuntimeError("no echo")
        out += os.read(fd, n - len(out))
    return out


def turnaround(fd, request, reader):
    os.write(fd, request)
    t0 = time.perf_counter()
    reply = reader()
    return (time.perf_counter() - t0) * 1000.0, reply


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--count", type=int, default=1000)
    ap.add_argument("--items", type=int, default=2000)
    args = ap.parse_args()

    engine = RecordingStub().start()
    engine.sleep["*"] = 0.2
    engine.script("VantrelIO.GetStatus", {
        "result": 0, "status": 1, "name": "C00001", "cookie": "C00001", "loop": 0, "clip_length": 250,
        "clip_in": 0, "clip_dur": 250, "clip_pos": 100, "clip_start": 0, "clip_idx": 0, "playlist_gen": 1,
        "playlist_dur": 250, "playlist_pos": 100, "playlist_count": 1, "playlist_speed": 1.0, "rec_paused": 0,
        "tc_frames": 0, "tc_src": 0})
    lib = RecordingStub().start()
    lib.script("VantrelLib.LibListItems", {"result": args.items, "list": [
        {"name": "C%05d.mxf" % i, "duration": "10.000", "duration_v": "10.000"} for i in range(args.items)]})
    lib.script("VantrelLib.LibState", {"result": 0, "amend_idx": I8(1), "total_items": args.items,
                                       "free_space": I8(0), "total_space": I8(0), "amend_list": []})
    line = Line()
    gw = Daemon(binary("src/vdcp/VantrelVDCP"), ["--serial=%s" % line.path, "--lib=%s" % lib.endpoint,
                                                 "--io=%s" % engine.endpoint, "--root=media"],
                ready_line="serial_proc: entering idx=0", ready_timeout=60)
    gw.start()
    echo_line = Line()
    cat = subprocess.Popen(["cat"], stdin=echo_line.slave, stdout=echo_line.slave, stderr=subprocess.DEVNULL)
    try:
        line.ask("02 03 20 22 01 BD")
        time.sleep(0.5)  # the first status poll (200 ms) has come
        print("%-13s %9s %9s %9s %9s %7s %9s" % ("request", "gw p50", "gw p99", "cat p50", "cat p99", "p99 x",
                                                 "wire ms"))
        for name, hexreq in REQUESTS:
            gw_ms, echo_ms, wire = [], [], 0.0
            for i in range(args.count):
                if hexreq is None:
                    req = ID_LIST if i % 100 == 0 else NEXT
                else:
                    req = hexbytes(hexreq)
                ms, reply = turnaround(line.master, req, lambda: read_frame(line.master))
                gw_ms.append(ms)
                wire = max(wire, (len(req) + len(reply)) * BYTE_MS)
                ms, _ = turnaround(echo_line.master, req, lambda: read_n(echo_line.master, len(req)))
                echo_ms.append(ms)
            ratio = pct(gw_ms, 99) / pct(echo_ms, 99)
            print("%-13s %9.3f %9.3f %9.3f %9.3f %7.2f %9.2f" % (name, pct(gw_ms, 50), pct(gw_ms, 99),
                                                                 pct(echo_ms, 50), pct(echo_ms, 99), ratio, wire))
    finally:
        cat.kill()
        cat.wait()
        gw.stop()
        gw.close()
        line.close()
        echo_line.close()
        engine.stop()
        lib.stop()


if __name__ == "__main__":
    main()
