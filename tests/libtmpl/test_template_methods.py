"""The template, build and font methods on the wire, through Python's own
XML-RPC client, served by the test server that registers them."""
import collections
import os
import re
import shutil
import stat
import subprocess
import tempfile
import threading
import time
import unittest
import xmlrpc.client

from vantrel_test import Service, binary

FONTS = "/usr/share/fonts/truetype/dejavu"

# Records its argument vector on stdout and exits with the status in "exit".
FAKE_BUILDER = """#!/bin/sh
for a in "$@"; do printf '%s\\n' "$a"; done
read code < "${0%/*}/exit"
exit "$code"
"""


def b(data):
    return [xmlrpc.client.Binary(data)]


class TemplateMethods(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory(prefix="vantrel-tmplrpc-")
        t = cls.T = cls.tmp.name
        cls.tmpls = os.path.join(t, "tmpls")
        cls.put("news/00", b"<producer id=\"layer\"/>")
        cls.put("news/01", b"second")
        cls.put("news/03", b"never reached")
        cls.put("e0/00", b"")
        cls.put("e0/01", b"after an empty chunk")
        cls.put("vars/00", b"<TITLE/><SUB/>")
        cls.put("vars/@inc", b"shared/lower3.xml")
        cls.put("vars/shared/lower3.xml", b"<NAME/>")
        cls.put("big/00", b"x" * 10000)
        cls.put("self/@loop", b"@loop\n")
        os.makedirs(os.path.join(t, "tmp"))
        os.makedirs(os.path.join(t, "bin"))
        cls.builder = os.path.join(t, "bin", "VantrelLibTemplateBuilder.pl")
        with open(cls.builder, "w") as f:
            f.write(FAKE_BUILDER)
        os.chmod(cls.builder, 0o755)
        cls.exit_with(0)
        env = dict(os.environ, TEMP=os.path.join(t, "tmp"))
        cls.svc = Service(binary("tests/libtmpl/tmpl_test_server"),
                          ["--templates=" + cls.tmpls, "--fonts=" + FONTS, "--builder=" + cls.builder], env=env)
        cls.svc.start()

    @classmethod
    def tearDownClass(cls):
        try:
            code = cls.svc.stop()
            if code != 0:
                raise AssertionError("server exit %s\n%s" % (code, cls.svc.stderr_text()))
        finally:
            cls.tmp.cleanup()

    @classmethod
    def put(cls, name, data):
        path = os.path.join(cls.tmpls, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)

    @classmethod
    def exit_with(cls, code):
        with open(os.path.join(cls.T, "bin", "exit"), "w") as f:
            f.write("%d\n" % code)

    def rpc(self):
        return self.svc.rpc()

    def assertLogged(self, text, timeout=10.0):
        """The log module writes from its own thread: wait for the line."""
        deadline = time.monotonic() + timeout
        while text not in self.svc.log_text():
            if time.monotonic() > deadline:
                self.fail("not logged: %s" % text)
            time.sleep(0.05)

    def chunks(self, reply):
        return [row[0].data for row in reply["list"]]

    def test_get(self):
        with self.rpc() as p:
            r = p.VantrelLib.LibTemplateGet("news")
            self.assertEqual((r["result"], self.chunks(r)), (2, [b"<producer id=\"layer\"/>", b"second"]))
            self.assertEqual(p.VantrelLib.LibTemplateGet("e0")["result"], 1)
            self.assertEqual(self.chunks(p.VantrelLib.LibTemplateGet("big")), [b"x" * 10000])
            self.assertEqual(p.VantrelLib.LibTemplateGet("nope"), {"result": -2, "list": []})
            self.assertEqual(p.VantrelLib.LibTemplateGet("../tmpls/news")["result"], -22)
            with self.assertRaises(xmlrpc.client.Fault):
                p.VantrelLib.LibTemplateGet(5)
        self.assertLogged("ctl_method_LibTemplateGet: xmlrpc_decompose_value('tmpl') failed")

    def test_set(self):
        with self.rpc() as p:
            self.assertEqual(p.VantrelLib.LibTemplateAdd("t1")["result"], 0)
            seventy = [b(b"chunk %d" % i) for i in range(70)]
            self.assertEqual(p.VantrelLib.LibTemplateSet("t1", seventy)["result"], 64)
            self.assertEqual(sorted(os.listdir(os.path.join(self.tmpls, "t1"))), ["%02d" % i for i in range(64)])
            self.assertEqual(p.VantrelLib.LibTemplateSet("missing", [])["result"], -2)
            with self.assertRaises(xmlrpc.client.Fault):
                p.VantrelLib.LibTemplateSet("t1", [b(b"new"), b(b"new"), ["not bytes"]])
            self.assertEqual(len(os.listdir(os.path.join(self.tmpls, "t1"))), 64)
            self.assertEqual(p.VantrelLib.LibTemplateSet("t1", [])["result"], 0)
            self.assertEqual(os.listdir(os.path.join(self.tmpls, "t1")), [])
        self.assertLogged("xmlrpc_template_set: xmlrpc_array_read_item failed")
        self.assertLogged("ctl_method_LibTemplateSet: xmlrpc_template_set failed")

    def test_add_clone_rename_replace_del(self):
        with self.rpc() as p:
            self.assertEqual(p.VantrelLib.LibTemplateAdd("../x")["result"], -22)
            self.assertEqual(p.VantrelLib.LibTemplateAdd("/x")["result"], -22)
            self.assertEqual(p.VantrelLib.LibTemplateAdd("news/lower")["result"], 0)
            self.assertEqual(p.VantrelLib.LibTemplateAdd("news/lower")["result"], -17)
            self.assertEqual(p.VantrelLib.LibTemplateClone("news", "n2")["result"], 2)
            self.assertEqual(p.VantrelLib.LibTemplateClone("news", "n2")["result"], -17)
            self.assertEqual(p.VantrelLib.LibTemplateRename("n2", "n3")["result"], 0)
            self.put("r1/00", b"old")
            self.assertEqual(p.VantrelLib.LibTemplateReplace("r1", "n3")["result"], 2)
            self.assertEqual(self.chunks(p.VantrelLib.LibTemplateGet("r1")),
                             self.chunks(p.VantrelLib.LibTemplateGet("n3")))
            self.assertFalse(os.path.exists(os.path.join(self.tmpls, "r1.replace-backup")))
            self.assertEqual(p.VantrelLib.LibTemplateDel("n3")["result"], 0)
            self.assertEqual(p.VantrelLib.LibTemplateDel("n3")["result"], -2)
            with self.assertRaises(xmlrpc.client.Fault):
                p.VantrelLib.LibTemplateClone("only one")

    def test_lists(self):
        with self.rpc() as p:
            r = p.VantrelLib.LibListTemplates()
            self.assertEqual(r["result"], 0)
            for name in ("news", "e0", "vars"):
                self.assertIn([name], r["list"])
            r = p.VantrelLib.LibListTemplateVars("vars")
            self.assertEqual(r["result"], 4)
            self.assertEqual(collections.Counter(row[0] for row in r["list"]),
                             collections.Counter(["TITLE", "SUB", "NAME", "NAME"]))
            for name in ("none", "../.."):
                self.assertEqual(p.VantrelLib.LibListTemplateVars(name), {"result": 0, "list": []})
            self.assertEqual(p.VantrelLib.LibListTemplateVars("self"), {"result": 0, "list": []})

    def test_build_with_a_fake_builder(self):
        with self.rpc() as p:
            r = p.VantrelLib.LibTemplateBuild("clip", "ck", 0, 0, ["a1", "a2"], {"k": "v"})
            self.assertEqual(r["result"], 0)
            doc = r["value"]
            self.assertRegex(doc, r"^%s/tmp/template-\d+-ck-[A-Za-z0-9]{6}\.xml$" % re.escape(self.T))
            with open(doc + ".stdout") as f:
                argv = f.read().split("\n")[:-1]
            self.assertEqual(argv, ["--output-file", doc, "--config-lib", "127.0.0.1:%d" % self.svc.port,
                                    "--config-path", self.tmpls, "--clip-name", "clip",
                                    "--asset", "a1", "--asset", "a2", "--meta", "k=v"])
            # Nothing on stderr: no empty file left behind for it.
            self.assertFalse(os.path.exists(doc + ".stderr"))
            r = p.VantrelLib.LibTemplateBuild("clip", "a/../b c", 5, 10, [], {})
            self.assertRegex(r["value"], r"/tmp/template-\d+-a_.._b_c-[A-Za-z0-9]{6}\.xml$")
            with open(r["value"] + ".stdout") as f:
                self.assertEqual(f.read().split("\n")[:5], ["--clip-in", "5", "--clip-out", "10", "--output-file"])
            self.exit_with(1)
            try:
                r = p.VantrelLib.LibTemplateBuild("clip", "ck", 0, 0, [], {})
            finally:
                self.exit_with(0)
            self.assertEqual(r["result"], -14)
            self.assertTrue(r["value"].endswith(".xml"))
            with self.assertRaises(xmlrpc.client.Fault):
                p.VantrelLib.LibTemplateBuild("clip", "ck", 0, 0)
        self.assertLogged("ctl_method_LibTemplateBuild: arg[0]=[%s]" % self.builder)
        self.assertLogged("ctl_method_LibTemplateBuild: failed to parse request")

    def test_fonts(self):
        listed = subprocess.run(["fc-list", "--format", "%{file}\t%{family[0]}\t%{style[0]}\n"],
                                capture_output=True, text=True, timeout=60, check=True).stdout
        want = sorted((fam, sty) for path, fam, sty in (l.split("\t") for l in listed.splitlines() if l.count("\t") == 2)
                      if path.startswith(FONTS) and fam and sty)
        self.assertTrue(want)
        with self.rpc() as p:
            r = p.VantrelLib.LibTemplateFonts()
            self.assertEqual(r["result"], len(want))
            self.assertEqual(sorted((f["family"], f["style"]) for f in r["list"]), want)
            r = p.VantrelLib.LibTemplateFonts2()
            self.assertGreaterEqual(r["result"], 1)
            families = [f["family"].encode() for f in r["list"]]
            self.assertEqual(families, sorted(families))
            for f in r["list"]:
                self.assertRegex(f["style"], r"^\d+/\d+/\d+$")
            with self.assertRaises(xmlrpc.client.Fault):
                p.VantrelLib.LibTemplateFonts("extra")
        self.assertLogged("ctl_method_LibTemplateFonts: xmlrpc_decompose_value('') failed")

    def test_concurrent_font_calls(self):
        results = []
        lock = threading.Lock()

        def call(i):
            with self.rpc() as p:
                r = (p.VantrelLib.LibTemplateFonts if i % 2 else p.VantrelLib.LibTemplateFonts2)()
            with lock:
                results.append(r["result"])

        threads = [threading.Thread(target=call, args=(i,)) for i in range(50)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(60)
        self.assertEqual(len(results), 50)
        self.assertTrue(all(r >= 1 for r in results))
        with self.rpc() as p:
            self.assertGreaterEqual(p.VantrelLib.LibTemplateFonts()["result"], 1)


if __name__ == "__main__":
    unittest.main()
