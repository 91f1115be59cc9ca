"""The MLT job end to end: requests through the built transcoder, sources
resolved by the built library on a temporary root, files written by MLT's
avformat consumer and read back with ffprobe, ffmpeg's astats and
signalstats; the hand-off to the transfer service through the library's
relay."""
import os
import subprocess
import tempfile
import unittest

from recording_stub import RecordingStub
from vantrel_test import Service, binary, free_port, wait_for
from transcoder_rig import (Rig, ffmpeg, channel_rms, luma_means, probe, streams, video_frames, make_av)

TARGETED = "/tmp/vantrel-transcoder-preset-target.mxf"
TRANSFER = binary("src/filetransfer/VantrelFileTransfer")
FTP_SERVER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "filetransfer", "ftp_server.py")


class MltJobs(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.stub = RecordingStub().start()
        cls.rig = Rig(lim=2, lib_extra=["--bypass-transfer=%s" % cls.stub.endpoint])
        r = cls.rig
        make_av(r.path("two.mov"), audio=((440, 2), (880, 2)))
        # Channels 0 and 2 silent, 1 and 3 a tone.
        make_av(r.path("quad.mov"), audio=(([0, 1000], 2), ([0, 1000], 2)))
        # Frame n has the luma 16 + n.
        ffmpeg("-f", "lavfi", "-i", "color=black:size=720x576:rate=25:duration=8", "-vf",
               "format=yuv422p,geq=lum='16+N':cb=128:cr=128", "-c:v", "mpeg2video", "-qscale:v", "1", "-g", "1",
               r.path("ramp.mov"))
        with open(r.path("blocker.txt"), "w") as f:
            f.write("x")
        r.start_lib()
        r.wait_items(3)
        r.start()

    @classmethod
    def tearDownClass(cls):
        cls.rig.close()
        cls.stub.stop()

    def log(self):
        return self.rig.tc.log_text()

    def test_requests_that_fail_before_the_encoding(self):
        r = self.rig
        cases = [
            (dict(profile="dv_pal"), "failed to parse profile"),
            (dict(profile="nosuch/IMX50.mxf"), "failed to init profile [nosuch]"),
            (dict(profile="dv_pal/../x"), "failed to find preset [../x]"),
            (dict(profile="dv_pal/a/b"), "failed to find preset [a/b]"),
            (dict(profile="dv_pal/.."), "failed to find preset [..]"),
            (dict(profile="dv_pal/absent.mxf"), "failed to find preset [absent.mxf]"),
            (dict(factory="ffmpeg"), "factory [ffmpeg] not implemented"),
            (dict(src="missing.mov"), "object [missing.mov] located at [%s] not found" % r.path("missing.mov")),
            (dict(audio_conf=9), "audio_conf [9] out of range"),
            (dict(audio_conf=-2), "audio_conf [-2] out of range"),
            (dict(in_="abc", dur="50"), "invalid cut [abc][50]"),
            (dict(in_="10", dur="0"), "invalid cut [10][0]"),
            (dict(in_="-1", dur="5"), "invalid cut [-1][5]"),
            (dict(dst="/blocker.txt/c.mxf"), "encoding of [%s] produced no output" % r.path("blocker.txt/c.mxf")),
            # A list whose producers all fail has no length: nothing is encoded.
            (dict(src="nosuchproducer:", factory="mltp", dst="/out/empty.mxf"),
             "encoding of [%s] produced no output" % r.path("out/empty.mxf")),
        ]
        ids = []
        for kw, _ in cases:
            args = dict(src="two.mov", dst="/out/fail.mxf")
            args.update(kw)
            src, dst = args.pop("src"), args.pop("dst")
            ids.append(r.add(src, dst, **args))
        for rid, (kw, error) in zip(ids, cases):
            it = r.wait_state(rid, timeout=60)
            self.assertEqual((3, error), (it["state"], it["error"]), kw)
        self.assertFalse(os.path.exists(r.path("out/fail.mxf")))
        self.assertIn("failed to parse profile", self.log())

    def test_renders_to_planted_links_write_nothing_outside(self):
        r = self.rig
        out = os.path.join(r.dir, "outside")
        os.makedirs(out)
        with open(os.path.join(out, "victim.mxf"), "wb") as f:
            f.write(b"VICTIM")
        with open(r.path("out/keep.txt"), "wb") as f:
            f.write(b"KEEP")
        os.symlink(out, r.path("out/dirlink"))
        os.symlink(os.path.join(out, "victim.mxf"), r.path("out/victim_link.mxf"))
        os.symlink("keep.txt", r.path("out/alias.mxf"))
        refused = "library (http://127.0.0.1:%d/RPC2) connect failed, r=-13" % r.lib.port
        # A link that leaves the root is refused by the library; one that
        # stays inside is replaced by the rendered file, never written through.
        cases = [("/out/victim_link.mxf", 3, refused), ("/out/dirlink/new.mxf", 3, refused),
                 ("/out/alias.mxf", 2, "")]
        ids = [r.add("colour:red", dst, factory="mltp", in_="0", dur="10") for dst, _, _ in cases]
        for rid, (dst, state, error) in zip(ids, cases):
            it = r.wait_state(rid, timeout=120)
            self.assertEqual((state, error), (it["state"], it["error"]), dst)
        self.assertEqual(["victim.mxf"], os.listdir(out))
        with open(os.path.join(out, "victim.mxf"), "rb") as f:
            self.assertEqual(b"VICTIM", f.read())
        with open(r.path("out/keep.txt"), "rb") as f:
            self.assertEqual(b"KEEP", f.read())
        self.assertFalse(os.path.islink(r.path("out/alias.mxf")))
        self.assertEqual(10, video_frames(r.path("out/alias.mxf")))
        self.assertEqual([], [n for n in os.listdir(r.path("out")) if n.startswith(".")])

    def test_producers_cut_into_an_imx_file(self):
        it = self.rig.run("colour:red", "/out/c.mxf", factory="mltp", in_="100", dur="50")
        self.assertEqual((2, 100, ""), (it["state"], it["progress"], it["error"]))
        st = streams(self.rig.path("out/c.mxf"), count=True)
        v = [s for s in st if s["codec_type"] == "video"][0]
        self.assertEqual((720, 608, "50"), (v["width"], v["height"], v["nb_read_frames"]))

    def test_cut_renders_the_asked_frames(self):
        it = self.rig.run("ramp.mov", "/out/ramp.mxf", in_="100", dur="50")
        self.assertEqual(2, it["state"], it)
        means = luma_means(self.rig.path("out/ramp.mxf"))
        self.assertEqual(50, len(means))
        # The render maps the levels linearly with black kept at 16, so the
        # source frame n shows as 16 + n * scale: the first and last frames
        # name 100 and 149 by their ratio (99 or 101 would be 0.5% away).
        lifts = [m - 16 for m in means]
        self.assertAlmostEqual(149 / 100, lifts[49] / lifts[0], delta=0.002)
        steps = [b - a for a, b in zip(lifts, lifts[1:])]
        self.assertLess(max(steps) - min(steps), 0.1)
        self.assertAlmostEqual(lifts[0] / 100, steps[0], delta=0.02)

    def test_audio_from_the_source_streams(self):
        it = self.rig.run("two.mov", "/out/two.mxf", profile="dv_pal/TEST_MXF.mxf")
        self.assertEqual(2, it["state"], it)
        audio = [s for s in streams(self.rig.path("out/two.mxf")) if s["codec_type"] == "audio"]
        self.assertEqual([2, 2], [s["channels"] for s in audio])
        for i in (0, 1):
            self.assertTrue(all(x > -30 for x in channel_rms(self.rig.path("out/two.mxf"), i)), i)
        self.assertIn("transcode_mlt: channels=[4]", self.log())
        self.assertIn("[channels.1]=[2]", self.log())

    def test_audio_layout_and_map(self):
        it = self.rig.run("quad.mov", "/out/quad.mxf", profile="dv_pal/TEST_MXF.mxf", audio_conf=3, audio_map="1032")
        self.assertEqual(2, it["state"], it)
        path = self.rig.path("out/quad.mxf")
        audio = [s for s in streams(path) if s["codec_type"] == "audio"]
        self.assertEqual([2, 2], [s["channels"] for s in audio])
        for i in (0, 1):
            left, right = channel_rms(path, i)
            self.assertGreater(left, -30, i)
            self.assertLess(right, -80, i)
        self.assertIn("transcode_mlt: setting [channels][4]", self.log())

    def test_timecode_osd_and_preset_target(self):
        r = self.rig
        if os.path.exists(TARGETED):
            os.remove(TARGETED)
        a = r.add("colour:blue", "/out/plain.mxf", factory="mltp", in_="0", dur="10")
        b = r.add("colour:blue", "/out/osd.mxf", factory="mltp", in_="0", dur="10", osd="TC", timecode="10:00:00:00")
        c = r.add("colour:blue", "/out/targeted.mxf", factory="mltp", in_="0", dur="10",
                  profile="dv_pal/TEST_TARGETED.mxf")
        for rid in (a, b, c):
            self.assertEqual(2, r.wait_state(rid)["state"], rid)
        tags = probe(r.path("out/osd.mxf"), "-show_entries", "format_tags=timecode")["format"].get("tags", {})
        self.assertEqual("10:00:00:00", tags.get("timecode"))
        plain = luma_means(r.path("out/plain.mxf"), crop="crop=720:576:0:32")
        osd = luma_means(r.path("out/osd.mxf"), crop="crop=720:576:0:32")
        self.assertEqual(10, len(osd))
        self.assertGreater(max(abs(x - y) for x, y in zip(plain, osd)), 0.2)
        self.assertEqual(10, video_frames(r.path("out/targeted.mxf")))
        self.assertFalse(os.path.exists(TARGETED))

    def test_result_handed_to_the_transfer_service_through_the_library(self):
        r = self.rig
        self.stub.clear()
        it = r.run("colour:green", "/out/h.mxf", factory="mltp", in_="0", dur="5", transfer_target="t1",
                   transfer_f_delete=1)
        self.assertEqual(2, it["state"])
        calls = self.stub.wait_calls(lambda cs: [c for c in cs if c[0] == "VantrelFileTransfer.RequestAdd"], 60)
        self.assertEqual([["t1", 0, 1, "/out/h.mxf", "h.mxf"]], [c[1] for c in calls])
        self.assertTrue(r.tc.wait_log("send to transfer [t1], r=0", 30))
        self.assertEqual(1, len(self.stub.calls_of("VantrelFileTransfer.RequestAdd")))


def read_bytes(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except OSError:
        return None


@unittest.skipUnless(os.path.exists(TRANSFER), "VantrelFileTransfer is not in this build")
class HandOffToFtp(unittest.TestCase):
    """The whole chain: transcoder -> library relay -> transfer service ->
    pyftpdlib on loopback. The FTP server is throttled so the upload takes
    seconds: the library file is still there when the render is done and a
    hard link keeps its bytes after the transfer service removes it."""

    def test_result_reaches_the_ftp_target_and_leaves_the_library(self):
        tmp = tempfile.TemporaryDirectory(prefix="vantrel-tc-ftp-")
        self.addCleanup(tmp.cleanup)
        ftp_root = os.path.join(tmp.name, "ftp")
        os.makedirs(ftp_root)
        ftp_port = free_port()
        ftp = subprocess.Popen(["/usr/bin/python3", FTP_SERVER, str(ftp_port), ftp_root, "tc", "tc-pw", "262144"],
                               stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: (ftp.terminate(), ftp.wait(10), ftp.stdout.close()))
        self.assertEqual(b"ready\n", ftp.stdout.readline())

        # The library relays to the transfer service and the transfer
        # service resolves library paths through the library: the library's
        # port is chosen first.
        rig = Rig()
        self.addCleanup(rig.close)
        lib_port = free_port()
        transfer = Service(TRANSFER, ["--db=%s/transfer.db" % tmp.name, "--lib=127.0.0.1:%d" % lib_port],
                           tmpdir=tmp.name, ready_timeout=30).start()
        self.addCleanup(transfer.close)
        rig.lib_extra.append("--bypass-transfer=127.0.0.1:%d" % transfer.port)
        rig.start_lib(lib_port).start()
        with transfer.rpc() as tr:
            self.assertEqual({"result": 0}, tr.VantrelFileTransfer.TargetAdd(
                "t1", "ftp", "FTP out", "127.0.0.1", str(ftp_port), "/", "tc", "tc-pw"))

        it = rig.run("colour:green", "/out/c.mxf", factory="mltp", in_="0", dur="5", transfer_target="t1",
                     transfer_f_delete=1)
        self.assertEqual(2, it["state"], it["error"])
        kept = os.path.join(tmp.name, "kept.mxf")
        os.link(rig.path("out/c.mxf"), kept)
        library_bytes = read_bytes(kept)
        self.assertGreater(len(library_bytes), 100000)

        with transfer.rpc() as tr:
            reqs = wait_for(lambda: tr.VantrelFileTransfer.RequestsList(-1, 0, 100).get("list"), 30)
            self.assertEqual(1, len(reqs), reqs)
            rid = reqs[0]["id"]
            item = wait_for(lambda: (lambda g: g if g["state"] in (2, 3, 4) else None)(
                tr.VantrelFileTransfer.RequestGet(rid)["item"]), 120, 0.1)
        self.assertTrue(item, transfer.log_text()[-3000:])
        self.assertEqual(2, item["state"], item["error"])
        self.assertEqual(("t1", 0, 1, "/out/c.mxf", "c.mxf"),
                         (item["target"], item["f_import"], item["f_delete"], item["object_local"],
                          item["object_remote"]))
        self.assertEqual(library_bytes, read_bytes(os.path.join(ftp_root, "c.mxf")))
        self.assertTrue(wait_for(lambda: not os.path.exists(rig.path("out/c.mxf")), 30))
        # The real service answers with the new request's id.
        self.assertTrue(rig.tc.wait_log("send to transfer [t1], r=%d" % rid, 30), rig.tc.log_text()[-3000:])
        self.assertIn("RequestAdd: [t1][0][1][/out/c.mxf][c.mxf]", transfer.log_text())


if __name__ == "__main__":
    unittest.main()
