"""The common service shell seen from outside: options, the XML-RPC server,
the signal thread and the start/stop order, on the test-only service."""
import http.client
import os
import re
import signal
import socket
import subprocess
import tempfile
import threading
import time
import unittest
import xmlrpc.client

from vantrel_test import I8, Service, binary, free_port, proxy, run

PROGRAM = binary("tests/support/vantrel_test_service")
LOG_LINE = re.compile(r"^(! |\? |  )\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] (.*)$")


def messages(log_text):
    out = []
    for line in log_text.splitlines():
        m = LOG_LINE.match(line)
        if m:
            out.append(m.group(2))
    return out


class OptionsTest(unittest.TestCase):
    def test_option_errors_and_exit_statuses(self):
        rc, _, err = run([PROGRAM])
        self.assertEqual(rc, 234)
        self.assertTrue(err.endswith("ERROR: argument '--port' required\n"), err)
        rc, _, err = run([PROGRAM, "--port=1", "--bogus"])
        self.assertEqual(rc, 255)
        self.assertTrue(err.startswith("ERROR: Incorrect argument! [--bogus]\n"), err)
        self.assertIn("Usage:", err)
        rc, _, err = run([PROGRAM, "-h"])
        self.assertEqual(rc, 255)
        self.assertIn("Usage:", err)

    def test_options_file_gives_the_port(self):
        with tempfile.TemporaryDirectory() as d:
            port = free_port()
            path = os.path.join(d, "opts")
            with open(path, "w") as f:
                f.write("# service options\r\n\n\t--port=%d  \r\n" % port)
            svc = Service(PROGRAM, [path], port_option=False)
            svc.port = port
            svc.start(port=port)
            try:
                self.assertEqual(svc.rpc().Test.Echo("x"), "x")
            finally:
                svc.stop()
                svc.close()


class ServerTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.svc = Service(PROGRAM).start()

    @classmethod
    def tearDownClass(cls):
        try:
            cls.assert_stopped_cleanly(cls.svc)
        finally:
            cls.svc.close()

    @staticmethod
    def assert_stopped_cleanly(svc):
        assert svc.stop() == 0, svc.stderr_text()

    def test_values_faults_and_disabled_shutdown(self):
        rpc = self.svc.rpc()
        self.assertEqual(rpc.Test.Add64(I8(2 ** 40), I8(1)), 2 ** 40 + 1)
        with self.assertRaises(xmlrpc.client.Fault) as cm:
            rpc.Foo.Bar()
        self.assertEqual(cm.exception.faultCode, 1)
        self.assertEqual(cm.exception.faultString, "ctl_method_default: method Foo.Bar not bypassed")
        with self.assertRaises(xmlrpc.client.Fault):
            rpc.system.shutdown("")

    def test_64_concurrent_blocking_calls(self):
        results = []
        lock = threading.Lock()

        def call():
            r = self.svc.rpc(timeout=20).Test.Gate(64)
            with lock:
                results.append(r)

        threads = [threading.Thread(target=call) for _ in range(64)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(30)
        self.assertEqual(results, [64] * 64)

    def test_xml_size_limit(self):
        big = "a" * (4 << 20)
        self.assertEqual(self.svc.rpc().Test.Echo(big), big)
        with self.assertRaises((xmlrpc.client.Fault, xmlrpc.client.ProtocolError, OSError)):
            self.svc.rpc().Test.Echo("b" * (9 << 20))
        self.assertEqual(self.svc.rpc().Test.Echo("still"), "still")

    def test_invalid_utf8_is_repaired_not_fatal(self):
        rpc = self.svc.rpc()
        self.assertEqual(rpc.Test.Echo("é€"), "é€")
        raw = "ok-é".encode() + b"\xff\xfe" + "𝄞".encode()
        self.assertEqual(rpc.Test.EchoBytes(xmlrpc.client.Binary(raw)), "ok-é???")
        deadline = time.monotonic() + 5
        while "Test.EchoBytes: invalid UTF-8" not in self.svc.log_text() and time.monotonic() < deadline:
            time.sleep(0.02)
        self.assertIn("Test.EchoBytes: invalid UTF-8", self.svc.log_text())

    def test_spawn_from_many_threads(self):
        results = []
        lock = threading.Lock()

        def worker():
            rpc = self.svc.rpc()
            for _ in range(200 // 16 + 1):
                r = rpc.Test.Spawn("sh", ["-c", "exit 3"])
                with lock:
                    results.append(r)

        threads = [threading.Thread(target=worker) for _ in range(16)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(60)
        self.assertGreaterEqual(len(results), 200)
        self.assertEqual(set(results), {-4})


class SlowPeersTest(unittest.TestCase):
    """Peers that hold connections (a request head sent one byte a second,
    keep-alive clients that stay connected) never keep others waiting."""

    @classmethod
    def setUpClass(cls):
        cls.svc = Service(PROGRAM).start()

    @classmethod
    def tearDownClass(cls):
        try:
            assert cls.svc.stop() == 0, cls.svc.stderr_text()
        finally:
            cls.svc.close()

    def test_slow_senders_beside_a_normal_client(self):
        head = b"POST /RPC2 HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/xml\r\nContent-Length: 100\r\n\r\n"
        stop = threading.Event()
        cut = [0]

        def connect():
            s = socket.create_connection(("127.0.0.1", self.svc.port), timeout=10)
            s.setblocking(False)
            return [s, 0]

        def slow_senders():
            # Each connection gets a byte a second, the 150 spread over the
            # second, so they start, and are given up on, one after another.
            conns = [None] * 150
            start = time.monotonic()
            tick = 0
            try:
                while not stop.wait(max(0.0, start + tick / 150.0 - time.monotonic())):
                    k = tick % 150
                    tick += 1
                    c = conns[k]
                    if c is None:
                        conns[k] = connect()
                        continue
                    try:
                        c[0].recv(4096, socket.MSG_PEEK)
                        gone = True  # answered (408) or closed: the server gave up on it
                    except BlockingIOError:
                        gone = False
                    except OSError:
                        gone = True
                    if not gone:
                        try:
                            c[0].send(head[c[1]:c[1] + 1])
                            c[1] = (c[1] + 1) % len(head)
                        except OSError:
                            gone = True
                    if gone:
                        cut[0] += 1
                        c[0].close()
                        conns[k] = connect()
            finally:
                for c in conns:
                    if c:
                        c[0].close()

        sender = threading.Thread(target=slow_senders)
        sender.start()
        try:
            time.sleep(1.5)  # every slow connection is open and sending
            rpc = self.svc.rpc(timeout=30)
            slowest, calls = 0.0, 0
            end = time.monotonic() + 10  # past the time a slow head is given
            while time.monotonic() < end:
                t0 = time.monotonic()
                self.assertEqual(rpc.Test.Echo("n%d" % calls), "n%d" % calls)
                slowest = max(slowest, time.monotonic() - t0)
                calls += 1
                time.sleep(0.05)
        finally:
            stop.set()
            sender.join(30)
        self.assertLess(slowest, 1.0)
        # The heads that never ended were cut, each once at least.
        self.assertGreaterEqual(cut[0], 150)

    def test_200_keep_alive_clients_are_all_served(self):
        body = ("<?xml version=\"1.0\"?><methodCall><methodName>Test.Echo</methodName><params><param><value>"
                "<string>k</string></value></param></params></methodCall>").encode()
        conns = []
        try:
            t0 = time.monotonic()
            for _ in range(200):
                c = http.client.HTTPConnection("127.0.0.1", self.svc.port, timeout=30)
                c.request("POST", "/RPC2", body, {"Content-Type": "text/xml"})
                conns.append(c)
            answered = 0
            for c in conns:  # each stays open after its answer
                r = c.getresponse()
                r.read()
                answered += r.status == 200
            self.assertEqual(answered, 200)
            # Not one waited for another's keep-alive time to run out.
            self.assertLess(time.monotonic() - t0, 10)
        finally:
            for c in conns:
                c.close()


class SignalTest(unittest.TestCase):
    def test_sigterm_stops_in_order(self):
        svc = Service(PROGRAM).start()
        try:
            self.assertEqual(svc.stop(), 0)
            msgs = messages(svc.log_text())
            self.assertEqual(msgs[0], "VantrelTestService-v1.2-1001-g93a5c2c")
            self.assertIn("sighandler: [%d] catched 15" % svc.proc.pid, msgs)
            self.assertEqual(msgs.count("ctl_stop: starting"), 1)
            self.assertEqual(msgs[-1], "Bye!")
        finally:
            svc.close()

    def test_two_sigterms_one_stop(self):
        svc = Service(PROGRAM).start()
        try:
            # A call in flight keeps the server stopping while the second comes.
            caller = threading.Thread(target=lambda: svc.rpc().Test.Sleep(1500))
            caller.start()
            deadline = time.monotonic() + 10
            while svc.rpc().Test.Sleeping() == 0 and time.monotonic() < deadline:
                time.sleep(0.01)
            svc.send_signal(signal.SIGTERM)
            time.sleep(0.05)
            svc.send_signal(signal.SIGTERM)
            caller.join(10)
            svc.proc.wait(10)
            self.assertEqual(svc.proc.returncode, 0)
            msgs = messages(svc.log_text())
            self.assertEqual(msgs.count("sighandler: [%d] catched 15" % svc.proc.pid), 2, msgs)
            self.assertEqual(msgs.count("ctl_stop: starting"), 1)
        finally:
            svc.close()

    def test_sigpipe_is_only_logged(self):
        svc = Service(PROGRAM).start()
        try:
            svc.send_signal(signal.SIGPIPE)
            time.sleep(0.2)
            self.assertEqual(svc.rpc().Test.Echo("alive"), "alive")
            self.assertIn("sighandler_ignore: [%d] catched 13" % svc.proc.pid, messages(svc.log_text()))
            self.assertEqual(svc.stop(), 0)
        finally:
            svc.close()

    def test_busy_port(self):
        with socket.socket() as s:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            s.bind(("0.0.0.0", 0))
            s.listen()
            port = s.getsockname()[1]
            with tempfile.TemporaryDirectory() as d:
                log = os.path.join(d, "log")
                rc, _, err = run([PROGRAM, "--port=%d" % port, "--log-file-name=%s" % log], timeout=20)
                self.assertIn("ctl_init: xmlrpc_server_abyss_create failed", err)
                with open(log) as f:
                    self.assertIn("ctl_init: xmlrpc_server_abyss_create failed", messages(f.read()))


if __name__ == "__main__":
    unittest.main()
