"""The frame of the two request services seen from outside: options and
their errors, options files, the server, priorities and the stop order."""
import os
import re
import signal
import tempfile
import unittest
import xmlrpc.client

from vantrel_test import Service, binary, free_port, run

TRANSFER = binary("src/filetransfer/VantrelFileTransfer")
TRANSCODER = binary("src/filetranscoder/VantrelFileTranscoder")
VERSION = "v1.2-1001-g93a5c2c"
LOG_LINE = re.compile(r"^(! |\? |  )\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] (.*)$")


def messages(text):
    return [m.group(2) for m in map(LOG_LINE.match, text.splitlines()) if m]


class OptionErrors(unittest.TestCase):
    def setUp(self):
        self._tmp = tempfile.TemporaryDirectory(prefix="vantrel-reqsvc-")
        self.addCleanup(self._tmp.cleanup)
        self.tmp = self._tmp.name

    def test_required_and_refused_options(self):
        db = os.path.join(self.tmp, "x.db")
        # (program, args, exit status, first stderr line)
        cases = [
            (TRANSFER, [], 234, "ERROR: argument '--db' required"),
            (TRANSCODER, [], 234, "ERROR: argument '--db' required"),
            (TRANSFER, ["--db", db, "--lim=0"], 234, "ERROR: argument '--lim' required"),
            (TRANSFER, ["--db", db, "--lib="], 234, "ERROR: argument '--lib' required"),
            (TRANSFER, ["--bogus"], 255, "ERROR: Incorrect argument! [--bogus]"),
            (TRANSCODER, ["--db", db, "--bogus"], 255, "ERROR: Incorrect argument! [--bogus]"),
        ]
        for program, args, status, first in cases:
            with self.subTest(program=os.path.basename(program), args=args):
                rc, _, err = run([program] + args, cwd=self.tmp)
                self.assertEqual(status, rc, err)
                self.assertEqual(first, err.splitlines()[0])
        # Nothing was logged: the log opens only after the options.
        self.assertEqual([], [f for f in os.listdir(self.tmp) if f.endswith(".log")])

    def test_usage_text(self):
        for program, name in ((TRANSFER, "VantrelFileTransfer"), (TRANSCODER, "VantrelFileTranscoder")):
            rc, _, err = run([program, "--bogus"], cwd=self.tmp)
            lines = err.splitlines()
            self.assertEqual("%s-%s" % (name, VERSION), lines[1])
            self.assertEqual(["Usage:", "    %s [args]" % name, "Where args:"], lines[2:5])
            for text in ("--lib", "VantrelLib connection", "--db", "database filename", "--port",
                         "XMLRPC service port", "--demonize", "Become daemon on executing", "Log file operation",
                         "--log-file-name", "--log-rotate-interval", "-h, --help", "Show this help and usage"):
                self.assertIn(text, err)
            rc, _, err = run([program, "-h"], cwd=self.tmp)
            self.assertEqual(255, rc)
            self.assertEqual("%s-%s" % (name, VERSION), err.splitlines()[0])


class Serving(unittest.TestCase):
    def setUp(self):
        self._tmp = tempfile.TemporaryDirectory(prefix="vantrel-reqsvc-")
        self.addCleanup(self._tmp.cleanup)
        self.tmp = self._tmp.name

    def test_transcoder_with_lim_zero_serves_and_stops_in_order(self):
        svc = Service(TRANSCODER, ["--db", os.path.join(self.tmp, "x.db"), "--lim=0"], tmpdir=self.tmp)
        svc.start()
        self.addCleanup(svc.close)
        with self.assertRaises(xmlrpc.client.Fault) as cm:
            svc.rpc().VantrelFileTranscoder.RequestList(0, 0, 10)
        self.assertEqual(-506, cm.exception.faultCode)
        # Two stop signals at once: the first stops the server, the second
        # is only logged and counted.
        svc.send_signal(signal.SIGTERM)
        svc.send_signal(signal.SIGTERM)
        svc.proc.wait(20)
        self.assertEqual(0, svc.proc.returncode, svc.stderr_text())
        msgs = messages(svc.log_text())
        self.assertEqual("VantrelFileTranscoder-%s" % VERSION, msgs[0])
        caught = "sighandler: [%d] catched 15" % svc.proc.pid
        self.assertIn(msgs.count(caught), (1, 2), msgs)
        self.assertEqual("Bye!", msgs[-1])
        self.assertEqual(1, msgs.count("Bye!"))

    def test_options_file_and_unreadable_file(self):
        port = free_port()
        opts = os.path.join(self.tmp, "opts")
        with open(opts, "w") as f:
            f.write("--db=%s\n# c\n\n--port=%d\n" % (os.path.join(self.tmp, "t.db"), port))
        missing = os.path.join(self.tmp, "missing-opts")
        svc = Service(TRANSFER, [missing, opts], port_option=False, tmpdir=self.tmp)
        svc.start(port=port)
        self.addCleanup(svc.close)
        self.assertIn("opts_from_file: failed to open [%s]" % missing, svc.stderr_text())
        with self.assertRaises(xmlrpc.client.Fault) as cm:
            svc.rpc().system.shutdown("")
        self.assertEqual(0, svc.stop())
        msgs = messages(svc.log_text())
        self.assertEqual("VantrelFileTransfer-%s" % VERSION, msgs[0])
        self.assertIn("sighandler: [%d] catched 15" % svc.proc.pid, msgs)
        self.assertEqual("Bye!", msgs[-1])
        # The transfer service keeps its database (passwords) to itself.
        self.assertEqual(0o600, os.stat(os.path.join(self.tmp, "t.db")).st_mode & 0o7777)

    def test_database_that_cannot_be_opened_ends_the_start(self):
        log = os.path.join(self.tmp, "t.log")
        rc, _, err = run([TRANSFER, "--db=%s/missing/dir/t.db" % self.tmp, "--port=%d" % free_port(),
                          "--log-file-name=%s" % log], timeout=30)
        self.assertEqual(0, rc, err)
        with open(log) as f:
            msgs = messages(f.read())
        self.assertTrue(any(m.startswith("db_init: unable to open db file '%s/missing/dir/t.db' : " % self.tmp)
                            for m in msgs), msgs)
        self.assertEqual("Bye!", msgs[-1])

    def test_lim_above_the_slots_is_held_and_priority_lowered(self):
        svc = Service(TRANSFER, ["--db", os.path.join(self.tmp, "t.db"), "--lim=25"], tmpdir=self.tmp)
        svc.start()
        self.addCleanup(svc.close)
        with open("/proc/%d/stat" % svc.proc.pid) as f:
            nice = int(f.read().rsplit(")", 1)[1].split()[16])
        self.assertEqual(19, nice)
        self.assertEqual(0, svc.stop())
        self.assertIn("opts_parse: --lim held to 10, the number of job slots", messages(svc.log_text()))


if __name__ == "__main__":
    unittest.main()
