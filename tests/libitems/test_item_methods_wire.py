"""The item methods on the wire, through Python's own XML-RPC client and
raw HTTP, served by the test server that registers them over real clips."""
import http.client
import os
import shutil
import subprocess
import tempfile
import time
import unittest
import xmlrpc.client

from vantrel_test import Service, binary

FFMPEG = "/usr/bin/ffmpeg"


def ffmpeg(*args):
    subprocess.run([FFMPEG, "-v", "error", "-nostdin", *args, "-y"], check=True, timeout=60,
                   stdin=subprocess.DEVNULL)


def jpeg_size(data):
    """Width and height from the start-of-frame marker."""
    i = 2
    assert data[:2] == b"\xff\xd8"
    while i + 9 < len(data):
        marker, length = data[i + 1], int.from_bytes(data[i + 2:i + 4], "big")
        if 0xC0 <= marker <= 0xCF and marker not in (0xC4, 0xC8, 0xCC):
            return int.from_bytes(data[i + 7:i + 9], "big"), int.from_bytes(data[i + 5:i + 7], "big")
        i += 2 + length
    raise AssertionError("no start-of-frame marker")


class ItemMethodsWire(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory(prefix="vantrel-items-")
        t = cls.T = cls.tmp.name
        data = os.path.join(t, "data")
        os.makedirs(os.path.join(data, "news"))
        os.makedirs(os.path.join(t, "meta"))
        ffmpeg("-f", "lavfi", "-i", "testsrc=size=720x576:rate=25:duration=2", "-f", "lavfi", "-i",
               "sine=sample_rate=48000:duration=2", "-c:v", "mpeg2video", "-c:a", "pcm_s16le",
               os.path.join(data, "clip.mxf"))
        ffmpeg("-f", "lavfi", "-i", "sine=duration=1.5", os.path.join(data, "news", "tone.wav"))
        shutil.copy(os.path.join(data, "clip.mxf"), os.path.join(data, "Clip2.MXF"))
        for rel in ("lower/red/overlay.png", "lower/red/thumb.png", "lower/blue/overlay.png"):
            path = os.path.join(t, "overlays", rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            ffmpeg("-f", "lavfi", "-i", "color=c=red:size=64x36", "-frames:v", "1", path)
        cls.svc = Service(binary("tests/libitems/items_test_server"),
                          ["--lib-root=" + data, "--lib-meta=" + os.path.join(t, "meta"),
                           "--overlays=" + os.path.join(t, "overlays"), "--lib-ext=mxf", "--lib-ext=wav",
                           "--item=/clip.mxf", "--item=/Clip2.MXF", "--item=/news/tone.wav"],
                          ready_timeout=60.0)
        cls.svc.start()

    @classmethod
    def tearDownClass(cls):
        cls.svc.stop()
        cls.svc.close()
        cls.tmp.cleanup()

    def rpc(self):
        return self.svc.rpc(timeout=60.0)

    def raw(self, method, *params):
        """The reply's XML text, to see the wire types themselves."""
        body = xmlrpc.client.dumps(params, method)
        conn = http.client.HTTPConnection("127.0.0.1", self.svc.port, timeout=60)
        try:
            conn.request("POST", "/RPC2", body, {"Content-Type": "text/xml"})
            return "".join(conn.getresponse().read().decode().split())  # layout whitespace dropped
        finally:
            conn.close()

    def test_thumbnail_is_base64_jpeg_and_cached_on_disk(self):
        with self.rpc() as p:
            r = p.VantrelLib.LibThumbItem("/clip.mxf", "c", 160, 160)
            self.assertEqual(r["result"], 0)
            self.assertIsInstance(r["thumb"], xmlrpc.client.Binary)
            self.assertEqual(jpeg_size(r["thumb"].data), (160, 128))
            path = os.path.join(self.T, "meta", "clip.mxf", "thumb_c_160_160.jpg")
            with open(path, "rb") as f:
                self.assertEqual(f.read(), r["thumb"].data)
            self.assertEqual(p.VantrelLib.LibThumbItem("/news/tone.wav", "c", 160, 160), {"result": -95})
            self.assertEqual(p.VantrelLib.LibThumbItem("/clip.mxf", "a/b", 160, 160), {"result": -22})
            self.assertEqual(p.VantrelLib.LibThumbItem("/nope.mxf", "c", 1, 1),
                             {"result": -2, "description": "item not found"})
            with self.assertRaises(xmlrpc.client.Fault):
                p.VantrelLib.LibThumbItem("/clip.mxf", "c", "160", 160)

    def test_overlays(self):
        red = os.path.join(self.T, "overlays", "lower", "red")
        size = os.path.getsize(os.path.join(red, "overlay.png"))
        with self.rpc() as p:
            want = {"result": 0, "value": os.path.join(red, "overlay.png")}
            self.assertEqual(p.VantrelLib.LibBasenameOverlay("lower/red"), want)
            self.assertEqual(p.VantrelLib.LibBasenameOverlay("lower", "red"), want)
            entry = {"path": "lower", "name": "red", "size": size}
            self.assertEqual(p.VantrelLib.LibListOverlays(),
                             {"result": 0, "list": [{"path": "lower", "list": [entry]}]})
            self.assertEqual(p.VantrelLib.LibListOverlays2("lower"), {"result": 0, "list": [entry]})
            png = p.VantrelLib.LibThumbOverlay("lower/red")
            with open(os.path.join(red, "thumb.png"), "rb") as f:
                self.assertEqual(png["png"].data, f.read())
            self.assertEqual(p.VantrelLib.LibThumbOverlay("lower/blue"), {"result": -2})
        self.assertIn("<name>size</name><value><i8>%d</i8>" % size, self.raw("VantrelLib.LibListOverlays"))

    def test_subclips_vars_and_cues(self):
        with self.rpc() as p:
            self.assertEqual(p.VantrelLib.LibRegisterSubclip("/Clip2.MXF", 100, 250, "Intro"), {"result": 0})
            self.assertEqual(p.VantrelLib.LibListSubclips("/Clip2.MXF"),
                             {"result": 0, "list": [{"mark_in": 100, "duration": 250, "title": "Intro"}]})
            self.assertEqual(p.VantrelLib.LibRegisterSubclip("/Clip2.MXF", 1, 2, "x", 5), {"result": -22})
            self.assertEqual(p.VantrelLib.LibDeleteSubclip("/Clip2.MXF", 0), {"result": 0})
            self.assertEqual(p.VantrelLib.LibRegisterVar("/Clip2.MXF", "x", "y"), {"result": 0})
            self.assertEqual(p.VantrelLib.LibListVars("/Clip2.MXF"),
                             {"result": 0, "list": [{"key": "x", "val": "y"}]})
            self.assertEqual(p.VantrelLib.LibVarItem("/Clip2.MXF", "x"),
                             {"result": 0, "item": {"key": "x", "val": "y"}})
            self.assertEqual(p.VantrelLib.LibVarItem("/Clip2.MXF", 99),
                             {"result": -2, "description": "item not found"})
            self.assertEqual(p.VantrelLib.LibDeleteVar("/Clip2.MXF", "nokey"), {"result": -22})
            self.assertEqual(p.VantrelLib.LibDeleteVar("/Clip2.MXF", 0), {"result": 0})
            first = p.VantrelLib.LibRegisterCue("/Clip2.MXF")
            self.assertEqual(first["cue_cnt"], 1)
            self.assertLessEqual(abs(first["cue_date"] - time.time()), 2)
        reply = self.raw("VantrelLib.LibRegisterCue", "/Clip2.MXF", 1)
        self.assertIn("<name>cue_cnt</name><value><i8>1</i8>", reply)
        self.assertIn("<name>cue_date</name><value><i8>%d</i8>" % first["cue_date"], reply)

    def test_searches(self):
        with self.rpc() as p:
            self.assertEqual(p.VantrelLib.LibSearchItem(-1, "", "CLIP"), {"result": 0, "item": "/clip.mxf"})
            self.assertEqual(p.VantrelLib.LibSearchItem(-7, "/clip.mxf", "clip"),
                             {"result": 1, "item": "/Clip2.MXF"})
            self.assertEqual(p.VantrelLib.LibSearchItem(-2, "", "x"), {"result": -14, "item": ""})
            self.assertEqual(p.VantrelLib.LibSearchItemDurRange(-1, "", 1.4, 1.6),
                             {"result": 0, "item": "/news/tone.wav"})
            self.assertEqual(p.VantrelLib.LibSearchItemDurRange(-1, "", 10.0, 20.0), {"result": -2, "item": ""})


if __name__ == "__main__":
    unittest.main()
