"""What the output shows around a cue, read back from an MXF file written by
MLT's avformat consumer: between CuePlay and the clip the idle picture of an
empty playlist (black, silence), then every frame of the clip as processed
(an IMX clip cropped, the OSD over it); never MLT's white default picture,
in the first run after start nor after a Stop with the OSD changed. The
file goes on through stills: a clip cued from idle (the channel
automation's pattern) stands still first, then plays into the file."""
import os
import re
import subprocess
import tempfile
import time
import unittest

from test_ctl_libstub import LibStub
from vantrel_test import Service, binary, run

PROGRAM = binary("src/io/VantrelIO")
FRAMES = 50
# The engine output's read-ahead ("playback_consumer_buffer", its default).
OUTPUT_BUFFER = 10
WHITE, GREY, BLACK = 235, 128, 16


def make_clip(path, height):
    """Black, 32 white lines at the top (the blanking of an IMX picture, or
    picture at 576 lines) and a grey band that marks the clip's own frames
    (rows 300-331 once the clip shows at 576 lines); a 1 kHz tone."""
    grey_y = 300 + (height - 576)
    rc, _, err = run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                      "color=c=black:size=720x%d:rate=25,drawbox=x=0:y=0:w=720:h=32:color=white:t=fill,"
                      "drawbox=x=60:y=%d:w=600:h=32:color=gray:t=fill" % (height, grey_y),
                      "-f", "lavfi", "-i", "sine=frequency=1000:sample_rate=48000", "-t", "2", "-filter_complex",
                      "[1:a]pan=stereo|c0=c0|c1=c0[a]", "-map", "0:v", "-map", "[a]", "-c:v", "mpeg2video",
                      "-pix_fmt", "yuv422p", "-b:v", "30M", "-c:a", "pcm_s16le", path], timeout=60)
    assert rc == 0, err


def frame_stats(path):
    """Per frame: luma inside the top 32 lines, then luma and chroma where
    the grey band shows (clear of the OSD)."""
    def probe(graph, keys):
        p = subprocess.run(["ffprobe", "-v", "error", "-f", "lavfi", "-i", "movie=%s,%s,signalstats" % (path, graph),
                            "-show_entries", "frame_tags=" + ",".join("lavfi.signalstats." + k for k in keys),
                            "-of", "csv=p=0"], capture_output=True, text=True, timeout=120)
        return [[float(x) for x in line.split(",")] for line in p.stdout.split()]
    top = probe("crop=720:16:0:8", ["YAVG"])
    mid = probe("crop=560:24:80:304", ["YAVG", "UAVG", "VAVG"])
    return [(t[0], m[0], m[1], m[2]) for t, m in zip(top, mid)]


def max_volume(path, seconds):
    p = subprocess.run(["ffmpeg", "-v", "info", "-i", path, "-map", "0:a:0", "-af",
                        "atrim=end=%.3f,volumedetect" % seconds, "-f", "null", "-"],
                       capture_output=True, text=True, timeout=120)
    m = re.search(r"max_volume: (-?[\d.]+|-inf) dB", p.stderr)
    return float(m.group(1)) if m else None


class CueOutput(unittest.TestCase):
    def setUp(self):
        self._tmp = tempfile.TemporaryDirectory(prefix="vantrel-cue-")
        self.addCleanup(self._tmp.cleanup)
        self.tmp = self._tmp.name
        self.stub = LibStub(self.tmp).__enter__()
        self.addCleanup(self.stub.__exit__)
        for name, height in [("c608", 608), ("c576", 576)]:
            path = os.path.join(self.tmp, name + ".mxf")
            make_clip(path, height)
            self.stub.items[name] = path
        self.out = os.path.join(self.tmp, "out.mxf")
        self.svc = Service(PROGRAM, ["--video-device=avformat:%s" % self.out,
                                     "--settings=%s" % os.path.join(self.tmp, "settings.txt"),
                                     "--lib=%s" % self.stub.endpoint], tmpdir=self.tmp, ready_timeout=30)
        self.svc.start()
        self.addCleanup(self.svc.close)

    def wait(self, pred, what, timeout=30):
        deadline = time.monotonic() + timeout
        while not pred():
            self.assertLess(time.monotonic(), deadline, what)
            time.sleep(0.02)

    def size(self):
        try:
            return os.path.getsize(self.out)
        except FileNotFoundError:
            return -1

    def play_once(self, v, name, run_name):
        """CuePlay, the clip inserted once the output is writing the empty
        playlist, Play, and Stop once the clip has ended and its frames are
        out. Returns the output file of the run."""
        self.assertEqual(0, v.CuePlay()["result"])
        seen = set()

        def writing():
            seen.add(self.size())
            return len(seen - {-1, 0}) >= 2
        self.wait(writing, "the output writes nothing while the playlist is empty")
        self.assertEqual(0, v.PlaylistInsert(0, name, 0, FRAMES, "", "", run_name)["result"],
                         self.svc.log_text()[-3000:])
        self.assertEqual(0, v.Play()["result"])

        def ended():
            st = v.GetStatus()
            return st["playlist_pos"] == FRAMES - 1 and st["playlist_speed"] == 0.0
        self.wait(ended, "%s never reached its end" % run_name)
        # The output goes on through the still at the clip's end (a playout
        # output never ends on a still). The file output is paced to the
        # clock, so the frames the output had read ahead of the playlist's
        # end (its buffer) go out one per frame period after it: once the
        # file has grown that many times and twice more, the clip's last
        # frame is out.
        sizes = {self.size()}

        def grown():
            sizes.add(self.size())
            return len(sizes) >= OUTPUT_BUFFER + 3
        self.wait(grown, "the output stopped at the clip's end")
        self.assertEqual(0, v.Stop()["result"])
        path = os.path.join(self.tmp, run_name + ".mxf")
        os.rename(self.out, path)
        return path

    def check_run(self, path, cropped, run_name):
        stats = frame_stats(path)
        self.assertTrue(stats, run_name)
        white = [i for i, (top, mid, _, _) in enumerate(stats) if mid > 200 or (cropped and top > 128)]
        self.assertEqual([], white, "%s: white or unprocessed frames" % run_name)
        clip = [i for i, (_, mid, _, _) in enumerate(stats) if abs(mid - GREY) < 40]
        self.assertTrue(clip, run_name)
        start = clip[0]
        self.assertEqual(list(range(start, len(stats))), clip, "%s: the clip's frames run to the end" % run_name)
        # Its frames, then the still of its last one up to the stop.
        self.assertGreaterEqual(len(clip), FRAMES, run_name)
        for i in clip:
            top = stats[i][0]
            self.assertLess(top, 40, "%s frame %d" % (run_name, i)) if cropped else \
                self.assertGreater(top, 200, "%s frame %d" % (run_name, i))
        # Before the clip: the idle picture, black with neutral chroma.
        for i in range(start):
            top, mid, u, v = stats[i]
            self.assertLess(max(top, mid), BLACK + 8, "%s idle frame %d: %s" % (run_name, i, stats[i]))
            self.assertLess(max(abs(u - 128), abs(v - 128)), 4, "%s idle frame %d: %s" % (run_name, i, stats[i]))
        if start >= 5:
            vol = max_volume(path, (start - 2) / 25.0)
            self.assertIsNotNone(vol, run_name)
            self.assertLess(vol, -80, "%s: sound before the clip" % run_name)
        return start

    def test_idle_picture_then_processed_clip_across_runs(self):
        with self.svc.rpc() as rpc:
            v = rpc.VantrelIO
            self.assertEqual(0, v.SettingsSetValue("mode", "dv_pal")["result"])
            outputs = []
            for round_no in range(2):
                for osd, name in [(None, "c608"), ("TC", "c608"), ("", "c576")]:
                    if osd is not None:
                        self.assertEqual(0, v.SettingsSetValue("playback_osd", osd)["result"])
                    run_name = "run%d-%s-%s" % (round_no, name, osd or "none")
                    outputs.append((self.play_once(v, name, run_name), name == "c608", run_name))
        self.assertEqual(0, self.svc.stop(), self.svc.stderr_text()[-3000:])
        idle = [self.check_run(path, cropped, run_name) for path, cropped, run_name in outputs]
        self.assertTrue(all(n > 0 for n in idle), idle)

    def test_cue_from_idle_stands_still_then_plays_into_the_file(self):
        # MLT's file consumer ends its output at the first still unless told
        # otherwise: the cued clip's still came first, and nothing was ever
        # written.
        self.stub.template_document = (
            '<?xml version="1.0"?>\n<mlt><producer id="clip" in="0" out="%d"><property name="resource">%s'
            '</property></producer><playlist id="main"><entry producer="clip" in="0" out="%d"/></playlist></mlt>\n'
            % (FRAMES - 1, self.stub.items["c576"], FRAMES - 1))
        with self.svc.rpc() as rpc:
            v = rpc.VantrelIO
            self.assertEqual(0, v.SettingsSetValue("mode", "dv_pal")["result"])
            self.assertEqual(0, v.PlaylistInsertTemplate(0, "c576", 0, FRAMES - 1, [], {}, "")["result"])
            sizes = {self.size()}
            self.wait(lambda: sizes.add(self.size()) or len(sizes - {-1, 0}) >= 2, "the still is not written")
            self.assertEqual(0, v.PlaylistSeekTo(0, 0)["result"])
            self.assertEqual(0, v.Play()["result"])

            def ended():
                st = v.GetStatus()
                return st["playlist_pos"] == FRAMES - 1 and st["playlist_speed"] == 0.0
            self.wait(ended, "the clip never reached its end")
            grown = {self.size()}
            self.wait(lambda: grown.add(self.size()) or len(grown) >= 3, "the output stopped at the clip's end")
        self.assertEqual(0, self.svc.stop(), self.svc.stderr_text()[-3000:])
        stats = frame_stats(self.out)
        clip = [i for i, (_, mid, _, _) in enumerate(stats) if abs(mid - GREY) < 40]
        self.assertGreaterEqual(len(clip), FRAMES, len(stats))
        self.assertEqual(list(range(clip[0], len(stats))), clip)

    def test_restart_keeps_the_earlier_output_beside_the_new_one(self):
        # An engine killed and started again (as the supervisor does) began
        # its output with a new file under the same name, and everything
        # aired before was gone. The file there is kept under the log's
        # rotation name, the time before the extension, "-1" when that name
        # is taken; the new run writes the configured name.
        def writing_run():
            with self.svc.rpc() as rpc:
                self.assertEqual(0, rpc.VantrelIO.CuePlay()["result"])
            sizes = set()
            self.wait(lambda: sizes.add(self.size()) or len(sizes - {-1, 0}) >= 3, "the output writes nothing")

        writing_run()
        self.svc.kill()
        with open(self.out, "rb") as f:
            aired = f.read()
        # Every name the move can take in the next minutes is taken but the
        # "-1" ones.
        taken = {}
        now = int(time.time())
        for t in range(now - 2, now + 300):
            name = "out-%s.mxf" % time.strftime("%Y%m%d_%H%M%S", time.localtime(t))
            taken[name] = ("taken %d" % t).encode()
            with open(os.path.join(self.tmp, name), "wb") as f:
                f.write(taken[name])
        self.svc.start()
        writing_run()
        self.assertEqual(0, self.svc.stop(), self.svc.stderr_text()[-3000:])
        self.assertLess(time.time(), now + 298, "the restart took longer than the names taken")

        kept = [n for n in os.listdir(self.tmp) if re.fullmatch(r"out-\d{8}_\d{6}-1\.mxf", n)]
        self.assertEqual(1, len(kept), sorted(os.listdir(self.tmp)))
        self.assertIn(kept[0][:-len("-1.mxf")] + ".mxf", taken)
        self.assertIn("kept [%s] as [%s]" % (self.out, os.path.join(self.tmp, kept[0])), self.svc.log_text())
        for name, text in taken.items():
            with open(os.path.join(self.tmp, name), "rb") as f:
                self.assertEqual(text, f.read(), name)
        kept_path = os.path.join(self.tmp, kept[0])
        with open(kept_path, "rb") as f:
            self.assertEqual(aired, f.read(), "the earlier output is not whole")
        for path in (kept_path, self.out):
            frames = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-count_frames",
                                     "-show_entries", "stream=nb_read_frames", "-of", "csv=p=0", path],
                                    capture_output=True, text=True, timeout=60).stdout.strip().rstrip(",")
            self.assertTrue(frames.isdigit() and int(frames) > 0, "%s: %r" % (path, frames))


if __name__ == "__main__":
    unittest.main()
