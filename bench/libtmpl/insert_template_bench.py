#!/usr/bin/env python3
"""Hand-run benchmark of one cue's template insertion, end to end and by
parts (Release build):

  scripts/setup.sh --bench
  VANTREL_BUILD_DIR=build-bench python3 bench/libtmpl/insert_template_bench.py [--rounds 30] [--assets 1] [--keep]

Starts the built VantrelLib (one clip in its library, one template in its
store) and VantrelIO (output "null"), both with TEMP in the work directory,
and times, round after round so a noisy moment of the machine hits every
part alike:
  perl        the bare interpreter start ("perl -e 1"), the floor of any
              builder run;
  builder     the builder script run by hand with the library's argument
              vector and an empty environment (its call back to the
              library included);
  build       VantrelLib.LibTemplateBuild over XML-RPC (the library's
              document naming, spawn and wait added to the builder);
  insert      VantrelIO.PlaylistInsertTemplate at index 0, as the box sends
              each cue, end to end; from the engine's log: its library call
              ("will insert" line) and the document load and insertion
              (until "core_playlist_insert_file=");
and what each build leaves in the temporary directory. With --peer-builder
another builder script (such as an older one, from git show) is run by
hand beside ours in every round, with the same arguments."""
import argparse
import datetime
import os
import re
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [os.path.join(HERE, "..", "..", "tests", "support")]

from vantrel_test import stop_services, Service, binary, free_port, proxy, run, wait_for  # noqa: E402

IO = binary("src/io/VantrelIO")
LIB = binary("src/lib/VantrelLib")
BUILDER = binary("src/lib/VantrelLibTemplateBuilder.pl")

LAYER = ('<producer id="layer"><property name="mlt_service">color</property>'
         '<property name="resource">#80FF0000</property><property name="title"><TITLE/></property></producer>\n')


def pct(values, p):
    s = sorted(values)
    return s[min(len(s) - 1, int(len(s) * p / 100.0))]


def row(title, ms):
    print("%-46s n=%4d p50=%8.1f p90=%8.1f max=%8.1f ms" % (title, len(ms), pct(ms, 50), pct(ms, 90), max(ms)))


def timed(fn):
    t0 = time.perf_counter()
    r = fn()
    return (time.perf_counter() - t0) * 1000.0, r


STAMP = re.compile(r"\[(\d{4})-(\d\d)-(\d\d) (\d\d):(\d\d):(\d\d)\.(\d{3})\]")


def stamp_ms(text):
    """Milliseconds of a log line's time stamp, None when it has none."""
    m = STAMP.search(text)
    if not m:
        return None
    y, mo, d, h, mi, s, ms = (int(x) for x in m.groups())
    return datetime.datetime(y, mo, d, h, mi, s, ms * 1000).timestamp() * 1000.0


def engine_parts(log, cookies):
    """Per cookie: (library call, load and insertion) in ms from the engine's log."""
    lines = log.splitlines()
    out = {}
    for c in cookies:
        will = done = None
        for ln in lines:
            if "will insert [" in ln and ("[%s]" % c) in ln:
                will = stamp_ms(ln)
            elif will is not None and done is None and "core_playlist_insert_file=" in ln:
                done = stamp_ms(ln)
        if will is not None and done is not None:
            out[c] = (will, done)
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rounds", type=int, default=30)
    ap.add_argument("--assets", type=int, default=1, help="templates per cue (0: the clip alone)")
    ap.add_argument("--keep", action="store_true", help="keep the work directory (logs)")
    ap.add_argument("--peer-builder", help="a second builder script, run by hand beside ours")
    a = ap.parse_args()
    print("load: %s" % open("/proc/loadavg").read().strip())
    t = tempfile.mkdtemp(prefix="vantrel-tmplbench-")
    for d in ("data", "meta", "lib", "io", "tmp", "tmpls/lower", "direct"):
        os.makedirs(os.path.join(t, d))
    with open(os.path.join(t, "tmpls/lower/00"), "w") as f:
        f.write(LAYER)
    rc, _, err = run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=d=2:s=720x576:r=25",
                      "-f", "lavfi", "-i", "sine=sample_rate=48000:duration=2", "-c:v", "mpeg2video",
                      "-c:a", "pcm_s16le", os.path.join(t, "data", "clip1.mxf")], timeout=60)
    assert rc == 0, err
    env = dict(os.environ, TEMP=os.path.join(t, "tmp"))
    lib_port, io_port = free_port(), free_port()
    io = Service(IO, ["--video-device=null", "--settings=%s/io/settings.txt" % t, "--lib=127.0.0.1:%d" % lib_port],
                 tmpdir=os.path.join(t, "io"), ready_timeout=60, env=env)
    lib = Service(LIB, ["--lib-root=%s/data" % t, "--lib-meta=%s/meta" % t, "--lib-ext=mxf",
                        "--templates=%s/tmpls" % t, "--ffprobe=/usr/bin/ffprobe", "--ffmpeg=/usr/bin/ffmpeg",
                        "--bypass-io=127.0.0.1:%d" % io_port, "--bypass-transfer=", "--bypass-transcoder="],
                  tmpdir=os.path.join(t, "lib"), ready_timeout=60, env=env)
    services = [io.start(io_port), lib.start(lib_port)]
    assets = ["lower"] * a.assets
    metas = {"TITLE": "Bench title", "current.meta.id": "12345"}
    parts = {k: [] for k in ("perl", "builder", "peer", "build", "insert")}
    cookies = []
    try:
        with proxy(lib_port, 60) as lp, proxy(io_port, 60) as ep:
            assert wait_for(lambda: lp.VantrelLib.LibState(0).get("total_items") == 1, 60, step=0.2)
            for i in range(a.rounds):
                parts["perl"].append(timed(lambda: subprocess.run(["perl", "-e", "1"], env={}))[0])
                docs = []
                for key, program in (("builder", BUILDER), ("peer", a.peer_builder)):
                    if not program:
                        continue
                    out = os.path.join(t, "direct", "%s-%d.xml" % (key, i))
                    argv = [program, "--output-file", out, "--config-lib", "127.0.0.1:%d" % lib_port,
                            "--config-path", os.path.join(t, "tmpls"), "--clip-name", "clip1"]
                    for s in assets:
                        argv += ["--asset", s]
                    for k, v in metas.items():
                        argv += ["--meta", "%s=%s" % (k, v)]
                    ms, proc = timed(lambda: subprocess.run(argv, env={}, stdin=subprocess.DEVNULL,
                                                            capture_output=True))
                    assert proc.returncode == 0, proc.stderr
                    parts[key].append(ms)
                    with open(out, "rb") as f:
                        docs.append(f.read().replace(b"-%d.xml" % i, b""))
                if len(docs) == 2 and docs[0] != docs[1]:
                    print("round %d: the two builders' documents differ" % i)
                ms, r = timed(lambda: lp.VantrelLib.LibTemplateBuild("clip1", "bench", 0, 0, assets, metas))
                assert r["result"] == 0, r
                parts["build"].append(ms)
                os.unlink(r["value"])
                cookie = "cue%d" % i
                cookies.append(cookie)
                ms, r = timed(lambda: ep.VantrelIO.PlaylistInsertTemplate(0, "clip1", 0, 0, assets, metas, cookie))
                assert r["result"] >= 0, r
                parts["insert"].append(ms)
                # Only the newest cue stays, as on a box's engine.
                while ep.VantrelIO.PlaylistRemove(1)["result"] >= 0:
                    pass
        print("rounds: %d, assets per cue: %d" % (a.rounds, a.assets))
        row("perl -e 1", parts["perl"])
        row("builder script by hand", parts["builder"])
        if parts["peer"]:
            row("peer builder script by hand", parts["peer"])
        row("VantrelLib.LibTemplateBuild", parts["build"])
        row("VantrelIO.PlaylistInsertTemplate end to end", parts["insert"])
        got = engine_parts(io.log_text(), cookies)
        build_us = {}
        for m in re.finditer(r"ctl_method_LibTemplateBuild: finished \(\S*-(cue\d+)-\S*\) in (\d+) us", lib.log_text()):
            build_us[m.group(1)] = int(m.group(2)) / 1000.0
        in_lib = [build_us[c] for c in cookies if c in build_us]
        load = [got[c][1] - got[c][0] for c in cookies if c in got]
        if in_lib:
            row("  library: its build of the cue (log)", in_lib)
        if load:
            row("  engine: document load and insertion (log)", load)
        left = sorted(os.listdir(os.path.join(t, "tmp")))
        kinds = {}
        for n in left:
            k = n.rsplit(".", 1)[-1]
            kinds[k] = kinds.get(k, 0) + 1
        print("left in TEMP after %d builds: %s" % (2 * a.rounds, kinds or "nothing"))
        print("load: %s" % open("/proc/loadavg").read().strip())
    finally:
        stop_services(services, (t, a.keep))


if __name__ == "__main__":
    main()
