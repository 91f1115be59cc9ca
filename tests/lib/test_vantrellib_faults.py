"""VantrelLib black-box, faults: links that lead out of the library root,
the template store and the overlays tree; saves that fail on a full meta
file system; what a killed run leaves behind."""
import os
import shutil
import signal
import subprocess
import tempfile
import threading
import time
import unittest
import xmlrpc.client

from vantrel_test import Service
from lib_black_box import FFMPEG, FFPROBE, PROGRAM, ffmpeg, wait_for

PNG = bytes.fromhex("89504e470d0a1a0a")


def small_clip(path):
    ffmpeg("-f", "lavfi", "-i", "testsrc=size=64x48:rate=25:duration=1", "-c:v", "mpeg2video", path)


def put(path, data=b"x"):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def snapshot(top):
    """Every entry below top with its kind and bytes."""
    seen = {}
    for d, dirs, files in os.walk(top):
        for n in dirs:
            seen[os.path.relpath(os.path.join(d, n), top)] = "dir"
        for n in files:
            p = os.path.join(d, n)
            with open(p, "rb") as f:
                seen[os.path.relpath(p, top)] = f.read()
    return seen


def lib_args(t, meta, ffmpeg_path=FFMPEG, extra=()):
    return ["--lib-root=%s/data" % t, "--lib-meta=%s" % meta, "--lib-ext=mxf",
            "--ffprobe=%s" % FFPROBE, "--ffmpeg=%s" % ffmpeg_path,
            "--bypass-io=", "--bypass-transfer=", "--bypass-transcoder="] + list(extra)


class LinksOutOfRoots(unittest.TestCase):
    """Every root holds a link to a directory outside it; the outside tree is
    a canary that no method may read, change or list."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory(prefix="vantrel-libf-")
        t = cls.t = cls.tmp.name
        out = cls.out = os.path.join(t, "outside")
        small_clip(os.path.join(t, "clip.mxf"))
        shutil.copy(os.path.join(t, "clip.mxf"), os.path.join(t, "data_clip.mxf"))
        os.makedirs(os.path.join(t, "data", "news"))
        shutil.move(os.path.join(t, "data_clip.mxf"), os.path.join(t, "data", "clip.mxf"))
        put(os.path.join(out, "x.mxf"), b"outside media")
        put(os.path.join(out, "d", "f.txt"), b"outside file")
        shutil.copy(os.path.join(t, "clip.mxf"), os.path.join(out, "r.mxf"))
        put(os.path.join(out, "tmpl", "00"), b"<SECRET/>")
        put(os.path.join(out, "deltmpl", "00"), b"<KEEP/>")
        put(os.path.join(out, "ogrp", "name", "thumb.png"), PNG + b"outside thumb")
        put(os.path.join(out, "ogrp", "name", "overlay.png"), PNG + b"outside overlay")
        put(os.path.join(out, "oname", "thumb.png"), PNG + b"outside thumb 2")
        put(os.path.join(out, "oname", "overlay.png"), PNG + b"outside overlay 2")
        os.symlink(out, os.path.join(t, "data", "evil"))
        os.symlink("news", os.path.join(t, "data", "inlink"))
        os.symlink(os.path.join(out, "x.mxf"), os.path.join(t, "data", "victim_link.mxf"))
        os.symlink("../outside/none.mxf", os.path.join(t, "data", "dangling.mxf"))
        put(os.path.join(t, "tmpls", "news", "00"), b"<TITLE/>")
        os.symlink(os.path.join(out, "tmpl"), os.path.join(t, "tmpls", "evil"))
        os.symlink(os.path.join(out, "deltmpl"), os.path.join(t, "tmpls", "evildel"))
        os.symlink("news", os.path.join(t, "tmpls", "alias"))
        put(os.path.join(t, "ovl", "grp", "ok", "thumb.png"), PNG + b"inside thumb")
        put(os.path.join(t, "ovl", "grp", "ok", "overlay.png"), PNG + b"inside overlay")
        os.symlink(os.path.join(out, "ogrp"), os.path.join(t, "ovl", "evilgrp"))
        os.symlink(os.path.join(out, "oname"), os.path.join(t, "ovl", "grp", "evilname"))
        os.symlink("grp", os.path.join(t, "ovl", "galias"))
        os.makedirs(os.path.join(t, "meta"))
        cls.canary = snapshot(out)
        cls.svc = Service(PROGRAM, lib_args(t, os.path.join(t, "meta"), extra=[
            "--templates=%s/tmpls" % t, "--overlays=%s/ovl" % t]), tmpdir=t, ready_timeout=20)
        cls.svc.start()
        cls.rpc = cls.svc.rpc(timeout=60)
        if not wait_for(lambda: cls.rpc.VantrelLib.LibState()["total_items"] == 1, 120):
            raise AssertionError("library did not register the clip")

    @classmethod
    def tearDownClass(cls):
        try:
            cls.svc.__exit__(None, None, None)  # stops it when still running
        finally:
            cls.tmp.cleanup()

    def test_every_link_out_is_refused_and_the_outside_stays_whole(self):
        L = self.rpc.VantrelLib
        bin_ = xmlrpc.client.Binary
        cases = [
            ("LibDeleteItem", ("evil/x.mxf",)),
            ("LibDeleteDir", ("evil/d",)),
            ("LibCreateDir", ("evil/n",)),
            ("LibRenameItem", ("clip.mxf", "evil/p.mxf")),
            ("LibRenameItem", ("evil/r.mxf", "s.mxf")),
            ("LibRegisterItem", ("evil/r.mxf",)),
            ("LibListDirs", ("evil",)),
            ("LibListItems", ("evil",)),
            ("LibTemplateGet", ("evil",)),
            ("LibTemplateSet", ("evil", [bin_(b"<NEW/>")])),
            ("LibTemplateAdd", ("evil/sub",)),
            ("LibTemplateClone", ("news", "evil/p")),
            ("LibTemplateClone", ("evil", "s")),
            ("LibTemplateDel", ("evil/",)),
            ("LibTemplateDel", ("evildel",)),
            ("LibTemplateReplace", ("evil", "news")),
            ("LibTemplateReplace", ("news", "evil")),
            ("LibTemplateRename", ("evil", "moved")),
            ("LibThumbOverlay", ("evilgrp", "name")),
            ("LibThumbOverlay", ("evilgrp/name",)),
            ("LibThumbOverlay", ("grp", "evilname")),
            ("LibBasenameOverlay", ("evilgrp", "name")),
            ("LibListOverlays2", ("evilgrp",)),
            ("LibTemplateBuild", ("../x.mxf", "d", 0, 0, [], {})),
            ("LibTemplateBuild", ("news/../../x.mxf", "d", 0, 0, [], {})),
            # Names not held yet: a writer would create them through the link.
            ("LibBasenameItem", ("evil/new.mxf",)),
            ("LibBasenameItem", ("evil/x.mxf",)),
            ("LibBasenameItem", ("evil/new", "mxf")),
            ("LibBasenameItem", ("evil/d/deeper/new.mxf",)),
            ("LibBasenameItem", ("victim_link.mxf",)),
            ("LibBasenameItem", ("victim_link", "mxf")),
            ("LibBasenameItem", ("dangling.mxf",)),
        ]
        for method, args in cases:
            with self.subTest(method=method, args=args):
                r = getattr(L, method)(*args)
                self.assertEqual(r["result"], -13, r)
                self.assertNotIn("png", r)
                self.assertEqual(r.get("list", []), [])
                self.assertEqual(r.get("value", ""), "")
        self.assertEqual(snapshot(self.out), self.canary)
        self.assertFalse(os.path.lexists(os.path.join(self.t, "data", "s.mxf")))
        self.assertFalse(os.path.lexists(os.path.join(self.t, "tmpls", "s")))
        self.assertTrue(os.path.exists(os.path.join(self.t, "data", "clip.mxf")))
        self.assertEqual(L.LibState()["total_items"], 1)
        # Listings that walk a whole tree leave the links out.
        self.assertEqual(L.LibListTemplateVars("evil"), {"result": 0, "list": []})
        groups = {g["path"]: [o["name"] for o in g["list"]] for g in L.LibListOverlays()["list"]}
        self.assertNotIn("evilgrp", groups)
        self.assertEqual(groups["grp"], ["ok"])
        self.assertEqual([o["name"] for o in L.LibListOverlays2("grp")["list"]], ["ok"])

    def test_links_that_stay_inside_still_work(self):
        L = self.rpc.VantrelLib
        self.assertEqual(L.LibCreateDir("inlink/made")["result"], 0)
        self.assertTrue(os.path.isdir(os.path.join(self.t, "data", "news", "made")))
        self.assertEqual(L.LibListDirs("inlink")["list"], [{"name": "made"}])
        self.assertEqual(L.LibDeleteDir("inlink/made")["result"], 0)
        for name in ("inlink/new.mxf", "news/sub/new.mxf", "clip.mxf/new.mxf"):
            r = L.LibBasenameItem(name)
            self.assertEqual((r["result"], r["value"]), (-2, "%s/data/%s" % (self.t, name)), name)
        self.assertEqual([c[0].data for c in L.LibTemplateGet("alias")["list"]], [b"<TITLE/>"])
        self.assertEqual(L.LibListTemplateVars("alias")["list"], [["TITLE"]])
        r = L.LibThumbOverlay("galias", "ok")
        self.assertEqual((r["result"], r["png"].data), (0, PNG + b"inside thumb"))
        self.assertEqual(L.LibListOverlays2("galias")["list"][0]["name"], "ok")
        self.assertEqual(L.LibTemplateClone("news", "copy")["result"], 1)
        self.assertEqual(L.LibTemplateDel("copy")["result"], 0)


class FailedSaves(unittest.TestCase):
    """The meta directory on a 2 MiB tmpfs of the service's own mount
    namespace, filled through /proc/<pid>/root once the clip is registered."""

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="vantrel-libs-")
        t = self.t = self.tmp.name
        os.makedirs(os.path.join(t, "data"))
        os.makedirs(os.path.join(t, "meta"))
        small_clip(os.path.join(t, "data", "clip.mxf"))
        rc = subprocess.run(["unshare", "-m", "--propagation", "private", "sh", "-c",
                             "mount -t tmpfs -o size=2m tmpfs %s/meta" % t],
                            stdin=subprocess.DEVNULL, capture_output=True, timeout=30).returncode
        if rc != 0:
            self.tmp.cleanup()
            self.skipTest("no private mount namespace with a tmpfs here")
        wrapper = os.path.join(t, "in_ns.sh")
        with open(wrapper, "w") as f:
            f.write('#!/bin/sh\nexec unshare -m --propagation private sh -c '
                    '\'mount -t tmpfs -o size=2m tmpfs "%s/meta" && exec "$0" "$@"\' "%s" "$@"\n' % (t, PROGRAM))
        os.chmod(wrapper, 0o755)
        self.svc = Service(wrapper, lib_args(t, os.path.join(t, "meta")), tmpdir=t, ready_timeout=20)
        self.svc.start()
        self.L = self.svc.rpc(timeout=60).VantrelLib
        self.assertTrue(wait_for(lambda: self.L.LibState()["total_items"] == 1, 120))
        self.meta = "/proc/%d/root%s/meta/clip.mxf" % (self.svc.proc.pid, t)

    def tearDown(self):
        try:
            self.svc.__exit__(None, None, None)  # stops it when still running
        finally:
            self.tmp.cleanup()

    def file_lines(self, name):
        try:
            with open(os.path.join(self.meta, name)) as f:
                return [line.rstrip("\n").split("\t") for line in f]
        except FileNotFoundError:
            return []

    def fill(self):
        with open(os.path.join(self.meta, "..", "filler"), "wb") as f:
            try:
                while True:
                    f.write(b"\0" * 65536)
                    f.flush()
            except OSError:
                pass

    def test_a_failed_save_changes_nothing(self):
        L = self.L
        self.assertEqual(L.LibRegisterVar("clip.mxf", "k1", "v1")["result"], 0)
        self.assertEqual(L.LibRegisterVar("clip.mxf", "k2", "v2")["result"], 0)
        self.assertEqual(L.LibRegisterSubclip("clip.mxf", 10, 20, "one")["result"], 0)
        # Two, so a deletion still has a line to write (an empty file needs
        # no room even on a full disk).
        self.assertEqual(L.LibRegisterSubclip("clip.mxf", 50, 60, "two")["result"], 0)
        self.assertEqual(L.LibRegisterCue("clip.mxf")["cue_cnt"], 1)
        self.fill()

        def listing_vars():
            return [[v["key"], v["val"]] for v in L.LibListVars("clip.mxf")["list"]]

        def listing_subclips():
            return [[str(s["mark_in"]), str(s["duration"]), s["title"]]
                    for s in L.LibListSubclips("clip.mxf")["list"]]

        vars_before, subclips_before = listing_vars(), listing_subclips()
        self.assertEqual(vars_before, self.file_lines("vars.txt"))
        self.assertEqual(subclips_before, self.file_lines("subclips.txt"))
        calls = [
            ("LibRegisterVar", ("clip.mxf", "k3", "v3")),
            ("LibRegisterVar", ("clip.mxf", "k1", "changed")),
            ("LibDeleteVar", ("clip.mxf", "k2")),
            ("LibDeleteVar", ("clip.mxf", 0)),
            ("LibRegisterSubclip", ("clip.mxf", 30, 40, "two")),
            ("LibRegisterSubclip", ("clip.mxf", 1, 2, "upd", 0)),
            ("LibDeleteSubclip", ("clip.mxf", 0)),
        ]
        for method, args in calls:
            with self.subTest(method=method, args=args):
                first = getattr(L, method)(*args)
                self.assertEqual(first["result"], -2)
                self.assertEqual(getattr(L, method)(*args), first)  # the same answer again
                self.assertEqual(listing_vars(), vars_before)
                self.assertEqual(listing_subclips(), subclips_before)
        cue = L.LibRegisterCue("clip.mxf")
        self.assertEqual((cue["result"], cue["cue_cnt"]), (0, 2))
        self.assertEqual(listing_vars(), vars_before)
        self.assertEqual(listing_vars(), self.file_lines("vars.txt"))
        self.assertEqual(L.LibRegisterCue("clip.mxf")["cue_cnt"], 2)  # memory follows the file
        os.unlink(os.path.join(self.meta, "..", "filler"))
        self.assertEqual(L.LibDeleteVar("clip.mxf", "k2")["result"], 0)
        self.assertEqual(listing_vars(), self.file_lines("vars.txt"))
        self.assertEqual(os.listdir(self.meta).count("vars.txt"), 1)
        self.assertEqual([n for n in os.listdir(self.meta) if ".txt." in n], [])


class Leftovers(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="vantrel-libl-")
        t = self.t = self.tmp.name
        os.makedirs(os.path.join(t, "data"))
        small_clip(os.path.join(t, "data", "clip.mxf"))
        put(os.path.join(t, "tmpls", "news", "00"), b"<TITLE/>")
        self.outside = os.path.join(t, "outside.txt")
        put(self.outside, b"keep")
        # An encoder that leaves an empty picture: failing ("f" mode) or
        # claiming success ("z" mode).
        self.ffmpeg = os.path.join(t, "ffmpeg")
        with open(self.ffmpeg, "w") as f:
            f.write('#!/bin/sh\nfor last; do :; done\ncase "$last" in\n'
                    '  */thumb_f_*) : > "$last"; exit 1;;\n  */thumb_z_*) : > "$last"; exit 0;;\nesac\n'
                    'exec %s "$@"\n' % FFMPEG)
        os.chmod(self.ffmpeg, 0o755)

    def tearDown(self):
        self.tmp.cleanup()

    def service(self):
        t = self.t
        return Service(PROGRAM, lib_args(t, os.path.join(t, "meta"), self.ffmpeg,
                                         ["--templates=%s/tmpls" % t]), tmpdir=t, ready_timeout=20)

    def test_leftovers_of_a_killed_run_go_at_start_and_only_ours(self):
        t = self.t
        item = os.path.join(t, "meta", "clip.mxf")
        with self.service() as svc:
            L = svc.rpc(timeout=60).VantrelLib
            self.assertTrue(wait_for(lambda: L.LibState()["total_items"] == 1, 120))
            # kill -9 in the middle of a stream of saves of both stores.
            stop = threading.Event()

            def writes():
                p = svc.rpc(timeout=10).VantrelLib
                n = 0
                while not stop.is_set():
                    try:
                        p.LibRegisterVar("clip.mxf", "k%d" % (n % 50), "v" * 2000)
                        p.LibTemplateSet("news", [xmlrpc.client.Binary(b"<A/>" * 5000)] * 8)
                    except Exception:  # noqa: BLE001 - the service was killed under the call
                        return
                    n += 1

            workers = [threading.Thread(target=writes) for _ in range(3)]
            for w in workers:
                w.start()
            self.assertTrue(wait_for(lambda: os.path.exists(os.path.join(item, "vars.txt")), 30))
            time.sleep(0.3)
            svc.send_signal(signal.SIGKILL)
            svc.proc.wait(10)
            stop.set()
            for w in workers:
                w.join(30)
        # What a kill leaves, exactly in our shapes, and look-alikes that are not ours.
        ours = [os.path.join(item, "vars.txt.a1B2c3"), os.path.join(item, "subclips.txt.ZZZZZZ"),
                os.path.join(item, "thumb_c_32_32.jpg"), os.path.join(t, "tmpls", "news", "07.tmp"),
                os.path.join(t, "tmpls", "news", "63.tmp"), os.path.join(t, "tmpls", "deep", "er", "00.tmp")]
        for p in ours:
            put(p, b"" if p.endswith(".jpg") else b"partial")
        theirs = [os.path.join(item, "vars.txt.bak"), os.path.join(item, "vars.txt.12345"),
                  os.path.join(item, "thumb_c_64_64.jpg"), os.path.join(t, "tmpls", "news", "64.tmp"),
                  os.path.join(t, "tmpls", "news", "7.tmp"), os.path.join(t, "tmpls", "news", "07.tmpx")]
        for p in theirs:
            put(p, b"not ours")
        os.symlink(self.outside, os.path.join(t, "tmpls", "news", "03.tmp"))
        os.symlink(self.outside, os.path.join(item, "vars.txt.LINKED"))
        os.makedirs(os.path.join(t, "tmpls", "news", "05.tmp"))
        with self.service() as svc:
            L = svc.rpc(timeout=60).VantrelLib
            self.assertTrue(wait_for(lambda: L.LibState()["total_items"] == 1, 120))
            self.assertTrue(wait_for(lambda: not any(os.path.exists(p) for p in ours), 30),
                            [p for p in ours if os.path.exists(p)])
            for p in theirs:
                self.assertTrue(os.path.exists(p), p)
            self.assertTrue(os.path.islink(os.path.join(t, "tmpls", "news", "03.tmp")))
            self.assertTrue(os.path.isdir(os.path.join(t, "tmpls", "news", "05.tmp")))
            with open(self.outside, "rb") as f:
                self.assertEqual(f.read(), b"keep")
            leftovers = [n for n in os.listdir(item) if n.startswith(("vars.txt.", "subclips.txt."))]
            # (The start-up walk of the meta tree removes any link in it, never its target.)
            self.assertEqual(sorted(leftovers), ["vars.txt.12345", "vars.txt.bak"])
            self.assertEqual(sorted(n for n in os.listdir(os.path.join(t, "tmpls", "news"))
                                    if n.endswith(".tmp") and len(n) == 6 and n[:2].isdigit() and int(n[:2]) < 64),
                             ["03.tmp", "05.tmp"])

    def test_an_empty_thumbnail_is_never_served(self):
        t = self.t
        with self.service() as svc:
            L = svc.rpc(timeout=60).VantrelLib
            self.assertTrue(wait_for(lambda: L.LibState()["total_items"] == 1, 120))
            for mode in ("f", "z"):
                with self.subTest(mode=mode):
                    path = os.path.join(t, "meta", "clip.mxf", "thumb_%s_32_32.jpg" % mode)
                    for _ in range(2):
                        r = L.LibThumbItem("clip.mxf", mode, 32, 32)
                        self.assertNotEqual(r["result"], 0)
                        self.assertNotIn("thumb", r)
                        self.assertFalse(os.path.exists(path))
            r = L.LibThumbItem("clip.mxf", "c", 32, 32)
            self.assertEqual(r["result"], 0)
            self.assertTrue(r["thumb"].data.startswith(b"\xff\xd8"))


class NamesTheSanitiserChanges(unittest.TestCase):
    """Names holding a character the path sanitiser drops (\ " < > &) reach
    another file, or none, through every look-up: they are left out of the
    library, each with one log line, and never listed as another file."""

    REFUSED = ["Tom & Jerry.mxf", "a<b>.mxf", 'say "hi".mxf', "back\\slash.mxf"]

    def test_refused_names_are_left_out_and_never_listed_as_another_file(self):
        with tempfile.TemporaryDirectory(prefix="vantrel-libn-") as t:
            data = os.path.join(t, "data")
            os.makedirs(data)
            small_clip(os.path.join(t, "clip.mxf"))
            for n in ["Tom  Jerry.mxf", "ab.mxf"] + self.REFUSED:
                shutil.copy(os.path.join(t, "clip.mxf"), os.path.join(data, n))
            os.makedirs(os.path.join(data, "x&y"))
            shutil.copy(os.path.join(t, "clip.mxf"), os.path.join(data, "x&y", "inner.mxf"))
            with Service(PROGRAM, lib_args(t, os.path.join(t, "meta")), tmpdir=t, ready_timeout=20) as svc:
                L = svc.rpc(timeout=60).VantrelLib

                def names():
                    r = L.LibListItems("/")
                    return sorted(i["name"] for i in r["list"])

                self.assertTrue(wait_for(lambda: L.LibState()["total_items"] == 2, 120), svc.log_text()[-3000:])
                self.assertEqual(names(), ["Tom  Jerry.mxf", "ab.mxf"])
                self.assertEqual(sorted(d["name"] for d in L.LibListDirs("/")["list"]), [])
                self.assertEqual(L.LibListItems("x&y")["list"], [])
                # Copied in while running: left out the same way.
                shutil.copy(os.path.join(t, "clip.mxf"), os.path.join(data, "copy&.mxf"))
                shutil.copy(os.path.join(t, "clip.mxf"), os.path.join(data, "marker.mxf"))
                self.assertTrue(wait_for(lambda: L.LibState()["total_items"] == 3, 60), svc.log_text()[-3000:])
                self.assertEqual(names(), ["Tom  Jerry.mxf", "ab.mxf", "marker.mxf"])
                # Removing one never unregisters the file its sanitised name reaches.
                os.unlink(os.path.join(data, "Tom & Jerry.mxf"))
                os.unlink(os.path.join(data, "a<b>.mxf"))
                os.unlink(os.path.join(data, "marker.mxf"))
                self.assertTrue(wait_for(lambda: L.LibState()["total_items"] == 2, 60), svc.log_text()[-3000:])
                self.assertEqual(names(), ["Tom  Jerry.mxf", "ab.mxf"])
                log = svc.log_text()
                for n in self.REFUSED + ["x&y", "copy&.mxf"]:
                    line = "[/%s] left out, the path sanitiser would change its name" % n
                    self.assertEqual(log.count(line), 1, "%s\n%s" % (line, log[-3000:]))


if __name__ == "__main__":
    unittest.main()
