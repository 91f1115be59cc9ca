#!/usr/bin/env python3
"""Hand-run benchmark of VantrelBox1 over XML-RPC on loopback (Release build).

  VANTREL_BUILD_DIR=build-bench python3 bench/box/box_service_bench.py [--seconds 60] [--video-device null]

Starts the built VantrelLib and VantrelIO (output --video-device) and a box,
and prints each figure beside its peer in one run:
  1. GetState p50/p99 beside the engine's GetStatus (the same server
     shell), idle and with 64 clients polling (GetState and GetEvents2 on
     the box, GetStatus on the engine);
  2. LoadPlaylist of 10,000 events beside SnapshotLoad of the same file;
  3. Play lateness of 1 s events (when the bus sent VantrelIO.Play, from
     its log line, minus the event's start; a tap in front of the engine
     counts the Plays that got there), quiet and with the 64 clients
     polling while an AppendPlaylist of 10,000 events arrives every 5 s;
  4. CPU (/proc/<pid>/stat) of 16 buses of 10,000 one-hour events beside 16
     empty buses over --seconds."""
import argparse
import http.client
import multiprocessing
import os
import re
import sys
import tempfile
import threading
import time
import xmlrpc.client
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [os.path.join(HERE, "..", "..", "tests", "support"), os.path.join(HERE, "..", "..", "tests", "boxsvc")]

from box_rig import Box, IO, LIB, line, write_ply  # noqa: E402
from vantrel_test import stop_services, I8, Service, free_port, proxy, run, wait_for  # noqa: E402

CLIENTS = 64
EVENTS = 10000


def pct(values, p):
    s = sorted(values)
    return s[min(len(s) - 1, int(len(s) * p / 100.0))] if s else float("nan")


def row(title, ms, peer_title=None, peer=None):
    text = "%-40s n=%6d p50=%8.3f ms p99=%8.3f ms" % (title, len(ms), pct(ms, 50), pct(ms, 99))
    print(text)
    if peer is not None:
        print("%-40s n=%6d p50=%8.3f ms p99=%8.3f ms   ratio p50 %.2f p99 %.2f" %
              (peer_title, len(peer), pct(peer, 50), pct(peer, 99), pct(ms, 50) / pct(peer, 50),
               pct(ms, 99) / pct(peer, 99)))


def timed(call):
    t0 = time.perf_counter()
    call()
    return (time.perf_counter() - t0) * 1000.0


class Tap:
    """Forwards every call to the engine unchanged and notes when each
    VantrelIO.Play arrived (wall clock, ms)."""

    def __init__(self, engine_port):
        self.plays = []
        tap = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.0"

            def log_message(self, *a):
                pass

            def do_POST(self):
                body = self.rfile.read(int(self.headers["Content-Length"]))
                if b"<methodName>VantrelIO.Play</methodName>" in body:
                    tap.plays.append(time.time() * 1000.0)
                conn = http.client.HTTPConnection("127.0.0.1", engine_port, timeout=60)
                conn.request("POST", "/RPC2", body, {"Content-Type": "text/xml"})
                answer = conn.getresponse().read()
                conn.close()
                self.send_response(200)
                self.send_header("Content-Type", "text/xml")
                self.send_header("Content-Length", str(len(answer)))
                self.end_headers()
                self.wfile.write(answer)

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def poller(port, kind, bus, seconds, count, out):
    """One load process: `count` threads polling for `seconds`; each puts
    its number of calls and the latencies of its GetState (box) or
    GetStatus (engine) calls."""
    def one():
        n, ms = 0, []
        with proxy(port, 120) as rpc:
            end = time.monotonic() + seconds
            while time.monotonic() < end:
                if kind == "engine":
                    ms.append(timed(rpc.VantrelIO.GetStatus))
                elif kind == "events":
                    rpc.VantrelBox.GetEvents2(bus, [[I8(i)] for i in range(100)])
                else:
                    ms.append(timed(lambda: rpc.VantrelBox.GetState(bus)))
                n += 1
        out.put((n, ms))

    threads = [threading.Thread(target=one) for _ in range(count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()


def load(port, kind, bus, seconds):
    """64 clients in 4 processes; returns the processes and their queue.
    On the box two processes poll GetState and two GetEvents2 of 100
    events, so the clients that time GetState never wait for their own
    process decoding long replies."""
    q = multiprocessing.Queue()
    kinds = [kind] * 4 if kind == "engine" else ["box", "box", "events", "events"]
    procs = [multiprocessing.Process(target=poller, args=(port, k, bus, seconds, CLIENTS // 4, q)) for k in kinds]
    for p in procs:
        p.start()
    return procs, q


def finish(procs, q):
    """The calls made and the latencies measured by the 64 clients."""
    got = [q.get() for _ in range(CLIENTS)]
    for p in procs:
        p.join()
    return sum(n for n, _ in got), [v for _, ms in got for v in ms]


PLAY_LINE = re.compile(r"\[(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)\.(\d{3})\] _send_play: PLAY event idx=\d+ at "
                       r"\[(\d\d):(\d\d):(\d\d):(\d\d)\]")


def play_lines(log):
    """(when the line was written, the event's start), both in ms since the
    epoch, for every PLAY line of the log."""
    out = []
    for m in PLAY_LINE.finditer(log):
        written = time.mktime(time.strptime(m.group(1), "%Y-%m-%d %H:%M:%S")) * 1000 + int(m.group(2))
        day = time.localtime(written / 1000)
        h, mi, sec, fr = (int(m.group(i)) for i in range(3, 7))
        start = time.mktime((day.tm_year, day.tm_mon, day.tm_mday, h, mi, sec, 0, 0, -1)) * 1000 + fr * 40
        out.append((written, start))
    return out


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--seconds", type=int, default=60)
    ap.add_argument("--video-device", default="null")
    ap.add_argument("--samples", type=int, default=2000)
    ap.add_argument("--only", default="1234", help="the parts to run, such as 13")
    ap.add_argument("--keep", action="store_true", help="keep the work directory (logs)")
    a = ap.parse_args()
    t = tempfile.mkdtemp(prefix="vantrel-boxbench-")
    for d in ("data", "meta", "lib", "io", "box", "cpu0", "cpu1") + tuple("d%d" % i for i in range(4)):
        os.makedirs(os.path.join(t, d))
    rc, _, err = run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=d=2:s=320x240:r=25",
                      os.path.join(t, "data", "clip1.mxf")], timeout=60)
    assert rc == 0, err
    lib_port, io_port = free_port(), free_port()
    io = Service(IO, ["--video-device=%s" % a.video_device, "--settings=%s/io/settings.txt" % t,
                      "--lib=127.0.0.1:%d" % lib_port], tmpdir=os.path.join(t, "io"), ready_timeout=60)
    lib = Service(LIB, ["--lib-root=%s/data" % t, "--lib-meta=%s/meta" % t, "--lib-ext=mxf",
                        "--ffprobe=/usr/bin/ffprobe", "--ffmpeg=/usr/bin/ffmpeg", "--bypass-io=127.0.0.1:%d" % io_port,
                        "--bypass-transfer=", "--bypass-transcoder="], tmpdir=os.path.join(t, "lib"), ready_timeout=60)
    services = [io.start(io_port), lib.start(lib_port)]
    tap = Tap(io_port)
    try:
        with proxy(lib_port) as p:
            assert wait_for(lambda: p.VantrelLib.LibState(0).get("total_items") == 1, 60, step=0.2)
        write_ply(os.path.join(t, "d0", "current.ply"), [line("poll event %05d" % i, media="clip1") for i in range(1000)])
        big = [line("big event %05d" % i, media="clip1", dur="00:00:01:00") for i in range(EVENTS)]
        write_ply(os.path.join(t, "d1", "big.ply"), big)
        write_ply(os.path.join(t, "d3", "big.ply"), big)
        buses = ["--add-bus", "--path=%s/d0" % t, "--current=current.ply", "--lib=127.0.0.1:%d" % lib_port,
                 "--add-bus", "--path=%s/d1" % t, "--lib=127.0.0.1:%d" % lib_port,
                 "--add-bus", "--path=%s/d2" % t, "--lib=127.0.0.1:%d" % lib_port,
                 "--add-bus", "--path=%s/d3" % t, "--lib=127.0.0.1:%d" % lib_port, "--io=127.0.0.1:%d" % tap.port]
        box = Box(buses, tmpdir=os.path.join(t, "box"))
        services.append(box.start())
        b, e = box.rpc(120).VantrelBox, proxy(io_port, 120).VantrelIO

        # 1. GetState beside GetStatus.
        if "1" in a.only:
            part1(a, b, e, box, io_port)
        if "2" in a.only:
            part2(b)
        if "3" in a.only:
            part3(t, b, box, tap)
        if "4" in a.only:
            part4(a, t, lib_port)
    finally:
        tap.close()
        stop_services(services, (t, a.keep))


def part1(a, b, e, box, io_port):
        print("== 1. GetState beside the engine's GetStatus")
        bs, es = [], []
        for _ in range(a.samples):
            bs.append(timed(lambda: b.GetState(0)))
            es.append(timed(lambda: e.GetStatus()))
        row("idle: box GetState (1000 events)", bs, "idle: engine GetStatus", es)
        # The 64 clients measure their own calls: a 65th would wait for a
        # connection of the server's 64.
        loaded = {}
        for kind in ("box", "engine"):
            procs, q = load(box.port if kind == "box" else io_port, kind, 0, 15)
            loaded[kind] = finish(procs, q)
        row("64 clients: box GetState", loaded["box"][1], "64 clients: engine GetStatus", loaded["engine"][1])
        print("  (calls in 15 s: box %d, GetState and GetEvents2 of 100 events; engine %d)" %
              (loaded["box"][0], loaded["engine"][0]))



def part2(b):
        print("== 2. LoadPlaylist of %d events beside SnapshotLoad" % EVENTS)
        loads, snaps = [], []
        # One round untimed: the first read of the file and the first large
        # allocations of the process would count for whichever goes first.
        b.LoadPlaylist(1, "big")
        b.ClosePlaylist(1)
        b.SnapshotLoad(1, "big")
        b.SnapshotDestroy(1, 0)
        for _ in range(7):
            loads.append(timed(lambda: b.LoadPlaylist(1, "big")))
            b.ClosePlaylist(1)
            snaps.append(timed(lambda: b.SnapshotLoad(1, "big")))
            b.SnapshotDestroy(1, 0)
        row("LoadPlaylist", loads, "SnapshotLoad", snaps)



def part3(t, b, box, tap):
        print("== 3. Play lateness of 1 s events (when the bus sent Play - the event's start)")
        for loaded in (False, True):
            b.ClosePlaylist(3)
            del tap.plays[:]
            first = time.time() + 5
            lt = time.localtime(first)
            start = "%02d:%02d:%02d:%02d" % (lt.tm_hour, lt.tm_min, lt.tm_sec, int((first % 1) * 25))
            n = 20
            # One second of the clip each: the marks say so (without them an
            # event lasts as long as its library item).
            write_ply(os.path.join(t, "d3", "run.ply"),
                      [line("play %d" % i, media="clip1", dur="00:00:01:00", marks=("00:00:00:00", "00:00:00:24"),
                            start=start if i == 0 else "00:00:00:00") for i in range(n)])
            mark = len(box.log_text())
            b.LoadPlaylist(3, "run")
            procs = None
            if loaded:
                procs, q = load(box.port, "box", 3, n + 6)
            b.Run(3, 1)
            stop_append = time.time() + n + 4
            next_append = time.time() + 1
            while time.time() < stop_append:
                if loaded and time.time() >= next_append:
                    b.AppendPlaylist(3, "big")
                    next_append += 5
                time.sleep(0.05)
            if procs:
                finish(procs, q)
            title = "loaded" if loaded else "quiet"
            # When the scheduler sent each Play (its log line), and when the
            # engine got it (behind the event's cue, which waits for the
            # library's template build).
            sent = [ms - st for ms, st in play_lines(box.log_text()[mark:])][:n]
            print("%-40s n=%6d p50=%8.1f ms p99=%8.1f ms min=%8.1f ms max=%8.1f ms" %
                  ("%s, Play sent by the bus" % title, len(sent), pct(sent, 50), pct(sent, 99), min(sent), max(sent)))
            # The engine gets a Play once the event's cue is done; with cues
            # slower than the events, Plays arrive late or are overtaken.
            print("  %d Plays reached the engine" % len(tap.plays))
            b.Run(3, 0)
        print("  (bus-lock holds are internal to the process: see vantrel_box_bench)")



def part4(a, t, lib_port):
        print("== 4. CPU over %d s: 16 buses of %d one-hour events beside 16 empty buses" % (a.seconds, EVENTS))
        hour = [line("hour event %05d" % i, media="clip1", dur="01:00:00:00") for i in range(EVENTS)]
        results = {}
        for name, events in (("empty", False), ("full", True)):
            args = []
            for i in range(16):
                d = os.path.join(t, "cpu%d" % int(events), "b%d" % i)
                os.makedirs(d)
                if events:
                    write_ply(os.path.join(d, "current.ply"), hour)
                args += ["--add-bus", "--path=%s" % d, "--current=current.ply", "--lib=127.0.0.1:%d" % lib_port]
            svc = Box(args, tmpdir=os.path.join(t, "cpu%d" % int(events)))
            svc.start()
            time.sleep(5)  # loading and the first presence answers
            c0, w0 = cpu_seconds(svc.proc.pid), time.monotonic()
            time.sleep(a.seconds)
            results[name] = (cpu_seconds(svc.proc.pid) - c0) / (time.monotonic() - w0)
            svc.stop(timeout=60)
            svc.close()
        print("16 empty buses: %.2f %% of a core; 16 x %d events: %.2f %% of a core; ratio %.2f" %
              (results["empty"] * 100, EVENTS, results["full"] * 100, results["full"] / max(results["empty"], 1e-9)))


if __name__ == "__main__":
    main()
