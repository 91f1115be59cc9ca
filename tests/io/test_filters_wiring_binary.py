"""VantrelIO as a program with its filters: the OSD label picture beside the
executable, and the network preview sender made at start and removed at the
end through the stand-in NDI runtime, switched off, or missing."""
import os
import tempfile
import time
import unittest

from vantrel_test import Service, binary, wait_for

PROGRAM = binary("src/io/VantrelIO")
TESTDECK = binary("tests/io/libtestdeck.so")
FAKE_NDI_DIR = binary("src/io/filters/fake_ndi")


def read_text(path):
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.read()
    except OSError:
        return ""


class OsdPicture(unittest.TestCase):
    def test_label_picture_is_installed_beside_the_program(self):
        with open(os.path.join(os.path.dirname(PROGRAM), "osd_audio_text.png"), "rb") as f:
            self.assertEqual(b"\x89PNG\r\n\x1a\n", f.read(8))


class Preview(unittest.TestCase):
    def setUp(self):
        self._tmp = tempfile.TemporaryDirectory(prefix="vantrel-filters-wiring-")
        self.tmp = self._tmp.name

    def tearDown(self):
        self._tmp.cleanup()

    def run_engine(self, runtime_dir, *args):
        """Starts and stops the engine; returns (port, engine log, runtime log)."""
        ndi_log = os.path.join(self.tmp, "ndi.log")
        env = dict(os.environ, NDI_RUNTIME_DIR_V3=runtime_dir, FAKE_NDI_LOG=ndi_log)
        svc = Service(PROGRAM, ["--video-device=testdeck", "--external-register=%s" % TESTDECK,
                                "--settings=%s" % os.path.join(self.tmp, "settings.txt")] + list(args),
                      env=env, tmpdir=self.tmp)
        with svc:
            port = svc.port
            self.assertTrue(wait_for(lambda: "probing" in read_text(svc.log_path)), read_text(svc.log_path))
            # The sender is made right after the output probe.
            wait_for(lambda: "send_create" in read_text(ndi_log)
                     or "filter_prv_create failed" in read_text(svc.log_path), timeout=1.0)
        self.assertEqual(0, svc.returncode, svc.stderr_text())
        return port, read_text(svc.log_path), read_text(ndi_log)

    def test_sender_follows_the_runtime_and_the_switch(self):
        cases = [("stand-in runtime", FAKE_NDI_DIR, [], True),
                 ("switched off", FAKE_NDI_DIR, ["--disable-ndi-prv"], False),
                 ("no runtime", "/nonexistent", [], False)]
        for name, runtime, args, made in cases:
            with self.subTest(name):
                for leftover in ("ndi.log", "service.log"):
                    if os.path.exists(os.path.join(self.tmp, leftover)):
                        os.unlink(os.path.join(self.tmp, leftover))
                port, log, ndi = self.run_engine(runtime, *args)
                if made:
                    self.assertIn("send_create name=VantrelIO_%d " % port, ndi)
                    # Removed at the end, after the engine stopped.
                    self.assertLess(ndi.index("send_create"), ndi.index("send_destroy"))
                    self.assertTrue(ndi.rstrip().endswith("destroy"), ndi)
                    self.assertNotIn("filter_prv_create failed", log)
                else:
                    self.assertEqual("", ndi)
                if name == "no runtime":
                    self.assertIn("filter_prv_create: dlopen(/nonexistent/libndi.so.3) failed: r=", log)
                    self.assertIn("core_init: filter_prv_create failed", log)
                if name == "switched off":
                    self.assertNotIn("filter_prv_create", log)


if __name__ == "__main__":
    unittest.main()
