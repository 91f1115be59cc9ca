"""The loudness job and VantrelNormalizeInplace: the built normaliser run
by the built transcoder on files of the library, loudness read back with
ffmpeg's ebur128; the normaliser alone for its profiles."""
import os
import re
import subprocess
import unittest

from transcoder_rig import NORMALIZER, Rig, ffmpeg, loudness, make_av, packet_hashes


def log_path(rid):
    return "/tmp/inplace_normalize_%.5d.log" % rid


def make_loud(path, lufs, seconds=3):
    """A picture and a stereo tone brought to the given loudness."""
    raw = path + ".raw.mov"
    make_av(raw, seconds=seconds, audio=((1000, 2),))
    gain = lufs - loudness(raw)
    ffmpeg("-i", raw, "-map", "0", "-c:v", "copy", "-c:a", "pcm_s16le", "-af", "volume=%.3fdB" % gain, path)
    os.remove(raw)


class AudionormJobs(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.rig = Rig(lim=2)
        make_loud(cls.rig.path("quiet.mov"), -30)
        for i in range(20):
            make_loud(cls.rig.path("q%02d.mov" % i), -30, seconds=1)
        cls.rig.start_lib()
        cls.rig.wait_items(21)
        cls.rig.start()
        cls.planted = []

    @classmethod
    def tearDownClass(cls):
        cls.rig.close()
        for p in cls.planted:
            if os.path.lexists(p):
                os.remove(p)

    def norm(self, src, dst, profile="ebu"):
        return self.rig.add(src, dst, factory="audionorm", profile=profile)

    def test_ebu_profile_brings_the_file_to_minus_23(self):
        r = self.rig
        video_before = packet_hashes(r.path("quiet.mov"))
        rid = self.norm("quiet.mov", "/out/quiet.mov")
        it = r.wait_state(rid, timeout=120)
        self.assertEqual((2, 100, ""), (it["state"], it["progress"], it["error"]), it)
        self.assertAlmostEqual(-23.0, loudness(r.path("out/quiet.mov")), delta=1.0)
        self.assertEqual(video_before, packet_hashes(r.path("out/quiet.mov")))
        with open(log_path(rid)) as f:
            report = f.read()
        self.assertIn("3 arguments: [%s] [ebu] [%s], 0 environment entries" % (r.path("quiet.mov"),
                                                                              r.path("out/quiet.mov")), report)
        self.assertIn("with executable [", r.tc.log_text())
        os.remove(log_path(rid))

    def test_unknown_profile_fails_with_an_empty_error(self):
        rid = self.norm("quiet.mov", "/out/bogus.mov", profile="bogus")
        it = self.rig.wait_state(rid, timeout=60)
        self.assertEqual((3, ""), (it["state"], it["error"]))
        self.assertFalse(os.path.exists(self.rig.path("out/bogus.mov")))
        os.remove(log_path(rid))

    def test_link_at_the_log_path_fails_the_request(self):
        r = self.rig
        victim = os.path.join(r.dir, "victim.txt")
        with open(victim, "w") as f:
            f.write("keep me")
        with r.rpc() as p:
            nxt = max([it["id"] for it in p.VantrelFileTranscoder.RequestsList(-1, 0, 1)["list"]] + [0])
        # The next ids get a planted link each; the request takes one of them.
        links = [log_path(i) for i in range(nxt + 1, nxt + 6)]
        for link in links:
            if not os.path.lexists(link):
                os.symlink(victim, link)
                self.planted.append(link)
        rid = self.norm("quiet.mov", "/out/linked.mov")
        self.assertIn(log_path(rid), self.planted)
        it = r.wait_state(rid, timeout=60)
        self.assertEqual(3, it["state"])
        with open(victim) as f:
            self.assertEqual("keep me", f.read())
        self.assertFalse(os.path.exists(r.path("out/linked.mov")))
        for link in self.planted:
            os.remove(link)
        self.planted.clear()

    def test_twenty_quick_runs_all_end_done(self):
        r = self.rig
        ids = [self.norm("q%02d.mov" % i, "q%02d.mov" % i, profile="-20") for i in range(20)]
        for rid in ids:
            self.assertEqual(2, r.wait_state(rid, timeout=300)["state"], rid)
            os.remove(log_path(rid))
        self.assertAlmostEqual(-20.0, loudness(r.path("q07.mov")), delta=1.0)


class Normalizer(unittest.TestCase):
    """The program alone: profiles, reports and failures."""

    @classmethod
    def setUpClass(cls):
        import tempfile
        cls.tmp = tempfile.TemporaryDirectory(prefix="vantrel-norm-")
        cls.src = os.path.join(cls.tmp.name, "src.mov")
        make_loud(cls.src, -30, seconds=2)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def run_norm(self, profile, dst, env=None):
        p = subprocess.run([NORMALIZER, self.src, profile, dst], capture_output=True, timeout=120,
                           env=env if env is not None else {})
        return p.returncode, p.stderr.decode()

    def test_profiles(self):
        for profile, target in (("", -23.0), ("atsc", -24.0), ("-16.5", -16.5)):
            dst = os.path.join(self.tmp.name, "out%s.mov" % profile)
            code, err = self.run_norm(profile, dst)
            self.assertEqual(0, code, err)
            self.assertAlmostEqual(target, loudness(dst), delta=1.0, msg=profile)
        for profile in ("bogus", "12", "-23dB", "nan"):
            code, err = self.run_norm(profile, os.path.join(self.tmp.name, "x.mov"))
            self.assertEqual(2, code, profile)
            self.assertIn("unknown profile [%s]" % profile, err)
        self.assertEqual([], [f for f in os.listdir(self.tmp.name) if f.startswith(".")])

    def test_in_place_and_failures(self):
        dst = os.path.join(self.tmp.name, "inplace.mov")
        ffmpeg("-i", self.src, "-c", "copy", dst)
        code, err = self.run_norm("ebu", dst, env={"A": "1", "B": "2"})
        self.assertIn("3 arguments", err)
        self.assertIn(", 2 environment entries", err)
        self.assertEqual(0, code, err)
        self.assertAlmostEqual(-23.0, loudness(dst), delta=1.0)
        p = subprocess.run([NORMALIZER, os.path.join(self.tmp.name, "absent.mov"), "ebu",
                            os.path.join(self.tmp.name, "y.mov")], capture_output=True, timeout=60, env={})
        self.assertNotEqual(0, p.returncode)
        self.assertRegex(p.stderr.decode(), r"VantrelNormalizeInplace: cannot read")
        p = subprocess.run([NORMALIZER, self.src, "ebu", "/nonexistent-dir/z.mov"], capture_output=True,
                           timeout=60, env={})
        self.assertNotEqual(0, p.returncode)


if __name__ == "__main__":
    unittest.main()
