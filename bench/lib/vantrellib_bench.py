#!/usr/bin/env python3
"""Hand-run benchmark of the VantrelLib program (build it in Release):

    vantrellib_bench.py <path to VantrelLib> [work dir] [--clients-seconds N]

1. Restart over probed items: 10,000 and 100,000 hard links of one clip
   with pre-seeded meta (marker, desc.txt); time from exec until LibState
   reports every item, against find(1) over data and meta (warm); the
   resident memory per item (100k against 10k).
2. LibListItems over HTTP: a whole 10,000-item directory, 1,000 against
   10,000 items, and one page (offset 9,900, limit 100) with and without
   90,000 more items elsewhere.
3. 16 keep-alive clients for N seconds (default 20) on the 100k library:
   LibBasenameItem, LibMetaItem, LibState(16) and paged LibListItems;
   requests per second per method and errors."""
import http.client
import multiprocessing
import os
import shutil
import socket
import subprocess
import sys
import time
import xmlrpc.client

FFMPEG = "/usr/bin/ffmpeg"
FFPROBE = "/usr/bin/ffprobe"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def proxy(port):
    return xmlrpc.client.ServerProxy("http://127.0.0.1:%d/RPC2" % port)


def seed_tree(base, layout, clip):
    """layout: {dir: count}. Hard links of one clip per directory (a file
    system caps the links of one inode), each with its meta."""
    data, meta = os.path.join(base, "data"), os.path.join(base, "meta")
    with open(os.path.join(os.path.dirname(clip), "desc.txt"), "rb") as f:
        desc = f.read()
    for d, count in layout.items():
        os.makedirs(os.path.join(data, d), exist_ok=True)
        source = os.path.join(base, "source-%s.mxf" % d)
        shutil.copy(clip, source)
        st = os.stat(source)
        marker = "ino-%d.size-%d.mtime-%d" % (st.st_ino, st.st_size, int(st.st_mtime))
        for i in range(count):
            name = "c%06d.mxf" % i
            os.link(source, os.path.join(data, d, name))
            m = os.path.join(meta, d, name)
            os.makedirs(m)
            open(os.path.join(m, marker), "w").close()
            with open(os.path.join(m, "desc.txt"), "wb") as f:
                f.write(desc)


def make_work_clip(work):
    """A fresh work directory with the one clip every item links to, and its
    flat probe beside it (desc.txt) for the seeded meta."""
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    clip = os.path.join(work, "clip.mxf")
    subprocess.run([FFMPEG, "-v", "error", "-f", "lavfi", "-i", "testsrc=size=320x240:rate=25:duration=1", clip],
                   check=True)
    with open(os.path.join(work, "desc.txt"), "wb") as f:
        subprocess.run([FFPROBE, "-show_format", "-show_streams", "-of", "flat", clip], stdout=f,
                       stderr=subprocess.DEVNULL, check=True)
    return clip


def find_time(base):
    cmd = ["find", os.path.join(base, "data"), os.path.join(base, "meta"), "-printf", "%i %s %T@ %p\n"]
    subprocess.run(cmd, stdout=subprocess.DEVNULL, check=True)
    best = 1e9
    for _ in range(3):
        t0 = time.monotonic()
        subprocess.run(cmd, stdout=subprocess.DEVNULL, check=True)
        best = min(best, time.monotonic() - t0)
    return best


def start(program, base):
    port = free_port()
    args = [program, "--port=%d" % port, "--lib-root=%s/data" % base, "--lib-meta=%s/meta" % base,
            "--lib-ext=mxf", "--ffprobe=/bin/false", "--ffmpeg=/bin/false", "--bypass-io=",
            "--bypass-transfer=", "--bypass-transcoder=", "--log-file-name=%s/lib.log" % base]
    t0 = time.monotonic()
    proc = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return proc, port, t0


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def wait_items(port, n, timeout=600):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        try:
            if proxy(port).VantrelLib.LibState(0)["total_items"] >= n:
                return True
        except OSError:
            pass
        time.sleep(0.01)
    return False


def raw_call(port, method, *params):
    """One call over raw HTTP: the reply bytes, unparsed (the server's and
    the wire's time, not the client's XML parser)."""
    body = xmlrpc.client.dumps(params, method).encode()
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
    conn.request("POST", "/RPC2", body, {"Content-Type": "text/xml"})
    data = conn.getresponse().read()
    conn.close()
    return data


def best_of(fn, runs=3):
    best = 1e9
    for _ in range(runs):
        t0 = time.monotonic()
        fn()
        best = min(best, time.monotonic() - t0)
    return best


def client_loop(args):
    port, seconds, worker = args
    p = proxy(port)
    counts, errors = {}, 0
    end = time.monotonic() + seconds
    i = worker
    while time.monotonic() < end:
        i += 16
        name = "c%06d" % (i % 10000)
        try:
            k = i % 4
            if k == 0:
                ok = p.VantrelLib.LibBasenameItem("big/" + name)["object"] == "/big/%s.mxf" % name
                method = "LibBasenameItem"
            elif k == 1:
                ok = p.VantrelLib.LibMetaItem("/big/%s.mxf" % name)["result"] == 0
                method = "LibMetaItem"
            elif k == 2:
                ok = p.VantrelLib.LibState(16)["result"] == 0
                method = "LibState"
            else:
                ok = p.VantrelLib.LibListItems("big", i % 9900, 100)["result"] == 100
                method = "LibListItems(page)"
        except Exception:  # noqa: BLE001 - a transport failure is an error like any other
            ok, method = False, "transport"
        counts[method] = counts.get(method, 0) + 1
        errors += 0 if ok else 1
    return counts, errors


def main():
    program = os.path.abspath(sys.argv[1])
    work = sys.argv[2] if len(sys.argv) > 2 and not sys.argv[2].startswith("--") else "/tmp/vantrellib-bench"
    seconds = 20
    if "--clients-seconds" in sys.argv:
        seconds = int(sys.argv[sys.argv.index("--clients-seconds") + 1])
    clip = make_work_clip(work)

    results = {}
    for label, layout in (("10k", {"big": 10000}),
                          ("100k", dict({"big": 10000}, **{"other%02d" % d: 1000 for d in range(90)}))):
        base = os.path.join(work, label)
        seed_tree(base, dict(layout, small=1000), clip)
        n = sum(layout.values()) + 1000
        ft = find_time(base)
        scans = []
        for run in range(3):
            proc, port, t0 = start(program, base)
            if not wait_items(port, n):
                print("scan of %s did not finish" % label)
            scans.append(time.monotonic() - t0)
            if run < 2:
                proc.terminate()
                proc.wait(30)
        scan = min(scans)
        rss = rss_kib(proc.pid)
        lib = proxy(port).VantrelLib
        whole = best_of(lambda: raw_call(port, "VantrelLib.LibListItems", "big"))
        small = best_of(lambda: raw_call(port, "VantrelLib.LibListItems", "small"))
        page = best_of(lambda: raw_call(port, "VantrelLib.LibListItems", "big", 9900, 100), 10)
        assert len(xmlrpc.client.loads(raw_call(port, "VantrelLib.LibListItems", "big"))[0][0]["list"]) == 10000
        results[label] = (n, scan, ft, whole, small, page, port, proc, rss)

    for label in ("10k", "100k"):
        n, scan, ft, whole, small, page, _, _, _ = results[label]
        print("restart over probed items %s (%d items): %.2f s, find %.2f s, ratio %.2f (target <= 3)"
              % (label, n, scan, ft, scan / ft))
    print("restart(100k)/restart(10k) = %.2f" % (results["100k"][1] / results["10k"][1]))
    (n10, rss10), (n100, rss100) = (results["10k"][0], results["10k"][8]), (results["100k"][0], results["100k"][8])
    print("resident memory: 10k %.1f MiB, 100k %.1f MiB, %.2f KiB per item (target <= 4)"
          % (rss10 / 1024, rss100 / 1024, (rss100 - rss10) / (n100 - n10)))
    _, _, _, whole, small, page10, _, _, _ = results["10k"]
    page100 = results["100k"][5]
    print("LibListItems whole 10,000-item dir: %.3f s (target < 1 s)" % whole)
    print("LibListItems 10k/1k: %.2f (about 10, at most 13)" % (whole / small))
    print("LibListItems page 9900+100: %.4f s alone, %.4f s with 90k more, ratio %.2f (target <= 1.3)"
          % (page10, page100, page100 / page10))

    port = results["100k"][6]
    with multiprocessing.Pool(16) as pool:
        out = pool.map(client_loop, [(port, seconds, w) for w in range(16)])
    with multiprocessing.Pool(1) as pool:
        single = pool.map(client_loop, [(port, max(2, seconds // 4), 0)])
    total, errors = {}, 0
    for counts, e in out:
        errors += e
        for k, v in counts.items():
            total[k] = total.get(k, 0) + v
    print("16 clients, %d s, 100k items: errors %d" % (seconds, errors))
    for k, v in sorted(total.items()):
        print("  %-20s %8.0f req/s" % (k, v / seconds))
    one = sum(single[0][0].values()) / max(2, seconds // 4)
    print("  all methods: %.0f req/s with 16 clients, %.0f with one (ratio %.2f, target >= 3 on 4+ cores)"
          % (sum(total.values()) / seconds, one, sum(total.values()) / seconds / one))
    for label in results:
        proc = results[label][7]
        proc.terminate()
        proc.wait(30)
        with open(os.path.join(work, label, "lib.log"), errors="replace") as f:
            print("%s: PERF WARNING lines: %d" % (label, f.read().count("PERF WARNING")))
    shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
