"""The whole upload chain in real time: a VantrelSched recording with upload
target "ftp1" goes from the built engine on the paced test card to the
built library, whose transfer relay hands it to the built
VantrelFileTransfer, which sends it to a real FTP server (pyftpdlib); the
file that arrives equals the library's file."""
import os
import sys
import tempfile
import time
import unittest

from vantrel_test import Service, binary, free_port, proxy

import test_sched_recording as rec

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "filetransfer"))
from test_transfer_pool import DONE, PASSWORD, TRANSFER, FtpServer, sha  # noqa: E402


class UploadChain(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls._tmp = tempfile.TemporaryDirectory(prefix="vantrel-schedftp-")
        cls.addClassCleanup(cls._tmp.cleanup)
        cls.tmp = t = cls._tmp.name
        cls.root = os.path.join(t, "data")
        for d in ("data/rec", "meta", "tmpls", "lib", "io", "xfer", "ftp/media"):
            os.makedirs(os.path.join(t, d))
        cls.ftp = FtpServer(os.path.join(t, "ftp"))
        cls.addClassCleanup(cls.ftp.stop)
        # The library's relay needs the transfer service's address before
        # that service (which needs the library's) is up.
        xfer_port = free_port()
        cls.lib = cls.service(rec.LIB, ["--lib-root=%s" % cls.root, "--lib-meta=%s/meta" % t, "--lib-ext=mxf",
                                        "--ffprobe=/usr/bin/ffprobe", "--ffmpeg=/usr/bin/ffmpeg",
                                        "--templates=%s/tmpls" % t, "--bypass-io=", "--bypass-transcoder=",
                                        "--bypass-transfer=127.0.0.1:%d" % xfer_port], "lib")
        cls.xfer = cls.service(TRANSFER, ["--db=%s/transfer.db" % t, "--lib=127.0.0.1:%d" % cls.lib.port,
                                          "--lim=2"], "xfer", port=xfer_port)
        cls.io = cls.service(rec.IO, ["--video-device=testdeck", "--external-register=%s" % rec.TESTDECK,
                                      "--settings=%s/settings.txt" % t, "--lib=127.0.0.1:%d" % cls.lib.port], "io")
        cls.engine = cls.io.rpc()
        with proxy(cls.xfer.port) as p:
            assert p.VantrelFileTransfer.TargetAdd("ftp1", "ftp", "ftp1", "127.0.0.1", str(cls.ftp.port), "media",
                                                   "u", PASSWORD) == {"result": 0}

    @classmethod
    def service(cls, program, args, name, port=None):
        svc = Service(program, args, env=rec.UTC, tmpdir=os.path.join(cls.tmp, name), ready_timeout=30)
        cls.addClassCleanup(svc.close)
        cls.addClassCleanup(lambda: svc.proc and svc.proc.poll() is None and svc.stop(timeout=30))
        return svc.start(port)

    # The same planning and status as the recording tests with the recorder.
    plan = rec.Recording.plan
    status = rec.Recording.status
    scheduler = rec.Recording.scheduler

    def test_recording_arrives_on_the_ftp_server_equal_to_the_library_file(self):
        svc = self.scheduler(os.path.join(self.tmp, "state"))
        rpc = svc.rpc()
        self.addCleanup(rpc.__exit__)
        calc = self.plan(rpc, "news", "ftp1")
        obj = "/rec/news-%s.mxf" % time.strftime("%Y%m%d_%H%M%S", time.gmtime(calc))
        local = self.root + obj
        remote = os.path.join(self.tmp, "ftp", "media", os.path.basename(obj))

        self.assertTrue(rec.wait_for(lambda: self.status() == -2, calc + 10 - time.time()),
                        "not recording by calc + 10 s: %s" % svc.log_text()[-2000:])
        self.assertTrue(rec.wait_for(lambda: self.status() == 0, calc + 45 - time.time()))
        self.assertTrue(os.path.exists(local))

        def sent():
            with proxy(self.xfer.port) as p:
                rows = p.VantrelFileTransfer.RequestsList(-1, 0, 100)["list"]
            mine = [r for r in rows if r["object_local"] == obj]
            return mine if mine and mine[0]["state"] in (2, 3, 4) else None

        rows = rec.wait_for(sent, 60, step=0.2)
        self.assertTrue(rows, "no finished upload of %s: %s" % (obj, self.xfer.log_text()[-3000:]))
        self.assertEqual(1, len(rows))
        self.assertEqual(("ftp1", 0, os.path.basename(obj), 2),
                         (rows[0]["target"], rows[0]["f_import"], rows[0]["object_remote"], rows[0]["state"]))
        self.assertRegex(rows[0]["error"], DONE)
        self.assertGreater(os.path.getsize(remote), 0)
        self.assertEqual(sha(local), sha(remote))
        self.assertEqual(0, svc.stop())


if __name__ == "__main__":
    unittest.main()
