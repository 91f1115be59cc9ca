"""VantrelLibAdapter black-box: the built program against the real
VantrelLib over a temporary tree, with an encoder stand-in script that
records how it was started (or the real ffmpeg), and against a library
stand-in for the journal."""
import json
import os
import subprocess
import tempfile
import time
import unittest

from maint_stubs import LibStub, item_record
from vantrel_test import Daemon, Service, binary, wait_for

PROGRAM = binary("src/libadapter/VantrelLibAdapter")
LIB = binary("src/lib/VantrelLib")

ENCODER = """#!/usr/bin/python3
import json, sys, time
# The environment the encoder was given, as the kernel handed it over.
env = open("/proc/self/environ", "rb").read()
with open(%(record)r, "w") as f:
    json.dump({"argv": sys.argv, "environ": env.decode(), "pid": __import__("os").getpid()}, f)
mode = %(mode)r
if mode == "ok":
    with open(sys.argv[-1], "w") as f:
        f.write("converted by the stand-in")
    sys.exit(0)
if mode == "fail":
    sys.exit(3)
time.sleep(600)
"""


def ffmpeg(*args):
    subprocess.run(["ffmpeg", "-v", "error", "-y"] + list(args), check=True, timeout=120)


def probe_size(path):
    out = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                          "stream=width,height", "-of", "csv=p=0", path], capture_output=True, text=True,
                         timeout=60).stdout.strip()
    return out


def alive(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().split(")")[-1].split()[0] != "Z"
    except OSError:
        return False


class AdapterLibraryTest(unittest.TestCase):
    """A real library with /news/wide.mov (1440x1080) and /news/hd.mov (1920x1080)."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory(prefix="vantrel-adapter-")
        t = cls.tmp.name
        cls.clips = os.path.join(t, "clips")
        os.makedirs(cls.clips)
        ffmpeg("-f", "lavfi", "-i", "testsrc=size=1440x1080:rate=25:duration=1", "-c:v", "mpeg4", "-q:v", "10",
               os.path.join(cls.clips, "wide.mov"))
        ffmpeg("-f", "lavfi", "-i", "testsrc=size=1920x1080:rate=25:duration=1", "-c:v", "mpeg4", "-q:v", "10",
               os.path.join(cls.clips, "hd.mov"))

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def setUp(self):
        self.t = tempfile.mkdtemp(prefix="case-", dir=self.tmp.name)
        self.data = os.path.join(self.t, "data")
        os.makedirs(os.path.join(self.data, "news"))
        os.makedirs(os.path.join(self.t, "meta"))
        for name in ("wide.mov", "hd.mov"):
            with open(os.path.join(self.clips, name), "rb") as src, \
                    open(os.path.join(self.data, "news", name), "wb") as dst:
                dst.write(src.read())
        self.lib = Service(LIB, ["--lib-root=%s" % self.data, "--lib-meta=%s/meta" % self.t, "--lib-ext=mov",
                                 "--ffprobe=/usr/bin/ffprobe", "--ffmpeg=/usr/bin/ffmpeg"], tmpdir=self.t,
                           ready_timeout=30)
        self.lib.start()
        self.addCleanup(self.lib.close)
        self.proxy = self.lib.rpc(timeout=60)
        self.addCleanup(lambda: self.proxy("close")())
        self.assertTrue(wait_for(lambda: self.proxy.VantrelLib.LibState()["total_items"] == 2, 120))
        self.wide = os.path.join(self.data, "news", "wide.mov")
        with open(self.wide, "rb") as f:
            self.wide_bytes = f.read()

    def encoder(self, mode):
        path = os.path.join(self.t, "encoder-%s" % mode)
        record = path + ".json"
        with open(path, "w") as f:
            f.write(ENCODER % {"record": record, "mode": mode})
        os.chmod(path, 0o755)
        return path, record

    def adapter(self, encoder, extra=(), path=("--path=/news",)):
        d = Daemon(PROGRAM, ["--lib=127.0.0.1:%d" % self.lib.port, "--ffmpeg-path=%s" % encoder,
                             "--ffmpeg-arg=-vf", "--ffmpeg-arg=scale=1920:1080", "--ffmpeg-arg=-f",
                             "--ffmpeg-arg=mov", "--media-width=1920"] + list(path) + list(extra),
                   ready_line="VantrelBoxLibAdapter-v1.6-207-g1f134a6", ready_timeout=20)
        d.start()
        self.addCleanup(d.close)
        return d

    def test_queue_and_encoder_run(self):
        encoder, record = self.encoder("ok")
        d = self.adapter(encoder)
        self.assertTrue(d.wait_log("converter: done, r=0", 30), d.log_text())
        log = d.log_text()
        self.assertIn("watch_run: enqeued [/news/wide.mov]", log)
        self.assertNotIn("enqeued [/news/hd.mov]", log)
        with open(record) as f:
            rec = json.load(f)
        self.assertEqual(rec["argv"], [encoder, "-i", self.wide, "-vf", "scale=1920:1080", "-f", "mov", "-y",
                                       self.wide + ".tmp"])
        self.assertEqual(rec["environ"], "")
        with open(self.wide, "rb") as f:
            self.assertEqual(f.read(), b"converted by the stand-in")
        self.assertFalse(os.path.exists(self.wide + ".tmp"))
        self.assertTrue(os.path.exists(self.wide + ".std"))
        self.assertTrue(os.path.exists(self.wide + ".err"))
        self.assertNotIn("WARNING! no \"-f\"", log)
        self.assertEqual(d.stop(), 0)

    def test_failed_encode_leaves_the_media(self):
        encoder, record = self.encoder("fail")
        d = self.adapter(encoder, path=("--path=news/",))
        self.assertTrue(d.wait_log("converter: done, r=-4", 30), d.log_text())
        self.assertIn("enqeued [news/wide.mov]", d.log_text())
        with open(self.wide, "rb") as f:
            self.assertEqual(f.read(), self.wide_bytes)
        self.assertFalse(os.path.exists(self.wide + ".tmp"))
        self.assertTrue(os.path.exists(self.wide + ".err"))
        self.assertEqual(d.stop(), 0)

    def test_without_path_nothing_is_queued(self):
        encoder, record = self.encoder("ok")
        d = self.adapter(encoder, path=())
        # Without a directory nothing is listed; the journal is followed, and
        # a new wide item in /news stays unqueued.
        with open(os.path.join(self.data, "news", "new.mov"), "wb") as f:
            f.write(self.wide_bytes)
        self.assertTrue(d.wait_log("watch_run: {+/news/new.mov}", 60), d.log_text())
        self.assertEqual(d.stop(), 0)
        self.assertNotIn("enqeued", d.log_text())
        self.assertFalse(os.path.exists(record))

    def test_stop_kills_a_running_encoder(self):
        encoder, record = self.encoder("sleep")
        d = self.adapter(encoder)
        self.assertTrue(wait_for(lambda: os.path.exists(record) and os.path.getsize(record) > 0, 30), d.log_text())
        with open(record) as f:
            pid = json.load(f)["pid"]
        self.assertTrue(alive(pid))
        self.assertEqual(d.stop(timeout=10), 0)
        self.assertTrue(wait_for(lambda: not alive(pid), 5))
        with open(self.wide, "rb") as f:
            self.assertEqual(f.read(), self.wide_bytes)
        self.assertFalse(os.path.exists(self.wide + ".tmp"))
        self.assertIn("converter: done, r=-3", d.log_text())
        self.assertIn("Bye!", d.log_text())

    def test_real_ffmpeg_converts_once(self):
        d = self.adapter("ffmpeg")
        self.assertTrue(d.wait_log("converter: done, r=", 120), d.log_text())
        self.assertIn("converter: done, r=0", d.log_text())
        self.assertEqual(probe_size(self.wide), "1920,1080")
        # The library registers the new media and journals it; the adapter
        # reads it back and finds it right.
        lib = self.proxy.VantrelLib
        self.assertTrue(wait_for(lambda: str(lib.LibMetaItem("/news/wide.mov").get("item", {}).get("width")) == "1920", 60))
        self.assertTrue(d.wait_log("is_to_convert: [/news/wide.mov] 1920x1080", 30), d.log_text())
        self.assertEqual(d.log_text().count("converter: executing ["), 1)
        self.assertEqual(d.stop(), 0)


class AdapterJournalTest(unittest.TestCase):
    def test_index_jump_handles_the_64_returned_oldest_first(self):
        lib = LibStub().start()
        self.addCleanup(lib.stop)
        entries = ["+/news/e%d.mov" % i for i in range(170, 106, -1)]
        lib.states = [{"amend_idx": 100, "amend": []}, {"amend_idx": 170, "amend": entries}]
        for i in range(101, 171):
            lib.meta["/news/e%d.mov" % i] = item_record("e%d.mov" % i, width=1920)
        d = Daemon(PROGRAM, ["--lib=%s" % lib.endpoint, "--path=/news", "--media-width=1920",
                             "--ffmpeg-path=/bin/false"], ready_line="VantrelBoxLibAdapter-v1.6-207-g1f134a6")
        with d:
            self.assertTrue(lib.wait_calls(lambda c: len([x for x in c if x[0] == "VantrelLib.LibMetaItem"]) >= 64,
                                           30))
            self.assertTrue(d.wait_log("is_to_convert: [/news/e170.mov]", 10))
            asked = [p[0] for p in lib.calls_of("VantrelLib.LibMetaItem")]
            self.assertEqual(asked, ["/news/e%d.mov" % i for i in range(107, 171)])
            self.assertEqual(lib.calls_of("VantrelLib.LibState")[0], [64])
            self.assertIn("WARNING! no \"-f\"", d.log_text())


if __name__ == "__main__":
    unittest.main()
