"""Cross-check of the client's wire form with an independent XML-RPC peer:
Python's own server decodes what the client sends and encodes what it
decodes (<i8> through vantrel_test.I8)."""
import os
import socketserver
import subprocess
import threading
import unittest
from xmlrpc.server import SimpleXMLRPCServer, SimpleXMLRPCRequestHandler

from vantrel_test import I8

PROBE = os.environ.get("VANTREL_CLIENT_PROBE", "")


class _Quiet(SimpleXMLRPCRequestHandler):
    rpc_paths = ("/RPC2",)

    def log_message(self, *args):
        pass


class _Server(socketserver.ThreadingMixIn, SimpleXMLRPCServer):
    daemon_threads = True


class PyStub:
    """Answers dotted method names from a dict of replies and records the
    Python types of every call's parameters."""

    def __init__(self, replies):
        self.calls = []
        self.server = _Server(("127.0.0.1", 0), requestHandler=_Quiet, logRequests=False, allow_none=False)
        for method, reply in replies.items():
            self.server.register_function(self._answer(method, reply), method)
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)

    def _answer(self, method, reply):
        def fn(*params):
            self.calls.append((method, params))
            return reply
        return fn

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.server.shutdown()
        self.server.server_close()
        self.thread.join(5)

    @property
    def url(self):
        return "http://127.0.0.1:%d/RPC2" % self.server.server_address[1]


def probe(url, cmd):
    out = subprocess.run([PROBE, url, cmd], capture_output=True, text=True, timeout=30)
    return out.stdout


@unittest.skipUnless(PROBE and os.path.exists(PROBE), "probe program not built")
class WireCrossCheck(unittest.TestCase):
    def test_template_insert_types(self):
        with PyStub({"VantrelIO.PlaylistInsertTemplate": {"result": 0}}) as stub:
            self.assertEqual(probe(stub.url, "insert_template"), "r=0\n")
        method, params = stub.calls[0]
        self.assertEqual(method, "VantrelIO.PlaylistInsertTemplate")
        self.assertEqual([type(p).__name__ for p in params], ["int", "str", "int", "int", "list", "dict", "str"])
        self.assertEqual(params, (3, "tmpl", 10, 20, ["a1"], {"k1": "v1", "k2": "v2"}, "ck"))

    def test_list_items_decodes_python_encoding(self):
        def item(name, size, **texts):
            d = {"name": name, "st_ino": I8(1), "st_size": I8(size), "st_mtime": I8(0), "st_ctime": I8(0),
                 "st_atime": I8(0), "format_name": "mxf", "duration": "12.5", "duration_v": "0",
                 "duration_a": "12.5", "nb_frames": "1", "nb_streams": "1", "width": "1", "height": "1",
                 "display_aspect_ratio": "16:9", "sample_aspect_ratio": "1:1", "r_frame_rate": "25/1",
                 "sample_fmt": "s16", "sample_rate": "48000", "channels": "2", "subclips": 0}
            d.update(texts)
            return d
        reply = {"result": 2, "list": [item("b.mxf", 5 << 32, timecode="10:00:00:00"), item("A.mxf", 7)]}
        with PyStub({"VantrelLib.LibListItems": reply}) as stub:
            out = probe(stub.url, "list_items")
        self.assertEqual(out.splitlines(), ["r=2", "media/A.mxf|7|12.50|00:00:00:00",
                                            "media/b.mxf|%d|12.50|10:00:00:00" % (5 << 32)])
        self.assertEqual(stub.calls[0][1], ("media",))

    def test_sched_state_idle_shares_storage(self):
        reply = {"result": 0, "state": {"s_now": "now", "t_now": I8(1), "s_next": "next", "t_next": I8(0x700000003)}}
        with PyStub({"VantrelSched.SchedGetState": reply}) as stub:
            out = probe(stub.url, "sched_state")
        self.assertEqual(out, "r=0 status=3 duration=7 t_next=%d s_next=next\n" % 0x700000003)

    def test_getstatus(self):
        reply = {"result": 0, "status": 1, "name": "clip", "cookie": "c", "loop": 0, "clip_length": 1,
                 "clip_in": 0, "clip_dur": 1, "clip_pos": 0, "clip_start": 0, "clip_idx": 0, "playlist_gen": 1,
                 "playlist_dur": 1, "playlist_pos": 0, "playlist_count": 1, "playlist_speed": 0.5,
                 "rec_paused": 0, "tc_frames": 0, "tc_src": 2}
        with PyStub({"VantrelIO.GetStatus": reply}) as stub:
            self.assertEqual(probe(stub.url, "getstatus"), "r=0 name=clip speed=0.50 tc_src=2\n")


class _RawReply(socketserver.ThreadingMixIn, socketserver.TCPServer):
    """Answers every request with one fixed HTTP body, whatever it holds."""
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, body):
        class Handler(socketserver.StreamRequestHandler):
            def handle(self):
                length = 0
                while True:
                    line = self.rfile.readline()
                    if not line or line in (b"\r\n", b"\n"):
                        break
                    if line.lower().startswith(b"content-length:"):
                        length = int(line.split(b":")[1])
                self.rfile.read(length)
                self.wfile.write(b"HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nContent-Length: %d\r\n"
                                 b"Connection: close\r\n\r\n" % len(body) + body)
        super().__init__(("127.0.0.1", 0), Handler)


@unittest.skipUnless(PROBE and os.path.exists(PROBE), "probe program not built")
class UnreadableReplies(unittest.TestCase):
    """Replies that crash the XML-RPC library's parser come back as a failed
    call (-14, the screen's fault on stderr); the caller lives on."""

    def test_bad_i8_and_deep_nesting(self):
        for value, why in (("<value><i8>12abc</i8></value>", "out of range"),
                           ("<value><i8>9223372036854775808</i8></value>", "out of range"),
                           ("<value><array><data>" * 9000, "nesting too deep")):
            body = ("<?xml version=\"1.0\"?><methodResponse><params><param>%s</param></params>"
                    "</methodResponse>" % value).encode()
            server = _RawReply(body)
            thread = threading.Thread(target=server.serve_forever, daemon=True)
            thread.start()
            try:
                url = "http://127.0.0.1:%d/RPC2" % server.server_address[1]
                out = subprocess.run([PROBE, url, "getstatus"], capture_output=True, text=True, timeout=30)
            finally:
                server.shutdown()
                server.server_close()
            with self.subTest(value=value[:40]):
                self.assertEqual(out.returncode, 0, out.stderr[-2000:])
                self.assertTrue(out.stdout.startswith("r=-14"), out.stdout)
                self.assertIn(why, out.stderr)
                self.assertIn("(-503)", out.stderr)


if __name__ == "__main__":
    unittest.main()
