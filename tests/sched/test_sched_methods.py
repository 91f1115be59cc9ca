"""VantrelSched from outside: options, the VantrelSched.* methods through
Python's own XML-RPC client, and the state files across restarts and kills."""
import os
import re
import signal
import stat
import subprocess
import tempfile
import threading
import time
import unittest
import xmlrpc.client

import vantrel_test
from vantrel_test import I8, Service, binary, free_port, run

PROGRAM = binary("src/sched/VantrelSched")
VERSION = "v1.2-1001-g93a5c2c"
LOG_LINE = re.compile(r"^(! |\? |  )\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] (.*)$")
ITEM_KEYS = ["duration", "tc", "id", "enabled", "path", "title", "min", "hour", "day", "weekday", "month", "year",
             "calc", "mode", "enc", "start_time", "transfer", "prefix"]
UTC = dict(os.environ, TZ="UTC")


def messages(text):
    return [m.group(2) for m in map(LOG_LINE.match, text.splitlines()) if m]


def add(rpc, title, start_time=36000, path="/rec", enabled=1, day=0, weekday=0, month=0, year=0, duration=60,
        prefix="news", transfer=""):
    return rpc.VantrelSched.SchedAddItem(I8(0), I8(0), I8(day), I8(weekday), I8(month), I8(year), enabled, duration,
                                         0, title, path, "dv_pal", "IMX50.mxf", start_time, transfer, prefix)


def wait_for(pred, timeout=20.0):
    return vantrel_test.wait_for(pred, timeout, 0.05)


class Options(unittest.TestCase):
    def test_required_and_refused(self):
        with tempfile.TemporaryDirectory() as d:
            cases = [([], 234, "ERROR: argument '--state-save' required"),
                     (["--state-save=%s/s" % d], 234, "ERROR: argument '--io' required"),
                     (["--io=127.0.0.1:1"], 234, "ERROR: argument '--state-save' required"),
                     (["--bogus"], 255, "ERROR: Incorrect argument! [--bogus]")]
            for args, status, first in cases:
                with self.subTest(args=args):
                    rc, _, err = run([PROGRAM] + args, cwd=d)
                    self.assertEqual(status, rc, err)
                    self.assertEqual(first, err.splitlines()[0])
            rc, _, err = run([PROGRAM, "-h"], cwd=d)
            self.assertEqual(255, rc)
            self.assertEqual("VantrelSched-%s" % VERSION, err.splitlines()[0])
            for text in ("--state-save", "State filename", "--io", "IO host:port", "--port", "XMLRPC service port",
                         "--demonize", "--log-file-name", "--log-rotate-interval", "-h, --help"):
                self.assertIn(text, err)
            self.assertEqual([], os.listdir(d))

    def test_each_options_file_starts_from_the_default_log_name(self):
        with tempfile.TemporaryDirectory() as d:
            port = free_port()
            opts = os.path.join(d, "opts")
            with open(opts, "w") as f:
                f.write("--state-save=%s/state/deeper\n--io=127.0.0.1:%d\n--port=%d\n" % (d, free_port(), port))
            svc = Service(PROGRAM, ["--log-file-name=%s/cmdline.log" % d, opts], port_option=False,
                          log_option=False, cwd=d, tmpdir=d)
            svc.start(port=port)
            try:
                self.assertEqual(0, svc.stop())
                self.assertFalse(os.path.exists(os.path.join(d, "cmdline.log")))
                with open(os.path.join(d, "VantrelSched.log")) as f:
                    self.assertEqual("Bye!", messages(f.read())[-1])
                mode = stat.S_IMODE(os.stat(os.path.join(d, "state", "deeper")).st_mode)
                self.assertEqual(0, mode & 0o022)  # never group- or world-writable
            finally:
                svc.close()


class Methods(unittest.TestCase):
    def setUp(self):
        self._tmp = tempfile.TemporaryDirectory(prefix="vantrel-sched-")
        self.addCleanup(self._tmp.cleanup)
        self.tmp = self._tmp.name
        self.state = os.path.join(self.tmp, "state")
        # The engine is absent: the worker's library calls fail and are logged.
        self.io = "127.0.0.1:%d" % free_port()

    def start(self, port=None):
        svc = Service(PROGRAM, ["--state-save=%s" % self.state, "--io=%s" % self.io], env=UTC, tmpdir=self.tmp)
        svc.start(port=port)
        self.addCleanup(svc.close)
        return svc

    def test_items_and_replies(self):
        svc = self.start()
        rpc = svc.rpc()
        self.addCleanup(rpc.__exit__)
        st = rpc.VantrelSched.SchedGetState()
        self.assertEqual(0, st["result"])
        self.assertEqual((0, "1970-01-01 00:00:00"), (st["state"]["t_next"], st["state"]["s_next"]))
        self.assertLessEqual(abs(st["state"]["t_now"] - time.time()), 5)
        self.assertEqual(-2, rpc.VantrelSched.SchedExpandCurr(0)["result"])
        self.assertEqual({"result": 0, "list": []}, rpc.VantrelSched.SchedListLogs())
        before = int(time.time())
        for i in range(5):
            self.assertEqual({"result": 0}, add(rpc, "item %d" % (i + 1), start_time=3600 * (i + 1)))
        items = rpc.VantrelSched.SchedListItems()["list"]
        self.assertEqual([1, 2, 3, 4, 5], [i["id"] for i in items])
        self.assertEqual(ITEM_KEYS, list(items[0].keys()))
        for it in items:
            self.assertGreaterEqual(it["calc"], before + 8)
            self.assertEqual(1 << (it["start_time"] // 3600), it["hour"])
            self.assertEqual(1, it["min"])
        got = rpc.VantrelSched.SchedGetItem(3)
        self.assertEqual(0, got["result"])
        self.assertEqual(items[2], got["item"])
        self.assertEqual({"result": -2}, rpc.VantrelSched.SchedGetItem(99))
        self.assertEqual(2, rpc.VantrelSched.SchedDeleteItem(3)["result"])
        self.assertEqual(-2, rpc.VantrelSched.SchedDeleteItem(999)["result"])
        self.assertEqual([1, 2, 4, 5], [i["id"] for i in rpc.VantrelSched.SchedListItems()["list"]])
        self.assertEqual(-2, rpc.VantrelSched.SchedEnableItem(77, 1)["result"])
        self.assertEqual(0, rpc.VantrelSched.SchedEnableItem(2, 0)["result"])
        self.assertEqual(0, rpc.VantrelSched.SchedGetItem(2)["item"]["enabled"])
        # The next start of all items, enabled or not.
        st = rpc.VantrelSched.SchedGetState()["state"]
        calcs = [i["calc"] for i in rpc.VantrelSched.SchedListItems()["list"]]
        self.assertEqual(min(calcs), st["t_next"])
        self.assertEqual(time.strftime("%Y-%m-%d %H:%M:%S", time.gmtime(min(calcs))), st["s_next"])
        self.assertEqual(1, add(rpc, "x", day=1 << 30, month=1 << 1)["result"] + 1)
        self.assertEqual(-1, rpc.VantrelSched.SchedGetItem(6)["item"]["calc"])
        # Undecodable parameters are faults, logged.
        for call, line in ((lambda: rpc.VantrelSched.SchedDeleteItem("x"), "SchedDeleteItem: xmlrpc_decompose_value(id) failed"),
                           (lambda: rpc.VantrelSched.SchedGetItem(), "SchedGetItem: xmlrpc_decompose_value(id) failed"),
                           (lambda: rpc.VantrelSched.SchedEnableItem(1), "SchedEnableItem: xmlrpc_decompose_value(id) failed"),
                           (lambda: rpc.VantrelSched.SchedExpandCurr("1"), "ctl_method_SchedExpandCurr: xmlrpc_decompose_value(int) failed"),
                           (lambda: rpc.VantrelSched.SchedAddItem(1, 2), "ctl_method_SchedAddItem: xmlrpc_decompose_value failed")):
            with self.assertRaises(xmlrpc.client.Fault):
                call()
            self.assertTrue(wait_for(lambda: line in messages(svc.log_text())), line)
        self.assertTrue(wait_for(lambda: any(m.startswith("sched_run_proc: vantrel_lib_state(http://%s/RPC2) failed, r=-14" % self.io)
                                             for m in messages(svc.log_text()))))
        self.assertEqual(0, svc.stop())

    def test_texts_survive_a_restart_and_ids_start_again(self):
        svc = self.start()
        rpc = svc.rpc()
        self.addCleanup(rpc.__exit__)
        add(rpc, "first", path="/rec")
        add(rpc, "second", path="/rec")
        rpc.VantrelSched.SchedDeleteItem(1)
        add(rpc, "Morning News 1", path="/rec dir/a b", prefix="")
        add(rpc, "line\nbreak\tand tab", path="/x")
        self.assertEqual(0, svc.stop())
        svc = self.start()
        with svc.rpc() as rpc2:
            items = rpc2.VantrelSched.SchedListItems()["list"]
        self.assertEqual([(1, "second", "/rec"), (2, "Morning News 1", "/rec dir/a b"), (3, "line break\tand tab", "/x")],
                         [(i["id"], i["title"], i["path"]) for i in items])
        self.assertEqual("", items[1]["prefix"])
        self.assertEqual(0, svc.stop())

    def test_kill_during_concurrent_adds_keeps_every_answered_item(self):
        svc = self.start()
        answered = []
        lock = threading.Lock()
        stop = threading.Event()

        def adder(n):
            rpc = svc.rpc(timeout=30)
            for i in range(500):
                if stop.is_set():
                    return
                title = "t%d-%d" % (n, i)
                try:
                    if add(rpc, title)["result"] == 0:
                        with lock:
                            answered.append(title)
                except (OSError, xmlrpc.client.ProtocolError, xmlrpc.client.Fault):
                    return

        threads = [threading.Thread(target=adder, args=(n,)) for n in range(4)]
        for t in threads:
            t.start()
        self.assertTrue(wait_for(lambda: len(answered) >= 150, 120))
        svc.proc.send_signal(signal.SIGKILL)
        svc.proc.wait(10)
        stop.set()
        for t in threads:
            t.join(30)
        with lock:
            kept = list(answered)
        svc = self.start()
        with svc.rpc() as rpc:
            items = rpc.VantrelSched.SchedListItems()["list"]
        titles = [i["title"] for i in items]
        self.assertEqual(list(range(1, len(titles) + 1)), [i["id"] for i in items])
        missing = set(kept) - set(titles)
        self.assertEqual(set(), missing)
        self.assertEqual(len(titles), len(set(titles)))
        self.assertEqual(0, svc.stop())

    def test_sigterm_without_port_and_second_signal(self):
        svc = Service(PROGRAM, ["--state-save=%s" % self.state, "--io=%s" % self.io], port_option=False, env=UTC,
                      tmpdir=self.tmp)
        with open(svc.stderr_path, "wb") as err:
            svc.proc = subprocess.Popen(svc.command(0), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=err,
                                        env=UTC)
        self.addCleanup(svc.close)
        self.assertTrue(wait_for(lambda: "sched_run_proc: Waiting for connections..." in messages(svc.log_text())))
        svc.proc.send_signal(signal.SIGTERM)
        svc.proc.send_signal(signal.SIGTERM)
        svc.proc.wait(20)
        self.assertEqual(0, svc.proc.returncode)
        msgs = messages(svc.log_text())
        self.assertIn("main: no --port given, the control server listens on a port the system picks", msgs)
        self.assertIn(msgs.count("sighandler: [%d] catched 15" % svc.proc.pid), (1, 2))
        self.assertEqual("Bye!", msgs[-1])


if __name__ == "__main__":
    unittest.main()
