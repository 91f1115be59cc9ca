"""Bodies that crash the XML-RPC library before any method runs, sent raw
to the built library and engine services: each must get a fault, and the
service must answer the next normal call. Replies of that shape from a peer
behind a relay must not crash the relaying service either."""
import http.client
import http.server
import os
import tempfile
import threading
import unittest
import xmlrpc.client

from vantrel_test import Service, binary, proxy

LIB = binary("src/lib/VantrelLib")
IO = binary("src/io/VantrelIO")
TESTDECK = binary("tests/io/libtestdeck.so")

BAD_I8 = ["9223372036854775808", "-9223372036854775809", "99999999999999999999999999", "12abc", "1e3"]


def call_body(method, value):
    return ("<?xml version=\"1.0\"?><methodCall><methodName>%s</methodName><params><param><value>%s</value>"
            "</param></params></methodCall>" % (method, value))


def nested_body(levels, structs, closed):
    opening = "<value><struct><member><name>m</name>" if structs else "<value><array><data>"
    closing = "</member></struct></value>" if structs else "</data></array></value>"
    body = "<?xml version=\"1.0\"?><methodCall><methodName>VantrelLib.LibState</methodName><params><param>"
    body += opening * levels + "<value><int>1</int></value>"
    if closed:
        body += closing * levels + "</param></params></methodCall>"
    return body


def post(port, body):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    try:
        conn.request("POST", "/RPC2", body.encode(), {"Content-Type": "text/xml"})
        resp = conn.getresponse()
        return resp.status, resp.read().decode("utf-8", "replace")
    finally:
        conn.close()


def fault_of(text):
    try:
        xmlrpc.client.loads(text)
    except xmlrpc.client.Fault as f:
        return f.faultCode, f.faultString
    return None


class BadPeer:
    """An HTTP peer that answers every POST with the body set last."""

    def __init__(self):
        self.body = b""
        peer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                self.rfile.read(int(self.headers.get("Content-Length", "0")))
                self.send_response(200)
                self.send_header("Content-Type", "text/xml")
                self.send_header("Content-Length", str(len(peer.body)))
                self.end_headers()
                self.wfile.write(peer.body)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def answer(self, value):
        self.body = ("<?xml version=\"1.0\"?><methodResponse><params><param>%s</param></params>"
                     "</methodResponse>" % value).encode()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


class RequestScreenTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory(prefix="vantrel-screen-")
        t = cls.tmp.name
        for d in ("data", "meta", "temp", "libsvc", "iosvc"):
            os.makedirs(os.path.join(t, d))
        cls.peer = BadPeer()
        peer_ep = "127.0.0.1:%d" % cls.peer.port
        cls.lib = Service(LIB, ["--lib-root=%s/data" % t, "--lib-meta=%s/meta" % t, "--bypass-io=%s" % peer_ep,
                                "--lib-ext=mxf", "--bypass-transfer=", "--bypass-transcoder="],
                          tmpdir=os.path.join(t, "libsvc"), ready_timeout=30).start()
        cls.io = Service(IO, ["--video-device=testdeck", "--external-register=%s" % TESTDECK,
                              "--settings=%s/settings.txt" % t, "--lib=%s" % peer_ep],
                         env=dict(os.environ, TEMP=os.path.join(t, "temp")), tmpdir=os.path.join(t, "iosvc"),
                         ready_timeout=30).start()
        cls.services = {"VantrelLib": cls.lib, "VantrelIO": cls.io}

    @classmethod
    def tearDownClass(cls):
        for svc in (cls.io, cls.lib):
            try:
                svc.stop()
            finally:
                svc.close()
        cls.peer.close()
        cls.tmp.cleanup()

    def assert_alive(self, svc):
        self.assertIsNone(svc.proc.poll(), "service died:\n%s" % svc.stderr_text()[-3000:])
        with proxy(svc.port) as p:
            p.system.listMethods()

    def test_unreadable_i8_gets_a_fault_wherever_it_stands(self):
        for name, svc in self.services.items():
            for text in BAD_I8:
                for method in ("VantrelLib.LibState", "Vantrel.NoSuchMethod"):
                    for value in ("<i8>%s</i8>" % text,
                                  "<struct><member><name>k</name><value><i8>%s</i8></value></member></struct>" % text):
                        with self.subTest(service=name, value=value, method=method):
                            status, text_out = post(svc.port, call_body(method, value))
                            self.assertEqual(status, 200)
                            code, msg = fault_of(text_out)
                            self.assertEqual(code, -503)
                            self.assertIn("<i8> value out of range: '%s'" % text, msg)
            self.assert_alive(svc)
            self.assertIn("request of", svc.log_text())

    def test_valid_i8_ends_still_reach_the_methods(self):
        # LibState takes an int: the library's own type fault shows the
        # value was read and passed on.
        for text in ("9223372036854775807", "-9223372036854775808"):
            status, out = post(self.lib.port, call_body("VantrelLib.LibState", "<i8>%s</i8>" % text))
            code, msg = fault_of(out)
            self.assertNotIn("out of range", msg)
            self.assertNotEqual(code, -503, msg)
        for raw, library_text in (("", "empty"), (" 5", "white space")):
            code, msg = fault_of(post(self.lib.port, call_body("VantrelLib.LibState", "<i8>%s</i8>" % raw))[1])
            self.assertEqual(code, -503)
            self.assertIn(library_text, msg)

    def test_deep_nesting_gets_a_fault(self):
        for name, svc in self.services.items():
            for levels in (1000, 7000, 8000, 100000):
                for structs in (False, True):
                    for closed in (True, False):
                        with self.subTest(service=name, levels=levels, structs=structs, closed=closed):
                            status, out = post(svc.port, nested_body(levels, structs, closed))
                            self.assertEqual(status, 200)
                            code, msg = fault_of(out)
                            self.assertEqual(code, -503)
                            self.assertIn("nesting too deep", msg)
            self.assert_alive(svc)

    def test_bad_replies_from_a_peer_come_back_as_faults(self):
        # The library relays VantrelIO.* to the peer, the engine VantrelLib.*.
        cases = [("<value><i8>%s</i8></value>" % t, "out of range") for t in BAD_I8]
        cases.append(("<value><array><data>" * 9000, "nesting too deep"))
        for value, why in cases:
            self.peer.answer(value)
            for svc, method in ((self.lib, "VantrelIO.GetStatus"), (self.io, "VantrelLib.LibState")):
                with self.subTest(service=svc.program, value=value[:40]):
                    with proxy(svc.port) as p:
                        with self.assertRaises(xmlrpc.client.Fault) as ctx:
                            getattr(p, method)()
                    self.assertIn(why, ctx.exception.faultString)
                    self.assert_alive(svc)
        self.peer.answer("<value><int>7</int></value>")
        with proxy(self.lib.port) as p:
            self.assertEqual(p.VantrelIO.GetStatus(), 7)


if __name__ == "__main__":
    unittest.main()
