"""VantrelVDCP from outside: pseudo-terminal lines, the real VantrelLib over
clips made with ffmpeg and the real VantrelIO on the testdeck card."""
import os
import random
import shutil
import subprocess
import tempfile
import time
import unittest

from vantrel_test import Daemon, Service, binary, wait_for
from vdcp_line import Line, hexbytes, hexstr

PROGRAM = binary("src/vdcp/VantrelVDCP")
LIB = binary("src/lib/VantrelLib")
IO = binary("src/io/VantrelIO")
TESTDECK = binary("tests/io/libtestdeck.so")
FFMPEG = "/usr/bin/ffmpeg"
FFPROBE = "/usr/bin/ffprobe"

STOP = "02 02 10 00 F0"
PLAY = "02 02 10 01 EF"
DEVICE_TYPE = "02 02 30 08 C8"
DEVICE_TYPE_REPLY = "02 12 30 88 56 61 6E 74 72 65 6C 56 44 43 50 2D 76 31 2E 32 0B"
STATUS_01 = "02 03 30 05 01 CA"
NO_PORT = "02 05 30 85 01 00 00 4A"
IDLE = "02 05 30 85 01 01 00 49"

_env = {}


def clip(path, seconds):
    subprocess.run([FFMPEG, "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=720x576:rate=25:duration=%d" % seconds,
                    "-f", "lavfi", "-i", "sine=sample_rate=48000:duration=%d" % seconds, "-c:v", "mpeg2video",
                    "-c:a", "pcm_s16le", "-ar", "48000", path], check=True, timeout=120)


def setUpModule():
    tmp = tempfile.TemporaryDirectory(prefix="vantrel-vdcp-")
    _env["tmp"] = tmp
    t = tmp.name
    data = os.path.join(t, "data")
    os.makedirs(os.path.join(data, "media"))
    os.makedirs(os.path.join(data, "many"))
    os.makedirs(os.path.join(t, "meta"))
    os.makedirs(os.path.join(t, "lib"))
    clip(os.path.join(data, "media", "CLIP1.mxf"), 10)
    shutil.copy(os.path.join(data, "media", "CLIP1.mxf"), os.path.join(data, "media", "CLIP2.mxf"))
    clip(os.path.join(data, "many", "C01.mxf"), 1)
    for i in range(2, 26):
        shutil.copy(os.path.join(data, "many", "C01.mxf"), os.path.join(data, "many", "C%02d.mxf" % i))
    lib = Service(LIB, ["--lib-root=%s" % data, "--lib-meta=%s/meta" % t, "--lib-ext=mxf",
                        "--ffprobe=%s" % FFPROBE, "--ffmpeg=%s" % FFMPEG, "--bypass-transfer=",
                        "--bypass-transcoder=", "--bypass-io=", "--templates=%s/tmpls" % t],
                  tmpdir=os.path.join(t, "lib"), ready_timeout=30)
    lib.start()
    _env["lib"] = lib
    rpc = lib.rpc(timeout=60).VantrelLib

    def listed():
        media = rpc.LibListItems("media")
        many = rpc.LibListItems("many")
        probed = all(float(i.get("duration") or 0) > 0 for i in media.get("list", []) + many.get("list", []))
        return media["result"] == 2 and many["result"] == 25 and probed
    if not wait_for(listed, 180, 0.2):
        raise AssertionError("library did not list the clips: %s" % lib.log_text()[-3000:])
    os.makedirs(os.path.join(t, "io"))
    io = Service(IO, ["--video-device=testdeck", "--external-register=%s" % TESTDECK,
                      "--settings=%s/io/settings.txt" % t, "--lib=127.0.0.1:%d" % lib.port],
                 env=dict(os.environ, TEMP=os.path.join(t, "io")), tmpdir=os.path.join(t, "io"), ready_timeout=30)
    io.start()
    _env["io"] = io
    io.rpc().VantrelIO.SettingsSetValue("mode", "dv_pal")


def tearDownModule():
    for name in ("io", "lib"):
        svc = _env.get(name)
        if svc:
            try:
                svc.stop()
            finally:
                svc.close()
    _env["tmp"].cleanup()


class Gateway(unittest.TestCase):
    root = "media"

    def setUp(self):
        self.line = Line()
        self.addCleanup(self.line.close)
        self.gw = Daemon(PROGRAM, ["--serial=%s" % self.line.path, "--lib=127.0.0.1:%d" % _env["lib"].port,
                                   "--io=127.0.0.1:%d" % _env["io"].port, "--root=%s" % self.root],
                         ready_line="serial_proc: entering idx=0", ready_timeout=30)
        self.gw.start()
        self.addCleanup(self.gw.close)
        self.engine = _env["io"].rpc().VantrelIO

    def tearDown(self):
        rc = self.gw.stop()
        self.assertEqual(0, rc, self.gw.stderr_text()[-2000:])
        self.assertTrue(self.gw.log_text().rstrip().endswith("Bye!"), self.gw.log_text()[-1000:])

    def ask(self, request):
        return self.line.ask(request)

    def status_becomes(self, request, want, timeout=10.0):
        got = wait_for(lambda: self.ask(request) == want and want, timeout, 0.05)
        self.assertEqual(want, got or self.ask(request))


class AnySetUp(Gateway):
    def test_answers_without_a_port(self):
        self.assertEqual("04", self.ask(STOP))
        self.line.write("02 02 10 00 F1")
        self.assertTrue(self.line.silent())
        self.assertEqual(DEVICE_TYPE_REPLY, self.ask(DEVICE_TYPE))
        self.assertEqual(NO_PORT, self.ask(STATUS_01))
        self.assertEqual("02 03 30 81 01 4E", self.ask("02 04 30 01 01 00 CE"))
        self.assertEqual("02 05 30 96 00 00 00 3A", self.ask("02 0A 30 16 43 4C 49 50 31 20 20 20 01"))

    def test_unprocessed_unrecognised_and_short_frames_get_no_reply(self):
        self.line.write("02 02 10 02 EE")
        self.assertTrue(self.line.silent())
        self.assertTrue(self.gw.wait_log("serial_handler: unprocessed [VDCP_CMD_RECORD]"))
        self.line.write("41 42")
        self.assertTrue(self.line.silent())
        self.assertTrue(self.gw.wait_log("UNRECOGNIZED sequnce [2]:  41 42\n"), self.gw.log_text()[-1000:])
        self.assertEqual("04", self.ask("02 03 20 22 01 BD"))
        for short in ("02 02 20 24 BC", "02 05 A0 24 FF 41 42 BA"):
            self.line.write(short)
            self.assertTrue(self.line.silent(), short)
        self.assertNotIn("io_async_enqueu", self.gw.log_text())

    def test_stream_reassembly(self):
        for b in hexbytes(STOP):
            self.line.write(bytes([b]))
            time.sleep(0.02)
        self.assertEqual("04", self.line.expect_reply())
        self.line.write(hexbytes(STOP) + hexbytes(DEVICE_TYPE))
        self.assertEqual("04", hexstr(self.line.read(1)))
        self.assertEqual(DEVICE_TYPE_REPLY, self.line.expect_reply())
        noise = random.Random(30).randbytes(2048)
        self.line.write(noise)
        time.sleep(0.6)
        self.line.drain()
        self.assertEqual("04", self.ask(STOP))

    def test_id_list_and_size_from_the_library(self):
        self.assertEqual("02 14 30 91 00 00 43 4C 49 50 31 20 20 20 43 4C 49 50 32 20 20 20 CC",
                         self.ask("02 02 30 11 BF"))
        self.assertEqual("02 06 30 94 00 10 00 00 2C", self.ask("02 0A 30 14 43 4C 49 50 31 20 20 20 03"))
        self.assertEqual("02 06 30 94 00 00 00 00 3C", self.ask("02 0A 30 14 43 4C 49 50 20 20 20 20 14"))


class CueAndPlay(Gateway):
    def test_select_cue_play_stop_and_a_failed_cue(self):
        self.assertEqual("04", self.ask("02 03 20 22 02 BC"))
        self.assertEqual(NO_PORT, self.ask(STATUS_01))
        self.assertEqual("04", self.ask("02 03 20 22 01 BD"))
        self.status_becomes(STATUS_01, IDLE)

        self.assertEqual("04", self.ask("02 12 20 25 43 4C 49 50 31 20 20 20 00 02 00 00 00 04 00 00 FC"))
        self.status_becomes(STATUS_01, "02 05 30 85 01 8C 00 BE")
        items = self.engine.PlaylistItems()
        self.assertEqual(1, items["result"], items)
        first = items["list"][0]
        self.assertEqual(("CLIP1", 50, 100, 0), (first["cookie"], first["in"], first["dur"], first["idx"]), first)
        self.assertIn("CLIP1", first["name"])

        self.assertEqual("04", self.ask(PLAY))
        self.status_becomes(STATUS_01, "02 05 30 85 01 04 00 46")
        self.assertEqual("02 0B 30 87 01 43 4C 49 50 31 20 20 20 8F", self.ask("02 02 30 07 C9"))
        self.assertEqual("04", self.ask(STOP))
        self.status_becomes(STATUS_01, IDLE)

        count = self.engine.GetStatus()["playlist_count"]
        self.assertEqual("04", self.ask("02 0A 20 24 4E 4F 50 45 20 20 20 20 0A"))
        self.status_becomes("02 03 30 05 04 C7", "02 06 30 85 04 00 02 00 45")
        self.assertEqual(count, self.engine.GetStatus()["playlist_count"])
        self.assertIn("io_async_cue: vantrel_io_basename_item(media/NOPE#)=", self.gw.log_text())


class ManyItems(Gateway):
    root = "many"

    def test_id_list_then_next_twice(self):
        def ids(first, n):
            return " ".join("43 %02X %02X 20 20 20 20 20" % (0x30 + i // 10, 0x30 + i % 10)
                            for i in range(first, first + n))
        r = self.ask("02 02 30 11 BF")
        self.assertTrue(r.startswith("02 54 30 91 00 0F " + ids(1, 10)), r)
        r = self.ask("02 02 30 02 CE")
        self.assertTrue(r.startswith("02 54 30 82 00 05 " + ids(11, 10)), r)
        self.assertEqual("02 2C 30 82 00 00 43 32 31 20 20 20 20 20 43 32 32 20 20 20 20 20 43 32 33 20 20 20 20 20 "
                         "43 32 34 20 20 20 20 20 43 32 35 20 20 20 20 20 E6", self.ask("02 02 30 02 CE"))


if __name__ == "__main__":
    unittest.main()
