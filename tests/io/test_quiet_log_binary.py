"""What the engine logs on its own, from outside: idle, cued, playing a clip
and a plain template in a loop, and holding a still, against the stand-in
library on testdeck."""
import os
import re
import time
import unittest

from test_ctl_binary import Engine
from vantrel_test import run, wait_for


class QuietLog(Engine):
    """The engine on its own logs under a line a second: idle, cued, playing
    a clip and a plain template in a loop, and holding a still."""

    LINE_TIME = re.compile(r"^..\[(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)\.(\d{3})\] ", re.M)
    WINDOW = 5.0

    def lines_between(self, t0, t1):
        text = self.svc.log_text()
        lines = []
        for m in self.LINE_TIME.finditer(text):
            t = time.mktime(time.strptime(m.group(1), "%Y-%m-%d %H:%M:%S")) + int(m.group(2)) / 1000.0
            if t0 <= t < t1:
                lines.append(text[m.start():text.find("\n", m.start())])
        return lines

    def assert_quiet(self, what):
        # A rate is measured over a time: what the engine logged on its own
        # during the window, read once a line of ours after it is written.
        t0 = time.time()
        time.sleep(self.WINDOW)
        t1 = time.time()
        self.marks = getattr(self, "marks", 900000) + 1
        self.rpc.VantrelIO.PlaylistItem(self.marks)
        marker = "ctl_method_PlaylistItem: [%d]" % self.marks
        self.assertTrue(wait_for(lambda: marker in self.svc.log_text(), timeout=30))
        # MLT's report of each frame a busy machine made it drop is the
        # machine's doing, not the engine's chatter.
        lines = [line for line in self.lines_between(t0, t1) if "] MLT: dropped video frame " not in line]
        self.assertLess(len(lines), self.WINDOW, "%s: %d lines in %.0f s:\n%s" %
                        (what, len(lines), self.WINDOW, "\n".join(lines[:40])))

    def test_idle_cued_playing_and_still_engine_logs_under_a_line_a_second(self):
        clip = os.path.join(self.tmp, "tones.mxf")
        rc, _, err = run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=720x576:rate=25:duration=2",
                          "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=2", "-f", "lavfi", "-i",
                          "sine=frequency=1000:sample_rate=48000:duration=2", "-filter_complex",
                          "[1:a][2:a]join=inputs=2:channel_layout=stereo[a]", "-map", "0:v", "-map", "[a]",
                          "-c:v", "mpeg2video", "-q:v", "4", "-c:a", "pcm_s16le", clip], timeout=60)
        self.assertEqual(0, rc, err)
        self.stub.items["clip"] = clip
        # The plain shape of a document: a producer and a playlist entry.
        self.stub.template_document = (
            '<?xml version="1.0"?>\n<mlt><producer id="p"><property name="resource">%s</property>'
            '<filter mlt_service="mute_mask"><property name="value">1</property></filter></producer>'
            '<playlist id="main"><entry producer="p" in="0" out="49"/></playlist></mlt>\n' % clip)
        self.start()
        self.dv_pal()
        v = self.rpc.VantrelIO
        self.assert_quiet("idle")
        self.assertEqual(0, v.CuePlay()["result"])
        self.assert_quiet("cued")
        self.assertEqual(0, v.PlaylistInsert(0, "clip", 0, 50, "", "", "ck")["result"], self.svc.log_text()[-3000:])
        self.assertEqual({"result": 0}, v.PlaylistInsertTemplate(1, "tmpl", 0, 49, [], {}, "t"))
        self.assertEqual(0, v.PlaylistLoop(1)["result"])
        self.assertEqual(0, v.Play(1.0)["result"])
        self.assertTrue(wait_for(lambda: self.status()["playlist_pos"] > 0, timeout=30), self.svc.log_text()[-3000:])
        self.assert_quiet("playing")
        self.assertEqual(2, self.status()["playlist_count"])
        self.assertEqual(0, v.Play(0.0)["result"])
        self.assert_quiet("still")
        self.stop_cleanly()


if __name__ == "__main__":
    unittest.main()
