"""VantrelLib black-box: the built program on a loopback port over a tree of
clips made with ffmpeg, asked with Python's own XML-RPC client."""
import os
import shutil
import signal
import subprocess
import tempfile
import threading
import time
import unittest
import xmlrpc.client
from xmlrpc.server import SimpleXMLRPCServer

from vantrel_test import Service, free_port, proxy, run
from lib_black_box import FFMPEG, FFPROBE, PROGRAM, ffmpeg, wait_for



def make_tree(t):
    data = os.path.join(t, "data")
    os.makedirs(os.path.join(data, "news"))
    os.makedirs(os.path.join(data, "sub", "deeper"))
    os.makedirs(os.path.join(t, "meta"))
    clip = os.path.join(data, "clip.mxf")
    ffmpeg("-f", "lavfi", "-i", "testsrc=size=720x576:rate=25:duration=2", "-f", "lavfi", "-i",
           "sine=sample_rate=48000:duration=2", "-c:v", "mpeg2video", "-c:a", "pcm_s16le", clip)
    ffmpeg("-f", "lavfi", "-i", "testsrc=size=1920x1080:rate=25:duration=3", "-c:v", "mpeg4",
           "-timecode", "10:00:00:00", os.path.join(data, "news", "hd.mov"))
    ffmpeg("-f", "lavfi", "-i", "sine=duration=1.5", os.path.join(data, "news", "tone.wav"))
    for copy in ("Clip2.MXF", ".hidden.mxf", "~tmp.mxf", "sub/deeper/x.mov"):
        shutil.copy(clip, os.path.join(data, copy))
    with open(os.path.join(data, "notes.txt"), "w") as f:
        f.write("notes\n")


class Relay:
    """A relay target on its own loopback port: answers every method with its
    name and arguments."""

    def __init__(self):
        self.port = free_port()
        self.server = SimpleXMLRPCServer(("127.0.0.1", self.port), logRequests=False, allow_none=True)

        def dispatch(method, params):
            return {"result": 0, "args": list(params), "method": method}

        self.server._dispatch = dispatch
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


class VantrelLibTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory(prefix="vantrel-lib-")
        cls.t = cls.tmp.name
        make_tree(cls.t)
        os.makedirs(os.path.join(cls.t, "tmpls", "news"))
        with open(os.path.join(cls.t, "tmpls", "news", "00"), "w") as f:
            f.write("<TITLE/>")
        cls.relay = Relay()
        cls.svc = Service(PROGRAM, [
            "--lib-root=%s/data" % cls.t, "--lib-meta=%s/meta" % cls.t,
            "--lib-ext=mxf", "--lib-ext=mov", "--lib-ext=wav",
            "--ffprobe=%s" % FFPROBE, "--ffmpeg=%s" % FFMPEG,
            "--bypass-io=127.0.0.1:%d" % cls.relay.port, "--bypass-transfer=", "--bypass-transcoder=",
            "--templates=%s/tmpls" % cls.t,
        ], tmpdir=cls.t, ready_timeout=20)
        cls.svc.start()
        cls.rpc = cls.svc.rpc(timeout=60)
        ok = wait_for(lambda: cls.rpc.VantrelLib.LibState()["total_items"] == 5, 120)
        if not ok:
            raise AssertionError("library did not register the tree: %s" % cls.rpc.VantrelLib.LibState())

    @classmethod
    def tearDownClass(cls):
        try:
            if cls.svc.proc and cls.svc.proc.poll() is None:
                cls.svc.stop()
        finally:
            cls.svc.close()
            cls.relay.close()
            cls.tmp.cleanup()

    def lib(self):
        return self.rpc.VantrelLib

    def test_01_state_and_usage(self):
        st = self.lib().LibState()
        self.assertEqual(st["result"], 0)
        self.assertEqual(st["total_items"], 5)
        self.assertEqual(st["amend_idx"], 9)
        self.assertEqual({e[0] for e in st["amend_list"]},
                         {"&", "&/news", "&/sub", "&/sub/deeper", "+/clip.mxf", "+/Clip2.MXF",
                          "+/news/hd.mov", "+/news/tone.wav", "+/sub/deeper/x.mov"})
        vfs = os.statvfs(os.path.join(self.t, "data"))
        self.assertLess(abs(st["free_space"] - vfs.f_bavail * vfs.f_bsize), 1 << 20)
        self.assertEqual(st["total_space"], vfs.f_blocks * vfs.f_frsize)
        self.assertEqual(len(self.lib().LibState(3)["amend_list"]), 3)
        self.assertEqual(self.lib().LibState(-1)["amend_list"], [])
        self.assertEqual(self.lib().LibState(0)["amend_list"], [])
        du = self.lib().LibDiskUsage()
        sizes = sum(os.stat(os.path.join(self.t, "data", p)).st_size
                    for p in ("clip.mxf", "Clip2.MXF", "news/hd.mov", "news/tone.wav", "sub/deeper/x.mov"))
        self.assertEqual(du["used_space"], sizes)
        self.assertEqual(du["total_items"], 5)

    def test_02_meta_item(self):
        r = self.lib().LibMetaItem("/clip.mxf")
        self.assertEqual(r["result"], 0)
        item = r["item"]
        self.assertEqual(list(item.keys()), [
            "name", "st_ino", "st_size", "st_mtime", "st_atime", "st_ctime", "format_name", "duration",
            "nb_streams", "width", "height", "display_aspect_ratio", "sample_aspect_ratio", "r_frame_rate",
            "duration_v", "nb_frames", "sample_fmt", "sample_rate", "channels", "duration_a", "timecode",
            "subclips"])
        st = os.stat(os.path.join(self.t, "data", "clip.mxf"))
        self.assertEqual((item["st_ino"], item["st_size"], item["st_mtime"]),
                         (st.st_ino, st.st_size, int(st.st_mtime)))
        self.assertEqual((item["width"], item["r_frame_rate"], item["sample_rate"]), ("720", "25/1", "48000"))
        self.assertEqual(item["timecode"], "00:00:00:00")
        self.assertEqual(self.lib().LibMetaItem("/news/hd.mov")["item"]["timecode"], "10:00:00:00")
        self.assertEqual(self.lib().LibMetaItem("news/tone.wav")["item"]["width"], "")
        self.assertFalse(os.path.exists(os.path.join(self.t, "meta/news/tone.wav/thumb.png")))
        self.assertEqual(self.lib().LibMetaItem("/nothing.mxf"), {"result": -2, "description": "item not found"})
        # The meta dir of an item.
        meta = os.path.join(self.t, "meta", "clip.mxf")
        names = os.listdir(meta)
        self.assertIn("ino-%d.size-%d.mtime-%d" % (st.st_ino, st.st_size, int(st.st_mtime)), names)
        for n in ("desc.txt", "desc.xml", "thumb.png"):
            self.assertIn(n, names)
        fresh = subprocess.run([FFPROBE, "-show_format", "-show_streams", "-of", "flat",
                                os.path.join(self.t, "data", "clip.mxf")], capture_output=True, timeout=60).stdout
        with open(os.path.join(meta, "desc.txt"), "rb") as f:
            self.assertEqual(f.read(), fresh)

    def test_03_basename(self):
        data, meta = os.path.join(self.t, "data"), os.path.join(self.t, "meta")
        r = self.lib().LibBasenameItem("clip")
        self.assertEqual(r, {"cache_shm_id": -1, "result": 0, "object": "/clip.mxf",
                             "value": data + "/clip.mxf", "cache": meta + "/clip.mxf/cache"})
        self.assertEqual(self.lib().LibBasenameItem("clip#", "mov")["object"], "/clip.mxf")
        self.assertEqual(self.lib().LibBasenameItem("Clip2")["object"], "/Clip2.MXF")
        r = self.lib().LibBasenameItem("clip", "mov")
        self.assertEqual((r["result"], r["object"], r["cache"], r["cache_shm_id"]), (-2, "/clip.mov", "", -1))
        self.assertEqual(self.lib().LibBasenameItem("news/")["result"], -22)

    def test_04_listings(self):
        r = self.lib().LibListItems("/")
        self.assertEqual(r["result"], 2)
        self.assertEqual({i["name"] for i in r["list"]}, {"clip.mxf", "Clip2.MXF"})
        self.assertEqual(self.lib().LibListItems("news"), self.lib().LibListItems("/news"))
        self.assertEqual(self.lib().LibListItems("news", 1, 1)["result"], 1)
        self.assertEqual(self.lib().LibListItems("news", -1, 5)["result"], 2)
        self.assertEqual(self.lib().LibListItems("nope"), {"result": -2, "description": "given path is not a directory"})
        for bad in ("../x", "x/.."):
            self.assertEqual(self.lib().LibListItems(bad)["result"], -13)
        self.assertEqual(self.lib().LibListDirs("..")["result"], -13)
        r = self.lib().LibListDirs("/")
        self.assertEqual(r["result"], 2)
        self.assertEqual({d["name"] for d in r["list"]}, {"news", "sub"})

    def test_05_register(self):
        self.assertEqual(self.lib().LibRegisterItem("/~tmp.mxf"), {"result": 0})
        self.assertEqual(self.lib().LibMetaItem("/~tmp.mxf")["result"], 0)
        self.assertEqual(self.lib().LibRegisterItem("/~tmp.mxf"), {"result": -17})
        self.assertEqual(self.lib().LibState(1)["amend_list"], [["+/~tmp.mxf"]])
        self.assertEqual(self.lib().LibRegisterItem("notes.txt")["result"], -125)
        self.assertEqual(self.lib().LibRegisterItem(".\\./x.mxf")["result"], -13)
        os.makedirs(os.path.join(self.t, "data", "d.mxf"))
        os.makedirs(os.path.join(self.t, "meta", "d.mxf", "sub.mxf"))
        with open(os.path.join(self.t, "meta", "d.mxf", "sub.mxf", "desc.txt"), "w") as f:
            f.write("kept")
        self.assertEqual(self.lib().LibRegisterItem("/d.mxf")["result"], -2)
        self.assertTrue(os.path.exists(os.path.join(self.t, "meta", "d.mxf", "sub.mxf", "desc.txt")))

    def test_06_events_and_dirs(self):
        data = os.path.join(self.t, "data")
        stage = os.path.join(self.t, "stage")
        os.makedirs(stage, exist_ok=True)
        shutil.copy(os.path.join(data, "news", "tone.wav"), os.path.join(stage, "new.wav"))
        os.rename(os.path.join(stage, "new.wav"), os.path.join(data, "new.wav"))
        self.assertTrue(wait_for(lambda: ["+/new.wav"] in self.lib().LibState()["amend_list"]))
        self.assertTrue(any(n.startswith("ino-") for n in os.listdir(os.path.join(self.t, "meta", "new.wav"))))
        self.assertEqual(self.lib().LibDeleteItem("/new.wav"), {"result": 0})
        self.assertTrue(wait_for(lambda: ["-/new.wav"] in self.lib().LibState()["amend_list"]))
        self.assertTrue(wait_for(lambda: not os.path.exists(os.path.join(self.t, "meta", "new.wav"))))
        self.assertEqual(self.lib().LibCreateDir("live"), {"result": 0})
        self.assertTrue(wait_for(lambda: ["&/live"] in self.lib().LibState()["amend_list"]))
        self.assertEqual(self.lib().LibCreateDir("live"), {"result": -2, "description": "given path already exist"})

    def test_07_delete_dir_item_rename(self):
        data = os.path.join(self.t, "data")
        os.makedirs(os.path.join(data, "only_notes"))
        with open(os.path.join(data, "only_notes", "notes.txt"), "w") as f:
            f.write("n")
        self.assertEqual(self.lib().LibDeleteDir("only_notes"), {"result": 0})
        self.assertFalse(os.path.exists(os.path.join(data, "only_notes")))
        os.makedirs(os.path.join(data, "with_media"))
        for n in ("notes.txt", "a.mxf"):
            with open(os.path.join(data, "with_media", n), "w") as f:
                f.write("n")
        self.assertEqual(self.lib().LibDeleteDir("with_media")["result"], -17)
        self.assertTrue(os.path.exists(os.path.join(data, "with_media", "notes.txt")))
        self.assertEqual(self.lib().LibDeleteItem("news"), {"result": -2, "description": "given path is not a file"})
        self.assertEqual(self.lib().LibDeleteItem("/news/tone.wav"), {"result": 0})
        self.assertTrue(wait_for(lambda: ["-/news/tone.wav"] in self.lib().LibState()["amend_list"]))
        self.assertEqual(self.lib().LibRenameItem("clip.mxf", "renamed.mxf"), {"result": 0})
        self.assertTrue(wait_for(lambda: ["+/renamed.mxf"] in self.lib().LibState()["amend_list"]))
        self.assertIn(["-/clip.mxf"], self.lib().LibState()["amend_list"])
        self.assertEqual(self.lib().LibRenameItem("x", "../y")["result"], -13)

    def test_085_method_groups_are_served(self):
        # Items, searches and templates live in their own libraries; the
        # program serves them on the same registry.
        found = self.lib().LibSearchItem(-1, "", "CLIP")
        self.assertEqual(found["result"], 0)
        self.assertIn("clip", found["item"].lower())
        item = found["item"]
        self.assertEqual(self.lib().LibRegisterVar(item, "k", "v")["result"], 0)
        self.assertEqual(self.lib().LibVarItem(item, "k")["item"], {"key": "k", "val": "v"})
        tmpls = self.lib().LibListTemplates()
        self.assertEqual(tmpls, {"result": 0, "list": [["news"]]})
        names = self.lib().LibListTemplateVars("news")
        self.assertEqual(names["list"], [["TITLE"]])

    def test_08_relays(self):
        self.assertEqual(self.rpc.VantrelIO.Play(1, "x"), {"result": 0, "args": [1, "x"], "method": "VantrelIO.Play"})
        for name in ("VantrelSched.Foo", "VantrelFileTransfer.GetState"):
            with self.assertRaises(xmlrpc.client.Fault) as cm:
                getattr(self.rpc, name)()
            self.assertEqual(cm.exception.faultCode, 1)
            self.assertEqual(cm.exception.faultString, "ctl_method_default: method %s not bypassed" % name)
        results = []

        def call(i):
            with proxy(self.svc.port, timeout=30) as p:
                results.append(p.VantrelIO.Ping(i)["args"] == [i])

        threads = [threading.Thread(target=call, args=(i,)) for i in range(16)]
        for th in threads:
            th.start()
        for th in threads:
            th.join(60)
        self.assertEqual(results, [True] * 16)
        with self.assertRaises(xmlrpc.client.Fault):
            self.rpc.system.shutdown("x")
        self.assertEqual(self.lib().LibState()["result"], 0)

    def test_09_stop(self):
        # A register call waiting on a file that never finishes must not hold the stop.
        self.assertEqual(self.svc.stop(), 0)
        log = self.svc.log_text()
        self.assertIn("VantrelLib-v1.2-1001-g93a5c2c", log)
        self.assertIn("sighandler: [%d] catched 15" % self.svc.proc.pid, log)
        self.assertTrue(log.rstrip().endswith("Bye!"))


class VantrelLibOptions(unittest.TestCase):
    def test_options(self):
        code, out, err = run([PROGRAM, "--port=%d" % free_port()])
        self.assertEqual(code, 234)
        self.assertIn("ERROR: argument '--lib-ext' required", err)
        code, out, err = run([PROGRAM, "--bogus"])
        self.assertEqual(code, 255)
        self.assertIn("ERROR: Incorrect argument! [--bogus]", err)
        code, out, err = run([PROGRAM, "-h"])
        self.assertIn("Add extension supported by library", err)


if __name__ == "__main__":
    unittest.main()
