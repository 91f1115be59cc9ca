"""VantrelLCD against the real services: the built VantrelLib over clips
made with ffmpeg and the built VantrelIO on the testdeck card, read page by
page from a pseudo-terminal while the engine idles, plays, pauses, plays at
speed 2.0 and records."""
import os
import subprocess
import tempfile
import time
import unittest

from lcd_support import Lcd, cell, rows_of
from vantrel_test import Service, binary, free_port, wait_for

LIB = binary("src/lib/VantrelLib")
IO = binary("src/io/VantrelIO")
TESTDECK = binary("tests/io/libtestdeck.so")
FFMPEG = "/usr/bin/ffmpeg"
FFPROBE = "/usr/bin/ffprobe"


class Channels(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory(prefix="vantrel-lcd-")
        t = cls.tmp.name
        data = os.path.join(t, "data")
        for d in (data, os.path.join(t, "meta"), os.path.join(t, "lib"), os.path.join(t, "io")):
            os.makedirs(d)
        subprocess.run([FFMPEG, "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=720x576:rate=25:duration=8",
                        "-f", "lavfi", "-i", "sine=sample_rate=48000:duration=8", "-c:v", "mpeg2video",
                        "-c:a", "pcm_s16le", os.path.join(data, "clip1.mxf")], check=True, timeout=120)
        cls.lib = Service(LIB, ["--lib-root=%s" % data, "--lib-meta=%s/meta" % t, "--lib-ext=mxf",
                                "--ffprobe=%s" % FFPROBE, "--ffmpeg=%s" % FFMPEG, "--bypass-transfer=",
                                "--bypass-transcoder=", "--bypass-io=", "--templates=%s/tmpls" % t],
                          tmpdir=os.path.join(t, "lib"), ready_timeout=30)
        cls.lib.start()
        cls.lib_rpc = cls.lib.rpc(timeout=60).VantrelLib

        def probed():
            items = cls.lib_rpc.LibListItems("").get("list", [])
            return len(items) == 1 and float(items[0].get("duration") or 0) > 0
        if not wait_for(probed, 120, 0.2):
            cls.lib.close()
            raise AssertionError("library did not list the clip: %s" % cls.lib.log_text()[-3000:])
        cls.io = Service(IO, ["--video-device=testdeck", "--external-register=%s" % TESTDECK,
                              "--settings=%s/io/settings.txt" % t, "--lib=127.0.0.1:%d" % cls.lib.port],
                         env=dict(os.environ, TEMP=os.path.join(t, "io")), tmpdir=os.path.join(t, "io"),
                         ready_timeout=30)
        cls.io.start()
        cls.engine = cls.io.rpc().VantrelIO
        assert cls.engine.SettingsSetValue("mode", "dv_pal")["result"] == 0

    @classmethod
    def tearDownClass(cls):
        try:
            for svc in (cls.io, cls.lib):
                try:
                    svc.stop(timeout=30)
                finally:
                    svc.close()
        finally:
            cls.tmp.cleanup()

    def next_channel_page(self, lcd, after):
        """Rows of the first channel page whose calls came after `after`."""
        def page():
            for i, (at, data) in enumerate(lcd.display.pages):
                if at >= after + 1.0 and rows_of(data)[0].startswith("1:"):
                    return rows_of(data)
            return None
        rows = wait_for(page, 45, 0.1)
        self.assertTrue(rows, [rows_of(p) for _, p in lcd.display.pages])
        return rows

    def test_library_and_engine_states(self):
        dead = free_port()
        before = self.lib_rpc.LibState(0)
        lcd = Lcd(["--lib=127.0.0.1:%d" % self.lib.port, "--io=127.0.0.1:%d" % self.io.port,
                   "--io=127.0.0.1:%d" % dead])
        self.addCleanup(lcd.close)
        lcd.start()
        lcd.display.wait_pages(1, 15)
        after = self.lib_rpc.LibState(0)
        pages = lcd.display.wait_pages(3, 45)
        self.assertEqual(len(pages), 3)
        main = rows_of(pages[0][1])
        self.assertEqual(main[3], cell("CLIPS: %d" % after["total_items"]))
        # Other programs write to the same disk meanwhile: the figure lies
        # between the two readings, give or take what moved during the calls.
        self.assertRegex(main[2], r"^FREE: \d+ Mb *$")
        shown = int(main[2].split()[1])
        low, high = sorted(s["free_space"] // 1048576 for s in (before, after))
        self.assertTrue(low - 64 <= shown <= high + 64, (shown, low, high))
        self.assertEqual(rows_of(pages[1][1]), [cell("1:IDLE"), cell("2:Offline"), cell("3:Not set"),
                                                cell("4:Not set")])
        # Two engines: no third page, and the cycle keeps its 10 s.
        self.assertTrue(rows_of(pages[2][1])[0].startswith("IP: "))
        self.assertGreaterEqual(pages[2][0] - pages[1][0], 9.9)

        v = self.engine
        self.assertEqual(0, v.CuePlay()["result"])
        v.PlaylistLoop(-1)  # the clip repeats while the pages go by
        self.assertEqual(1, v.GetStatus()["loop"])
        self.assertEqual(0, v.PlaylistAppend("clip1.mxf", 0, 0, "", "", "c1")["result"], self.io.log_text()[-2000:])
        self.assertEqual(0, v.Play()["result"])
        self.assertTrue(wait_for(lambda: v.GetStatus()["status"] > 0, 20))
        self.assertEqual(self.next_channel_page(lcd, time.monotonic())[0], cell("1:PLAY clip1.mxf"))
        self.assertEqual(0, v.Pause()["result"])
        self.assertEqual(self.next_channel_page(lcd, time.monotonic())[0], cell("1:PAUS clip1.mxf"))
        self.assertEqual(0, v.Play(2.0)["result"])
        self.assertEqual(2.0, v.GetStatus()["playlist_speed"])
        self.assertEqual(self.next_channel_page(lcd, time.monotonic())[0], cell("1:VPLY clip1.mxf"))
        self.assertEqual(0, v.Stop()["result"])

        self.assertEqual(0, v.SettingsSetValue("enc", "IMX50.mxf")["result"])
        self.assertEqual(0, v.CueRecord("rec1", "ck1")["result"], self.io.log_text()[-3000:])
        st = v.GetStatus()
        self.assertEqual(-1, st["status"])
        # The engine names the recording's file; the row shows its last part.
        name = st["name"].rsplit("/", 1)[-1]
        self.assertTrue(name.startswith("rec1"), st["name"])
        self.assertEqual(self.next_channel_page(lcd, time.monotonic())[0], cell("1:REC  " + name))
        self.assertEqual(0, v.Record()["result"])
        self.assertEqual(-2, v.GetStatus()["status"])
        self.assertEqual(self.next_channel_page(lcd, time.monotonic())[0], cell("1:REC  " + name))
        self.assertEqual(0, v.Stop()["result"])
        self.assertEqual(lcd.stop(), 0)
        self.assertEqual(lcd.display.stray, b"")


if __name__ == "__main__":
    unittest.main()
