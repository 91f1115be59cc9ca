"""The real template builder script: run as the library runs it (empty
environment), against a stand-in for VantrelLib.LibBasenameItem, its
document checked with xmllint and rendered with melt."""
import os
import shutil
import socket
import subprocess
import tempfile
import threading
import unittest
from xmlrpc.server import SimpleXMLRPCServer

from vantrel_test import I8, binary

BUILDER = binary("src/lib/VantrelLibTemplateBuilder.pl")

LAYER = ('<producer id="layer">'
         '<property name="mlt_service">color</property>'
         '<property name="resource">#80FF0000</property>'
         '<property name="title"><TITLE/></property>'
         '</producer>\n')


class LibStub:
    """VantrelLib.LibBasenameItem as the library answers it."""

    def __init__(self, root):
        self.root = root
        self.calls = []
        self.server = SimpleXMLRPCServer(("127.0.0.1", 0), logRequests=False, allow_none=False)
        self.server.register_function(self.basename_item, "VantrelLib.LibBasenameItem")
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def basename_item(self, name, ext=""):
        self.calls.append(name)
        if name == "clip":
            return {"result": 0, "object": "/clip.mxf", "value": os.path.join(self.root, "data/clip.mxf"),
                    "cache": os.path.join(self.root, "meta/clip.mxf/cache"), "cache_shm_id": I8(-1)}
        if name == "dashed":
            return {"result": 0, "object": "/dashed", "value": os.path.join(self.root, "data/clip.mxf"),
                    "cache": os.path.join(self.root, "meta/a--b/cache"), "cache_shm_id": I8(7)}
        if name == "broken":
            raise ValueError("no such table")
        if name == "\u00e9t\u00e9":
            return {"result": 0, "object": "/" + name, "value": os.path.join(self.root, "data", name + ".mxf"),
                    "cache": "", "cache_shm_id": I8(3)}
        return {"result": -2, "object": "/" + name, "value": "", "cache": "", "cache_shm_id": I8(-1)}

    def stop(self):
        self.server.shutdown()
        self.server.server_close()
        self.thread.join(5)


def frames(path):
    out = subprocess.run(["ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0",
                          "-show_entries", "stream=nb_read_frames", "-of", "csv=p=0", path],
                         capture_output=True, text=True, timeout=60, check=True).stdout
    return int(out.strip())


def pixel(path, t):
    """RGB of the top-left corner pixel at time t."""
    raw = subprocess.run(["ffmpeg", "-v", "error", "-ss", str(t), "-i", path, "-frames:v", "1",
                          "-vf", "crop=2:2:4:4", "-f", "rawvideo", "-pix_fmt", "rgb24", "-"],
                         capture_output=True, timeout=60, check=True).stdout
    return tuple(raw[:3])


class TemplateBuilder(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory(prefix="vantrel-builder-")
        cls.root = cls.tmp.name
        os.makedirs(os.path.join(cls.root, "data"))
        subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=720x576:rate=25:duration=2",
                        "-f", "lavfi", "-i", "sine=sample_rate=48000:duration=2", "-c:v", "mpeg2video",
                        "-c:a", "pcm_s16le", os.path.join(cls.root, "data/clip.mxf")],
                       check=True, timeout=60)
        cls.tmpls = os.path.join(cls.root, "tmpls")
        cls.write_template("lower", [LAYER])
        # A template split over chunks, with a declaration and an empty chunk.
        cls.write_template("split", ['<?xml version="1.0"?>\n<producer id="layer"><property name="mlt_service">',
                                     "", 'color</property><property name="resource">#800000FF</property>'
                                     '<property name="note"><X/> <not a placeholder/></property></producer>'])
        cls.write_template("nolayer", ['<producer id="other"/>'])
        cls.write_template("empty", [""])
        # A link out of the store, to a directory holding a usable template.
        outside = os.path.join(cls.root, "outside")
        os.makedirs(outside)
        with open(os.path.join(outside, "00"), "w") as f:
            f.write(LAYER)
        os.symlink(outside, os.path.join(cls.tmpls, "escape"))
        cls.stub = LibStub(cls.root)

    @classmethod
    def tearDownClass(cls):
        cls.stub.stop()
        cls.tmp.cleanup()

    @classmethod
    def write_template(cls, name, chunks):
        d = os.path.join(cls.tmpls, name)
        os.makedirs(d, exist_ok=True)
        for i, c in enumerate(chunks):
            with open(os.path.join(d, "%02d" % i), "w") as f:
                f.write(c)

    def build(self, clip, assets=(), metas=(), clip_in=0, clip_out=0, lib=None, output=None):
        out = output or tempfile.mkstemp(suffix=".xml", dir=self.root)[1]
        argv = [BUILDER]
        if clip_in:
            argv += ["--clip-in", str(clip_in)]
        if clip_out:
            argv += ["--clip-out", str(clip_out)]
        argv += ["--output-file", out, "--config-lib", lib or "127.0.0.1:%d" % self.stub.port,
                 "--config-path", self.tmpls, "--clip-name", clip]
        for a in assets:
            argv += ["--asset", a]
        for m in metas:
            argv += ["--meta", m]
        proc = subprocess.run(argv, env={}, capture_output=True, timeout=60, stdin=subprocess.DEVNULL)
        return proc, out

    def build_against(self, http_reply, clip="clip", output=None):
        """The builder's run against a library that answers its one
        request with http_reply."""
        with socket.socket() as srv:
            srv.bind(("127.0.0.1", 0))
            srv.listen(1)

            def answer():
                c, _ = srv.accept()
                with c:
                    got = b""
                    while b"</methodCall>" not in got:
                        part = c.recv(65536)
                        if not part:
                            break
                        got += part
                    c.sendall(http_reply)

            t = threading.Thread(target=answer)
            t.start()
            proc, _ = self.build(clip, lib="127.0.0.1:%d" % srv.getsockname()[1], output=output)
            t.join(30)
        return proc

    def render(self, doc, *limits):
        # An absolute document path: MLT then knows the document's directory,
        # as when the engine loads it.
        out = doc + ".mp4"
        subprocess.run(["melt", "-quiet", os.path.abspath(doc), *limits, "-consumer", "avformat:" + out,
                        "vcodec=mpeg4", "acodec=aac"], check=True, timeout=120, capture_output=True)
        return out

    def test_library_clip_with_a_template(self):
        proc, doc = self.build("clip", ["lower"], ["TITLE=Tom & Jerry <live>"], clip_in=5, clip_out=29)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        subprocess.run(["xmllint", "--noout", doc], check=True, timeout=30)
        with open(doc) as f:
            text = f.read()
        lines = text.split("\n")
        self.assertEqual(lines[0], '<?xml version="1.0" encoding="utf-8"?>')
        self.assertEqual(lines[1], '<!-- cache_shm_id="-1" value="%s/data/clip.mxf" cache="%s/meta/clip.mxf/cache" -->'
                         % (self.root, self.root))
        self.assertIn("Tom &amp; Jerry &lt;live&gt;", text)
        self.assertIn('id="a1.layer"', text)
        self.assertEqual(self.stub.calls[-1], "clip")
        video = self.render(doc)
        self.assertEqual(frames(video), 25)
        r, g, b = pixel(video, 0.5)
        self.assertTrue(r > 100 and g < 40 and b < 40, (r, g, b))  # the half-transparent red layer

    def test_the_whole_document(self):
        # Every byte, so a change in how the builder reaches the library or
        # reads its reply cannot change what the engine loads.
        proc, doc = self.build("clip", ["lower", "split"], ["TITLE=Tom & Jerry <live> \u00e9", "X=1"],
                               clip_in=5, clip_out=29)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertEqual(proc.stderr, b"")
        with open(doc, "rb") as f:
            got = f.read().decode("utf-8")
        want = (
            '<?xml version="1.0" encoding="utf-8"?>\n'
            '<!-- cache_shm_id="-1" value="ROOT/data/clip.mxf" cache="ROOT/meta/clip.mxf/cache" -->\n'
            '<mlt LC_NUMERIC="C" root="" producer="main">\n'
            '  <producer id="clip" in="5" out="29">\n'
            '    <property name="resource">ROOT/data/clip.mxf</property>\n'
            '    <property name="audio_index">all</property>\n'
            '  </producer>\n'
            '  <tractor id="main">\n'
            '    <multitrack>\n'
            '      <track producer="clip"/>\n'
            '    </multitrack>\n'
            '    <filter id="a1" mlt_service="watermark">\n'
            '      <property name="resource"><![CDATA[xml-string:<mlt LC_NUMERIC="C" root="ROOT/tmpls/lower" '
            'producer="a1.layer"><producer id="a1.layer"><property name="mlt_service">color</property>'
            '<property name="resource">#80FF0000</property><property name="title">Tom &amp; Jerry &lt;live&gt; '
            '\u00e9</property></producer>\n'
            '</mlt>]]></property>\n'
            '    </filter>\n'
            '    <filter id="a2" mlt_service="watermark">\n'
            '      <property name="resource"><![CDATA[xml-string:<mlt LC_NUMERIC="C" root="ROOT/tmpls/split" '
            'producer="a2.layer">\n'
            '<producer id="a2.layer"><property name="mlt_service">color</property><property name="resource">'
            '#800000FF</property><property name="note">1 <not a placeholder/></property></producer></mlt>]]>'
            '</property>\n'
            '    </filter>\n'
            '  </tractor>\n'
            '</mlt>\n').replace("ROOT", self.root)
        self.assertEqual(got, want)

    def test_names_beyond_ascii(self):
        # The library's names and paths are UTF-8 both ways; the document
        # holds them as they are.
        proc, doc = self.build("\u00e9t\u00e9")
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertEqual(self.stub.calls[-1], "\u00e9t\u00e9")
        with open(doc, "rb") as f:
            text = f.read().decode("utf-8")
        self.assertIn('<!-- cache_shm_id="3" value="%s/data/\u00e9t\u00e9.mxf" cache="" -->' % self.root, text)
        self.assertIn('<property name="resource">%s/data/\u00e9t\u00e9.mxf</property>' % self.root, text)

    def test_whole_clip_without_marks(self):
        proc, doc = self.build("clip", ["lower", "split"], ["TITLE=x"])
        self.assertEqual(proc.returncode, 0, proc.stderr)
        subprocess.run(["xmllint", "--noout", doc], check=True, timeout=30)
        with open(doc) as f:
            text = f.read()
        self.assertIn('id="a2.layer"', text)
        self.assertIn("<not a placeholder/>", text)
        self.assertEqual(frames(self.render(doc)), 50)

    def test_live_sources_and_skipped_assets(self):
        calls = len(self.stub.calls)
        proc, doc = self.build("#color:blue", ["../x", "missing", "nolayer", "empty", "escape", "lower"],
                               ["TITLE=a]]>b\x01c", "NOEQUALS"])
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertEqual(len(self.stub.calls), calls)  # the library is not asked
        subprocess.run(["xmllint", "--noout", doc], check=True, timeout=30)
        with open(doc) as f:
            text = f.read()
        self.assertNotIn("<!--", text)
        self.assertIn('<property name="mlt_service">color</property>\n    <property name="resource">blue</property>', text)
        self.assertIn("a]]&gt;bc", text)
        self.assertIn('id="a6.layer"', text)
        for skipped in ("a1.", "a2.", "a3.", "a4.", "a5."):
            self.assertNotIn(skipped, text)
        r, g, b = pixel(self.render(doc, "out=9"), 0.2)  # half red over blue
        self.assertTrue(r > 100 and g < 40 and b > 100, (r, g, b))
        err = proc.stderr.decode()
        for warning in ("asset [../x] refused", "asset [missing] not found", "asset [nolayer] has no element",
                        "asset [empty] is empty", "asset [escape] lies outside the template store"):
            self.assertIn(warning, err)

    def test_names_the_library_does_not_know_are_resources(self):
        proc, doc = self.build("decklink:0")
        self.assertEqual(proc.returncode, 0, proc.stderr)
        with open(doc) as f:
            text = f.read()
        self.assertIn('<property name="mlt_service">decklink</property>\n    <property name="resource">0</property>', text)
        self.assertNotIn("<!--", text)
        proc, doc = self.build("http://127.0.0.1:1/live.ts")
        with open(doc) as f:
            self.assertIn('<property name="resource">http://127.0.0.1:1/live.ts</property>', f.read())
        # A hint whose values hold "--" cannot be a comment: left out.
        proc, doc = self.build("dashed")
        self.assertEqual(proc.returncode, 0, proc.stderr)
        with open(doc) as f:
            self.assertNotIn("<!--", f.read())

    def test_failures(self):
        with tempfile.TemporaryDirectory() as d:
            proc, _ = self.build("clip", lib="127.0.0.1:1", output=os.path.join(d, "doc.xml"))
            self.assertEqual(proc.returncode, 1)
            proc, _ = self.build("clip", output=os.path.join(d, "no/such/dir/doc.xml"))
            self.assertEqual(proc.returncode, 1)
            proc, _ = self.build("#color:red", output="/dev/full")
            self.assertEqual(proc.returncode, 1)
            # A library that answers with a fault, or with no XML-RPC at all.
            proc, _ = self.build("broken", output=os.path.join(d, "doc.xml"))
            self.assertEqual(proc.returncode, 1)
            self.assertIn(b"VantrelLib.LibBasenameItem(broken) failed: fault: ", proc.stderr)
            self.assertIn(b"no such table", proc.stderr)
            proc = self.build_against(b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n",
                                      output=os.path.join(d, "doc.xml"))
            self.assertEqual(proc.returncode, 1)
            self.assertIn(b"HTTP status 404", proc.stderr)
        for argv in ([], ["--bogus"], ["--output-file", "x", "--config-lib", "l", "--config-path", "p"],
                     ["--output-file", "x", "--config-lib", "l", "--config-path", "p", "--clip-name", "c", "extra"],
                     ["--clip-in", "five"]):
            proc = subprocess.run([BUILDER] + argv, env={}, capture_output=True, timeout=30)
            self.assertEqual(proc.returncode, 2, argv)
            self.assertIn(b"Usage: VantrelLibTemplateBuilder.pl", proc.stderr)

    def test_library_replies(self):
        def http(body):
            return b"HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nContent-Length: %d\r\n\r\n%s" % (len(body), body)

        def item(value, extra=b""):
            return (b'<?xml version="1.0" encoding="UTF-8"?>\r\n' + extra + b"<methodResponse><params><param><value><struct>"
                    b"<member><name>result</name><value><i4>0</i4></value></member>"
                    b"<member><name>cache_shm_id</name><value><i8>12</i8></value></member>"
                    b"<member><name>value</name><value>" + value + b"</value></member>"
                    b"<member><name>cache</name><value><string></string></value></member>"
                    b"</struct></value></param></params></methodResponse>\r\n")

        # References of every kind are read, as bytes of UTF-8.
        with tempfile.TemporaryDirectory() as d:
            doc = os.path.join(d, "doc.xml")
            proc = self.build_against(http(item(b"<string>/m/a&amp;b&#233;&#x20AC;\xc3\xa9&lt;1&gt;.mxf</string>")),
                                      output=doc)
            self.assertEqual(proc.returncode, 0, proc.stderr)
            with open(doc, "rb") as f:
                text = f.read().decode("utf-8")
            self.assertIn('<!-- cache_shm_id="12" value="/m/a&b\u00e9\u20ac\u00e9<1>.mxf" cache="" -->', text)
            self.assertIn("<property name=\"resource\">/m/a&amp;b\u00e9\u20ac\u00e9&lt;1&gt;.mxf</property>", text)
            # What an XML-RPC reply never holds is refused: the build fails,
            # and no outside entity is ever read.
            secret = os.path.join(d, "secret")
            with open(secret, "w") as f:
                f.write("SECRET")
            for body, why in (
                    (item(b"<string>&ext;</string>",
                          b'<!DOCTYPE methodResponse [<!ENTITY ext SYSTEM "file://%s">]>' % secret.encode()),
                     b"markup not allowed"),
                    (item(b"<string><![CDATA[x]]></string>"), b"markup not allowed"),
                    (item(b"<string>a&nbsp;b</string>"), b"bad reference"),
                    (item(b"<string>&#0;</string>"), b"bad character reference"),
                    (item(b"<string>x</value>"), b"mismatched </value>"),
                    (item(b"<string>\xff</string>"), b"not UTF-8"),
                    (item(b"<string>x</string>")[:-28], b"unclosed <params>"),
                    (b"<methodCall/>", b"no methodResponse"),
                    (b"<methodResponse><params/></methodResponse>", b"reply without a value")):
                proc = self.build_against(http(body), output=doc)
                self.assertEqual(proc.returncode, 1, body)
                self.assertIn(b"VantrelLib.LibBasenameItem(clip) failed: ", proc.stderr)
                self.assertIn(why, proc.stderr, body)
                self.assertNotIn(b"SECRET", proc.stderr)


if __name__ == "__main__":
    unittest.main()
