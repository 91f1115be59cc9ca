#!/usr/bin/env python3
"""Hand-run benchmark of VantrelLib's search, variable, subclip, cue and
thumbnail methods (build VantrelLib in Release):

    vantrellib_items_bench.py <path to VantrelLib> [work dir] [--clients-seconds N]

1. LibSearchItem at 10,000 items over XML-RPC: the first call (it sorts)
   and the next page; the first call at 100,000 items against 10,000
   (n log n, not n^2). The same for LibSearchItemDurRange, every item of
   one duration.
2. 16 keep-alive clients on the 10k library for N seconds (default 20):
   LibVarItem, LibListSubclips, LibRegisterCue(item, 1) and cached
   LibThumbItem, while one more client keeps asking for new thumbnails
   (encodes); requests per second, errors, cached-thumbnail p99."""
import multiprocessing
import os
import shutil
import subprocess
import sys
import threading
import time

from vantrellib_bench import FFMPEG, free_port, make_work_clip, proxy, seed_tree, wait_items


def start(program, base):
    port = free_port()
    # Meta is seeded: nothing is probed, but thumbnails really encode.
    args = [program, "--port=%d" % port, "--lib-root=%s/data" % base, "--lib-meta=%s/meta" % base,
            "--lib-ext=mxf", "--ffprobe=/bin/false", "--ffmpeg=%s" % FFMPEG, "--bypass-io=",
            "--bypass-transfer=", "--bypass-transcoder=", "--log-file-name=%s/lib.log" % base]
    proc = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return proc, port


def timed(fn):
    t0 = time.monotonic()
    r = fn()
    return time.monotonic() - t0, r


def search_times(port):
    lib = proxy(port).VantrelLib
    first, r = timed(lambda: lib.LibSearchItem(-1, "", "c00"))
    nxt, _ = timed(lambda: lib.LibSearchItem(r["result"], r["item"], "c00"))
    dfirst, d = timed(lambda: lib.LibSearchItemDurRange(-1, "", 0.5, 1.5))
    dnext, _ = timed(lambda: lib.LibSearchItemDurRange(d["result"], d["item"], 0.5, 1.5))
    return first, nxt, dfirst, dnext


def client_loop(args):
    port, seconds, worker, cached = args
    lib = proxy(port).VantrelLib
    counts, errors, thumb_lat = {}, 0, []
    end = time.monotonic() + seconds
    i = worker
    while time.monotonic() < end:
        i += 16
        item = "/big/c%06d.mxf" % (i % 10000)
        k = (i // 16) % 4
        try:
            if k == 0:
                method, ok = "LibVarItem", lib.LibVarItem(item, "k")["result"] == 0
            elif k == 1:
                method, ok = "LibListSubclips", lib.LibListSubclips(item)["result"] >= 0
            elif k == 2:
                method, ok = "LibRegisterCue", lib.LibRegisterCue(item, 1)["result"] == 0
            else:
                method = "LibThumbItem(cached)"
                t, r = timed(lambda: lib.LibThumbItem(cached[i % len(cached)], "c", 160, 160))
                thumb_lat.append(t)
                ok = r["result"] == 0
        except Exception:  # noqa: BLE001 - a transport failure is an error like any other
            method, ok = "transport", False
        counts[method] = counts.get(method, 0) + 1
        errors += 0 if ok else 1
    return counts, errors, thumb_lat


def main():
    program = os.path.abspath(sys.argv[1])
    work = sys.argv[2] if len(sys.argv) > 2 and not sys.argv[2].startswith("--") else "/tmp/vantrellib-items-bench"
    seconds = 20
    if "--clients-seconds" in sys.argv:
        seconds = int(sys.argv[sys.argv.index("--clients-seconds") + 1])
    clip = make_work_clip(work)

    # The thumbnails are made from each item's thumb.png, as the creator leaves it.
    thumb = os.path.join(work, "thumb.png")
    subprocess.run([FFMPEG, "-v", "error", "-i", clip, "-frames:v", "1", thumb], check=True)

    runs = {}
    for label, layout in (("10k", {"big": 10000}),
                          ("100k", dict({"big": 10000}, **{"other%02d" % d: 1000 for d in range(90)}))):
        base = os.path.join(work, label)
        seed_tree(base, layout, clip)
        for i in range(layout["big"]):
            os.link(thumb, os.path.join(base, "meta", "big", "c%06d.mxf" % i, "thumb.png"))
        proc, port = start(program, base)
        if not wait_items(port, sum(layout.values())):
            print("scan of %s did not finish" % label)
        runs[label] = (proc, port, search_times(port))

    f10, n10, d10, dn10 = runs["10k"][2]
    f100, _, d100, _ = runs["100k"][2]
    print("LibSearchItem 10k: first %.1f ms (<= 100), next page %.1f ms (<= 20); 100k first %.1f ms, ratio %.1f (<= 15)"
          % (f10 * 1e3, n10 * 1e3, f100 * 1e3, f100 / f10))
    print("LibSearchItemDurRange 10k: first %.1f ms, next page %.1f ms; 100k first %.1f ms, ratio %.1f"
          % (d10 * 1e3, dn10 * 1e3, d100 * 1e3, d100 / d10))
    runs["100k"][0].terminate()
    runs["100k"][0].wait(30)

    proc, port, _ = runs["10k"]
    lib = proxy(port).VantrelLib
    cached = ["/big/c%06d.mxf" % i for i in range(0, 10000, 100)]
    for item in cached:
        lib.LibThumbItem(item, "c", 160, 160)
        lib.LibRegisterVar(item, "k", "v")
    for i in range(10000):
        if i % 100:
            lib.LibRegisterVar("/big/c%06d.mxf" % i, "k", "v")
    stop = threading.Event()
    encodes = [0]

    def encoder():
        p = proxy(port).VantrelLib
        i = 1
        while not stop.is_set():
            p.LibThumbItem("/big/c%06d.mxf" % i, "c", 161, 161)
            encodes[0] += 1
            i += 1

    enc = threading.Thread(target=encoder)
    enc.start()
    with multiprocessing.Pool(16) as pool:
        out = pool.map(client_loop, [(port, seconds, w, cached) for w in range(16)])
    stop.set()
    enc.join(60)
    total, errors, lat = {}, 0, []
    for counts, e, l in out:
        errors += e
        lat += l
        for k, v in counts.items():
            total[k] = total.get(k, 0) + v
    lat.sort()
    print("16 clients, %d s, 10k items, %d thumbnail encodes meanwhile: errors %d" % (seconds, encodes[0], errors))
    for k, v in sorted(total.items()):
        print("  %-22s %8.0f req/s" % (k, v / seconds))
    if lat:
        print("  cached LibThumbItem p50 %.1f ms, p99 %.1f ms (target p99 <= 20 ms)"
              % (lat[len(lat) // 2] * 1e3, lat[len(lat) * 99 // 100] * 1e3))
    proc.terminate()
    proc.wait(30)
    shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
