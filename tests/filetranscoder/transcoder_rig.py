"""The transcoder between real parts: the built VantrelLib on a temporary
root, the built VantrelFileTranscoder on its own database, sources made by
ffmpeg, results read back with ffprobe."""
import json
import os
import random
import re
import sqlite3
import subprocess
import tempfile
import time

from vantrel_test import Service, binary, proxy, wait_for

TRANSCODER = binary("src/filetranscoder/VantrelFileTranscoder")
NORMALIZER = binary("src/filetranscoder/VantrelNormalizeInplace")
LIB = binary("src/lib/VantrelLib")

SCHEMA = """
CREATE TABLE requests (id INTEGER PRIMARY KEY AUTOINCREMENT, updated INT, created INT, f_delete INT,
  src_object TEXT, src_local TEXT, dst_object TEXT, dst_local TEXT, _in TEXT, dur TEXT, factory TEXT,
  profile TEXT, progress INT, state INT, error TEXT, audio_map TEXT, audio_conf INT, timecode TEXT, osd TEXT,
  transfer_target TEXT, transfer_f_delete INT);
"""


def sh(*cmd, timeout=120):
    p = subprocess.run(list(cmd), stdin=subprocess.DEVNULL, capture_output=True, timeout=timeout)
    if p.returncode != 0:
        raise AssertionError("%s failed: %s" % (cmd, p.stderr.decode("utf-8", "replace")[-2000:]))
    return p.stdout.decode("utf-8", "replace")


def ffmpeg(*args, timeout=120):
    return sh("ffmpeg", "-v", "error", "-nostdin", "-y", *args, timeout=timeout)


def probe(path, *entries):
    out = sh("ffprobe", "-v", "error", "-of", "json", *entries, path)
    return json.loads(out)


def streams(path, count=False):
    args = ["-show_entries", "stream=index,codec_type,codec_name,width,height,channels,nb_read_frames"]
    if count:
        args.insert(0, "-count_frames")
    return probe(path, *args)["streams"]


def video_frames(path):
    return int([s for s in streams(path, True) if s["codec_type"] == "video"][0]["nb_read_frames"])


def luma_means(path, crop="crop=720:576:0:32"):
    """Mean luma of each video frame (IMX pictures without their 32 blank lines)."""
    out = sh("ffprobe", "-v", "error", "-f", "lavfi", "-show_entries", "frame_tags=lavfi.signalstats.YAVG",
             "-of", "csv=p=0", "movie=%s,%s,signalstats" % (path, crop))
    return [float(x) for x in out.split()]


def channel_rms(path, stream):
    """RMS level (dB) of each channel of one audio stream."""
    p = subprocess.run(["ffmpeg", "-nostdin", "-hide_banner", "-i", path, "-map", "0:a:%d" % stream, "-af",
                        "astats=measure_overall=none:measure_perchannel=RMS_level", "-f", "null", "-"],
                       stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
    text = p.stderr.decode("utf-8", "replace")
    return [float(x) if x not in ("-inf", "inf") else -200.0 for x in re.findall(r"RMS level dB: (\S+)", text)]


def loudness(path, stream=0):
    """Integrated loudness (LUFS) by ebur128."""
    p = subprocess.run(["ffmpeg", "-nostdin", "-hide_banner", "-nostats", "-i", path, "-map", "0:a:%d" % stream,
                        "-af", "ebur128=framelog=verbose", "-f", "null", "-"],
                       stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
    text = p.stderr.decode("utf-8", "replace")
    return float(re.findall(r"I:\s+(-?[\d.]+) LUFS", text[text.rfind("Summary:"):])[0])


def packet_hashes(path, selector="v"):
    return sh("ffmpeg", "-v", "error", "-nostdin", "-i", path, "-map", "0:%s" % selector, "-c", "copy", "-f",
              "framemd5", "-").splitlines()[-5:]


class Rig:
    """A library root with the transcoder in front of it. first_id: the
    first request id (the normaliser's log file names carry it, and other
    tests on the machine use the same directory)."""

    def __init__(self, lim=1, exts=("mov", "mxf", "wav"), lib_extra=(), first_id=None):
        self._tmp = tempfile.TemporaryDirectory(prefix="vantrel-tc-")
        self.dir = self._tmp.name
        self.root = os.path.join(self.dir, "root")
        os.makedirs(os.path.join(self.root, "out"))
        os.makedirs(os.path.join(self.dir, "meta"))
        os.makedirs(os.path.join(self.dir, "tmpls"))
        self.exts = exts
        self.lib_extra = list(lib_extra)
        self.lib = None
        self.tc = None
        self.lim = lim
        self.db_path = os.path.join(self.dir, "transcoder.db")
        if first_id is None:
            first_id = random.randint(10000, 90000)
        with sqlite3.connect(self.db_path) as c:
            c.executescript(SCHEMA)
            c.execute("INSERT INTO sqlite_sequence (name, seq) VALUES ('requests', ?)", (first_id - 1,))

    def path(self, rel):
        return os.path.join(self.root, rel.lstrip("/"))

    def start_lib(self, port=None):
        args = ["--lib-root=%s" % self.root, "--lib-meta=%s/meta" % self.dir, "--templates=%s/tmpls" % self.dir,
                "--ffprobe=/usr/bin/ffprobe", "--ffmpeg=/usr/bin/ffmpeg", "--bypass-io=", "--bypass-transcoder="]
        args += ["--lib-ext=%s" % e for e in self.exts]
        if not any(a.startswith("--bypass-transfer=") for a in self.lib_extra):
            args.append("--bypass-transfer=")
        self.lib = Service(LIB, args + self.lib_extra, tmpdir=self._sub("lib"), ready_timeout=30).start(port)
        return self

    def wait_items(self, n, timeout=60):
        with proxy(self.lib.port) as p:
            assert wait_for(lambda: p.VantrelLib.LibState()["total_items"] >= n, timeout), "library did not index"

    def start(self, lim=None, extra=()):
        if lim is not None:
            self.lim = lim
        self.tc = Service(TRANSCODER, ["--lib=127.0.0.1:%d" % self.lib.port, "--db=%s" % self.db_path,
                                       "--lim=%d" % self.lim] + list(extra),
                          tmpdir=self._sub("tc"), ready_timeout=30).start()
        return self

    def _sub(self, name):
        d = os.path.join(self.dir, name)
        os.makedirs(d, exist_ok=True)
        return d

    def rpc(self):
        return self.tc.rpc()

    def add(self, src, dst, profile="dv_pal/IMX50.mxf", factory="mlt", in_="", dur="", audio_map="",
            audio_conf=-1, timecode="", osd="", transfer_target="", transfer_f_delete=0, f_delete=0):
        with self.rpc() as p:
            r = p.VantrelFileTranscoder.RequestAdd(src, in_, dur, dst, factory, profile, f_delete, audio_map,
                                                   audio_conf, timecode, osd, transfer_target, transfer_f_delete)
        assert r["result"] >= 1, r
        return r["result"]

    def get(self, rid):
        with self.rpc() as p:
            r = p.VantrelFileTranscoder.RequestGet(rid)
        assert r["result"] == 0, r
        return r["item"]

    def wait_state(self, rid, states=(2, 3, 4), timeout=60):
        item = wait_for(lambda: (lambda it: it if it["state"] in states else None)(self.get(rid)), timeout, 0.1)
        assert item, "request %d still %s" % (rid, self.get(rid))
        return item

    def run(self, *args, timeout=60, **kw):
        return self.wait_state(self.add(*args, **kw), timeout=timeout)

    def close(self):
        for s in (self.tc, self.lib):
            if s:
                try:
                    if s.proc and s.proc.poll() is None:
                        s.stop(timeout=60)
                except Exception:
                    print(s.log_text()[-6000:])
                    raise
                finally:
                    s.close()
        self._tmp.cleanup()


def make_av(path, seconds=2, audio=((440, 2),), size="720x576", video=True, vf=None, extra=()):
    """A mov source: a picture and audio streams, each (tone Hz or 0 for
    silence per channel list, channels) -> a stream of sine channels."""
    args = []
    if video:
        args += ["-f", "lavfi", "-i", "testsrc=size=%s:rate=25:duration=%d" % (size, seconds)]
    for tone, ch in audio:
        tones = tone if isinstance(tone, (list, tuple)) else [tone] * ch
        parts = ["sine=f=%d:sample_rate=48000:duration=%d" % (t, seconds) if t else
                 "anullsrc=r=48000:cl=mono,atrim=duration=%d" % seconds for t in tones]
        if len(parts) == 1:
            args += ["-f", "lavfi", "-i", parts[0]]
        else:
            graph = "".join("%s[c%d];" % (p, i) for i, p in enumerate(parts))
            graph += "".join("[c%d]" % i for i in range(len(parts))) + "amerge=inputs=%d" % len(parts)
            args += ["-f", "lavfi", "-i", graph]
    maps = []
    n_in = (1 if video else 0) + len(audio)
    for i in range(n_in):
        maps += ["-map", "%d" % i]
    codec = ["-c:v", "mpeg2video", "-qscale:v", "2", "-g", "1"] if video else []
    if vf:
        codec += ["-vf", vf]
    ffmpeg(*args, *maps, *codec, "-c:a", "pcm_s16le", *extra, path)
