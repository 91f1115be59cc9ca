"""VantrelIO's control interface from outside: the engine methods on the
wire, the settings and mode table, the library pass-through and template
insertion against a stand-in library, and the UDP trigger."""
import http.client
import os
import re
import shutil
import signal
import socket
import sys
import tempfile
import threading
import time
import unittest
import xmlrpc.client

from test_ctl_libstub import LibStub
from vantrel_test import I8, Service, binary, proxy, run, wait_for

PROGRAM = binary("src/io/VantrelIO")
TESTDECK = binary("tests/io/libtestdeck.so")
VERSION = "v1.2-1001-g93a5c2c"
STATUS_TYPES = [("result", int), ("status", int), ("name", str), ("cookie", str), ("loop", int),
                ("clip_length", int), ("clip_in", int), ("clip_dur", int), ("clip_pos", int), ("clip_start", int),
                ("clip_idx", int), ("playlist_gen", int), ("playlist_dur", int), ("playlist_pos", int),
                ("playlist_count", int), ("playlist_speed", float), ("rec_paused", int), ("tc_frames", int),
                ("tc_src", int)]


def raw_call(port, method, params=()):
    """One call on a connection of our own, so the caller's port is known."""
    body = xmlrpc.client.dumps(tuple(params), method)
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    try:
        conn.connect()
        local_port = conn.sock.getsockname()[1]
        conn.request("POST", "/RPC2", body, {"Content-Type": "text/xml"})
        reply = xmlrpc.client.loads(conn.getresponse().read())[0][0]
    finally:
        conn.close()
    return reply, local_port


class Engine(unittest.TestCase):
    """One engine on testdeck and one stand-in library per test."""

    extra_args = ()

    def setUp(self):
        self._tmp = tempfile.TemporaryDirectory(prefix="vantrel-ctl-")
        self.tmp = self._tmp.name
        self.docdir = os.path.join(self.tmp, "temp")
        os.makedirs(self.docdir)
        self.stub = LibStub(self.docdir).__enter__()
        self.addCleanup(self._tmp.cleanup)
        self.addCleanup(self.stub.__exit__)

    def start(self, *args, program=PROGRAM, settings=None):
        settings = settings or os.path.join(self.tmp, "settings.txt")
        svc = Service(program, ["--video-device=testdeck", "--external-register=%s" % TESTDECK,
                                "--settings=%s" % settings, "--lib=%s" % self.stub.endpoint] + list(args),
                      env=dict(os.environ, TEMP=self.docdir), tmpdir=self.tmp, ready_timeout=30)
        svc.start()
        self.addCleanup(svc.close)
        self.svc = svc
        self.rpc = svc.rpc()
        self.addCleanup(self.rpc.__exit__)
        return svc

    def dv_pal(self):
        self.assertEqual(0, self.rpc.VantrelIO.SettingsSetValue("mode", "dv_pal")["result"])

    def status(self):
        return self.rpc.VantrelIO.GetStatus()

    def stop_cleanly(self):
        self.assertEqual(0, self.svc.stop(), self.svc.stderr_text()[-3000:])
        return self.svc.log_text()


class IdleEngine(Engine):
    def test_fresh_settings_info_and_idle_answers(self):
        self.start()
        r = self.rpc.VantrelIO.SettingsGet()
        self.assertEqual(13, r["result"])
        self.assertEqual(["VantrelIO", "mode", "enc", "playback_consumer_buffer", "playback_consumer_prefill",
                          "playback_consumer_preroll", "record_channels_conf", "record_producer_buffer",
                          "record_channels_map", "playback_osd", "keyer", "record_timecode_src",
                          "playback_timecode_src"], [e["name"] for e in r["list"]])
        self.assertEqual(["", VERSION, "atsc_1080i_50", "XDCAMHD422.mxf", "10", "01234567"],
                         ["", r["list"][0]["value"], r["list"][1]["value"], r["list"][2]["value"],
                          r["list"][3]["value"], r["list"][8]["value"]])
        self.assertEqual({"result": 0, "video_device": "testdeck", "mode": "atsc_1080i_50", "enc": "XDCAMHD422.mxf",
                          "version": VERSION}, self.rpc.VantrelIO.Info())
        self.dv_pal()
        v = self.rpc.VantrelIO
        self.assertEqual(-19, v.Play()["result"])
        self.assertEqual(-14, v.PlaylistSeek(0)["result"])
        self.assertEqual({"result": -2, "gen": 0}, v.PlaylistItems())
        self.assertEqual(-14, v.Record()["result"])
        self.assertEqual(-14, v.RecordPause(1)["result"])
        st = self.status()
        self.assertEqual([k for k, _ in STATUS_TYPES], list(st.keys()))
        for key, typ in STATUS_TYPES:
            self.assertIs(typ, type(st[key]), key)
        self.assertEqual((0, 0), (st["status"], st["playlist_gen"]))

    def test_wrong_shapes_and_unknown_names_are_faults(self):
        self.start()
        v = self.rpc.VantrelIO
        cases = [(v.CueRecord, ("a", "b", "c")), (v.PlaylistAppend2, (1,)), (v.PlaylistInsert2, ({},)),
                 (v.PlaylistInsert, (0, "x")), (v.SettingsSetMode, (1, "x")), (v.PlaylistSeek, ("x",)),
                 (v.PlaylistInsertTemplate, (0, "clip", 0, 49, {}, [], "c")), (v.LibBasenameItem, ())]
        for fn, args in cases:
            with self.subTest(args=args):
                with self.assertRaises(xmlrpc.client.Fault):
                    fn(*args)
        # Two-shape methods take either shape (the recording's own result is
        # not ours to check here); the idle engine records nothing.
        for fn, args in [(v.CueRecord, ("a",)), (v.RecordNext, ("a",)), (v.RecordNext, ("a", "b")),
                         (v.CueRecordWithData, ("a", 0, -1)), (v.SettingsSetMode, (0, 99))]:
            with self.subTest(args=args):
                self.assertIsInstance(fn(*args)["result"], int)
        for fn, args in [(v.RecordNext, ()), (v.CueRecordWithData, ("a", 0)), (v.CueRecordWithData, ("a", 0, 1, 2))]:
            with self.subTest(args=args):
                with self.assertRaises(xmlrpc.client.Fault):
                    fn(*args)
        with self.assertRaises(xmlrpc.client.Fault) as cm:
            v.Foo()
        self.assertEqual((1, "ctl_method_default: method VantrelIO.Foo not bypassed"),
                         (cm.exception.faultCode, cm.exception.faultString))
        self.assertEqual(0, self.status()["result"])  # still serving

    def test_stop_logs_caller_and_sigterm_order(self):
        self.start()
        reply, local_port = raw_call(self.svc.port, "VantrelIO.Stop")
        self.assertEqual(0, reply["result"])
        self.assertTrue(wait_for(lambda: "ctl_method_Stop: [127.0.0.1:%d]" % local_port in self.svc.log_text()),
                        self.svc.log_text()[-2000:])
        lines = self.stop_cleanly().splitlines()
        order = ["ctl_run finished", "trig_stop: shutting down socket...", "trig_stop: closing socket...",
                 "trig_stop: joining thread...", "trig_stop: finished", "core_release starting"]
        idx = [next(i for i, l in enumerate(lines) if l.endswith(o)) for o in order]
        self.assertEqual(sorted(idx), idx)


class PlayingEngine(Engine):
    def test_cue_playlist_and_speed(self):
        self.start()
        self.dv_pal()
        v = self.rpc.VantrelIO
        self.assertEqual(0, v.CuePlay()["result"])
        st = self.status()
        self.assertEqual((1, 1, 0), (st["status"], st["playlist_gen"], st["playlist_count"]))
        self.assertEqual(0, v.CuePlay()["result"])
        self.assertEqual(2, self.status()["playlist_gen"])
        self.assertEqual({"result": -2}, v.PlaylistRemove(5))
        self.assertEqual(3, self.status()["playlist_gen"])
        v.PlaylistLoop(-1)
        self.assertEqual(1, self.status()["loop"])
        v.PlaylistLoop(-1)
        self.assertEqual(0, self.status()["loop"])
        for call, speed in [(lambda: v.Play(2), 1.0), (lambda: v.Play(2.0), 2.0), (v.Pause, 0.0)]:
            self.assertEqual(0, call()["result"])
            self.assertEqual(speed, self.status()["playlist_speed"])
        self.assertEqual({"result": 0, "name": "", "cookie": "", "length": 0, "in": 0, "dur": 0, "pos": 0,
                          "start": 0, "idx": 0}, v.PlaylistItem(99))
        no_amap = {"name": "clip", "in": 0, "dur": 10, "overlay_name": "", "overlay_pos": "", "cookie": "c"}
        self.assertEqual({"result": -14}, v.PlaylistAppend2(no_amap))
        self.assertEqual({"result": -14}, v.PlaylistInsert2(0, dict(no_amap, amap=5)))
        self.assertEqual(0, self.status()["playlist_count"])
        self.assertNotIn("VantrelLib.LibRegisterCue", self.stub.names())
        self.stop_cleanly()


MODES = ["atsc_1080i_50", "dv_pal", "dv_pal_wide", "dv_ntsc", "dv_ntsc_wide", "atsc_720p_50", "atsc_1080p_25",
         "uhd_2160p_50", "audio_only", "atsc_1080i_5994"]


class Settings(Engine):
    def copy_with_presets(self):
        """A copy of the program with presets for dv_pal (plain, 10-bit, nvenc)."""
        bindir = os.path.join(self.tmp, "bin")
        os.makedirs(bindir)
        prog = os.path.join(bindir, "VantrelIO")
        shutil.copy2(PROGRAM, prog)
        files = os.path.join(self.tmp, "presets", "files")
        os.makedirs(files)
        for mode, links in [("dv_pal", [("a", "D1.mov", "meta.preset.name=Plain\n"),
                                        ("b", "D10.mxf", "meta.preset.name=Ten\nmeta.preset.10bits=1\n"),
                                        ("c", "NV.mp4", "meta.preset.name=Nv\nmeta.preset.nvenc=1\n")]),
                            ("atsc_1080i_50", [("a", "XDCAMHD422.mxf", "meta.preset.name=XD\n")])]:
            modes = os.path.join(self.tmp, "presets", "_modes", mode)
            os.makedirs(modes)
            for link, target, body in links:
                with open(os.path.join(files, target), "w") as f:
                    f.write(body)
                os.symlink(os.path.join("..", "..", "files", target), os.path.join(modes, link))
        return prog

    def test_modes_presets_and_osds(self):
        prog = self.copy_with_presets()
        settings = os.path.join(self.tmp, "settings.txt")
        for args, names in [((), ["D1.mov", "D10.mxf"]), (("--nvenc-enable",), ["D1.mov", "D10.mxf", "NV.mp4"])]:
            with self.subTest(args=args):
                self.start(*args, program=prog)
                modes = self.rpc.VantrelIO.SettingsGetModes()
                self.assertEqual(0, modes["result"])
                self.assertEqual(MODES, [m["name"] for m in modes["list"]])
                self.assertEqual(list(range(10)), [m["idx"] for m in modes["list"]])
                pal = modes["list"][1]
                self.assertEqual("SD PAL (4:3)", pal["desc"])
                self.assertEqual(names, [p["name"] for p in pal["list"]])
                self.assertEqual(list(range(len(names))), [p["idx"] for p in pal["list"]])
                self.assertEqual("Ten", pal["list"][1]["desc"])
                self.assertEqual([["ID"], ["ID & AUDIO"], ["FULL"], ["TC"], ["TC & AUDIO"], ["ID & TC"]], pal["osds"])
                self.assertEqual(["Full"], modes["list"][5]["osds"][2])
                self.assertEqual([], modes["list"][3]["osds"])
                self.assertEqual([], modes["list"][3]["list"])
                self.stop_cleanly()
        with open(settings) as f:
            saved = f.read()
        self.start(program=prog)
        v = self.rpc.VantrelIO
        for args in [(10, 0), (1, 9), (-1, 0), ("dv_pal", "XDCAMHD422.mxf"), ("nope", "D1.mov")]:
            self.assertEqual({"result": -2}, v.SettingsSetMode(*args), args)
        self.assertEqual({"result": 0}, v.SettingsSetMode("dv_pal", "D1.mov"))
        self.assertEqual(("dv_pal", "D1.mov"), (v.Info()["mode"], v.Info()["enc"]))
        self.assertEqual({"result": 0}, v.SettingsSetMode(1, 1))
        self.assertEqual("D10.mxf", v.Info()["enc"])
        with open(settings) as f:
            self.assertEqual(saved, f.read())
        self.assertEqual({"result": 0}, v.SettingsSave())
        with open(settings) as f:
            self.assertEqual(saved.replace("mode=atsc_1080i_50\nenc=XDCAMHD422.mxf", "mode=dv_pal\nenc=D10.mxf"),
                             f.read())
        # A settings file that cannot be replaced answers -errno and the
        # old content stays.
        os.rename(settings, settings + ".keep")
        os.makedirs(os.path.join(settings, "x"))
        self.assertLess(v.SettingsSave()["result"], 0)
        self.assertEqual(["x"], os.listdir(settings))
        self.stop_cleanly()

    def test_line_breaks_and_equals_refused(self):
        settings = os.path.join(self.tmp, "settings.txt")
        self.start()
        v = self.rpc.VantrelIO
        self.dv_pal()
        self.assertEqual(0, v.SettingsSave()["result"])
        refused = [("probe_inject", "x\nmode=dv_ntsc\nenc=EVIL"), ("probe\nkeyer", "1"), ("probe\rkeyer", "1"),
                   ("probe_cr", "a\rb"), ("mode=dv_ntsc", "x"), ("\n", "")]
        for key, value in refused:
            with self.subTest(key=key, value=value):
                self.assertEqual({"result": -22}, v.SettingsSetValue(key, value))
        # "=" in a value reads back whole: only the first "=" ends the key.
        self.assertEqual({"result": 0}, v.SettingsSetValue("probe_eq", "a=b"))
        self.assertEqual(0, v.SettingsSave()["result"])
        log = self.stop_cleanly()
        self.assertIn("ctl_method_SettingsSetValue: [probe_inject]=[x\\nmode=dv_ntsc\\nenc=EVIL] refused", log)
        with open(settings) as f:
            lines = f.read().splitlines()
        self.assertEqual(1, sum(1 for ln in lines if ln.startswith("mode=")))
        self.assertEqual([], [ln for ln in lines if "probe" in ln and ln != "probe_eq=a=b"])
        self.start()
        info = self.rpc.VantrelIO.Info()
        self.assertEqual(("dv_pal", "XDCAMHD422.mxf"), (info["mode"], info["enc"]))
        values = {e["name"]: e["value"] for e in self.rpc.VantrelIO.SettingsGet()["list"]}
        self.assertEqual("a=b", values["probe_eq"])
        self.stop_cleanly()

    def test_concurrent_set_get_and_save(self):
        # Writers add new keys while readers list every setting and savers
        # write the file: every reply stays whole and well formed.
        self.start()
        port = self.svc.port
        stop = time.monotonic() + float(os.environ.get("VANTREL_SETTINGS_RACE_SECONDS", "8"))
        errors = []
        counts = {"set": 0, "get": 0, "save": 0}
        lock = threading.Lock()

        def worker(kind, ident):
            try:
                with proxy(port) as p:
                    n = 0
                    while time.monotonic() < stop:
                        n += 1
                        if kind == "set":
                            # New keys at first, then the same keys again:
                            # the lists grow, then every set frees a value.
                            r = p.VantrelIO.SettingsSetValue("race_%d_%d" % (ident, n % 60),
                                                             "value-%d-%d;" % (ident, n) * 8)
                            ok = r == {"result": 0}
                        elif kind == "get":
                            r = p.VantrelIO.SettingsGet()
                            ok = r["result"] == len(r["list"]) and all(
                                e["value"].startswith("value-%s-" % e["name"].split("_")[1])
                                and e["value"] == e["value"][:len(e["value"]) // 8] * 8
                                for e in r["list"] if e["name"].startswith("race_"))
                        else:
                            r = p.VantrelIO.SettingsSave()
                            ok = r == {"result": 0}
                        if not ok:
                            errors.append((kind, r if kind != "get" else r["result"]))
                            return
                        with lock:
                            counts[kind] += 1
            except Exception as e:  # a garbled reply or a lost connection
                errors.append((kind, repr(e)))

        threads = [threading.Thread(target=worker, args=(k, i)) for i, k in
                   enumerate(["set"] * 6 + ["get"] * 2 + ["save"] * 2)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(120)
        self.assertEqual([], errors[:5], self.svc.stderr_text()[-4000:])
        self.assertTrue(all(counts.values()), counts)
        self.assertEqual(0, self.status()["result"])
        log = self.stop_cleanly()
        self.assertNotIn("AddressSanitizer", self.svc.stderr_text())
        with open(os.path.join(self.tmp, "settings.txt")) as f:
            for line in f.read().splitlines():
                self.assertIn("=", line)
        self.assertIn("ctl_method_SettingsSetValue: [race_0_1]", log)


class Clips(Engine):
    def test_insert_items_and_cue_registration(self):
        clip = os.path.join(self.tmp, "clip.mxf")
        logo = os.path.join(self.tmp, "logo.png")
        rc, _, err = run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=720x576:rate=25:duration=4",
                          "-f", "lavfi", "-i", "sine=frequency=1000:sample_rate=48000:duration=4", "-filter_complex",
                          "[1:a]pan=stereo|c0=c0|c1=c0[a]", "-map", "0:v", "-map", "[a]", "-c:v", "mpeg2video",
                          "-q:v", "4", "-c:a", "pcm_s16le", clip], timeout=60)
        self.assertEqual(0, rc, err)
        rc, _, err = run(["ffmpeg", "-v", "error", "-f", "lavfi", "-i", "color=c=white:size=64x32", "-frames:v", "1",
                          "-y", logo], timeout=60)
        self.assertEqual(0, rc, err)
        self.stub.items["clip"] = clip
        self.stub.overlays["logo"] = logo
        self.start()
        self.dv_pal()
        v = self.rpc.VantrelIO
        self.assertEqual(0, v.CuePlay()["result"])
        self.assertEqual(0, v.PlaylistInsert(0, "clip", 0, 50, "", "", "ck")["result"], self.svc.log_text()[-3000:])
        items = v.PlaylistItems()
        self.assertEqual(1, items["result"])
        self.assertEqual({"name": "clip", "cookie": "ck", "length": 100, "in": 0, "dur": 50, "pos": 0, "start": 0,
                          "idx": 0, "repeat": 0}, items["list"][0])
        names = self.stub.names()
        self.assertEqual(["VantrelLib.LibBasenameItem", "VantrelLib.LibMetaItem", "VantrelLib.LibRegisterCue"],
                         [n for n in names if n in ("VantrelLib.LibBasenameItem", "VantrelLib.LibMetaItem",
                                                    "VantrelLib.LibRegisterCue")][:3])
        self.assertEqual(("VantrelLib.LibRegisterCue", ["clip", 0]), self.stub.calls[-1])
        before = self.status()
        for pos in ("XM", "CX"):
            self.assertEqual({"result": -22}, v.PlaylistInsert(0, "clip", 0, 50, "logo", pos, "ck"))
        after = self.status()
        self.assertEqual((before["playlist_count"], before["playlist_gen"]),
                         (after["playlist_count"], after["playlist_gen"]))
        self.stop_cleanly()


class Recording(Engine):
    """CueRecord, Record, RecordPause, RecordNext and Stop on the wire,
    capturing the paced card into the stand-in library's root."""

    def frames(self, path):
        rc, out, err = run(["ffprobe", "-v", "error", "-select_streams", "v", "-count_packets", "-show_entries",
                            "stream=nb_read_packets", "-of", "default=nw=1:nk=1", path], timeout=60)
        self.assertEqual(0, rc, err)
        return int(out.strip())

    def test_record_methods(self):
        root = os.path.join(self.tmp, "lib")
        os.makedirs(root)
        self.stub.record_root = root
        self.start()
        self.dv_pal()
        v = self.rpc.VantrelIO
        self.assertEqual(0, v.SettingsSetValue("enc", "IMX50.mxf")["result"])
        self.assertEqual(0, v.CueRecord("rec1", "ck1")["result"], self.svc.log_text()[-3000:])
        st = self.status()
        self.assertEqual((-1, 1, "rec1", "ck1"), (st["status"], st["rec_paused"], st["name"], st["cookie"]))
        self.assertEqual(-14, v.RecordPause(1)["result"])
        self.assertEqual(-22, v.RecordNext("x")["result"])
        self.assertEqual(0, v.Record()["result"])
        st = self.status()
        self.assertEqual((-2, 0), (st["status"], st["rec_paused"]))
        self.assertEqual(-14, v.Record()["result"])
        self.assertTrue(wait_for(lambda: self.status()["clip_pos"] >= 5, timeout=20), self.svc.log_text()[-3000:])
        self.assertEqual(0, v.RecordPause(1)["result"])
        self.assertEqual(1, self.status()["rec_paused"])
        self.assertEqual(0, v.RecordPause(0)["result"])
        self.assertEqual(0, v.RecordNext("rec2", "ck2")["result"])
        self.assertIn(("VantrelLib.LibRegisterItem", ["rec1"]), self.stub.calls)
        st = self.status()
        self.assertEqual((-2, "rec2", "ck2"), (st["status"], st["name"], st["cookie"]))
        self.assertTrue(wait_for(lambda: self.status()["clip_pos"] >= 5, timeout=20))
        self.assertEqual(0, v.Stop()["result"])
        self.assertEqual(0, self.status()["status"])
        self.assertIn(("VantrelLib.LibRegisterItem", ["rec2"]), self.stub.calls)
        basenames = [c[1] for c in self.stub.calls if c[0] == "VantrelLib.LibBasenameItem"]
        self.assertEqual([["rec1", "mxf"], ["rec2", "mxf"]], basenames)
        for name in ("rec1", "rec2"):
            self.assertGreaterEqual(self.frames(os.path.join(root, name + ".mxf")), 5)
        # Cued and stopped: the library deletes what was cued.
        self.assertEqual(0, v.CueRecordWithData("rec3", 0, 50)["result"])
        self.assertEqual(0, v.Stop()["result"])
        self.assertIn(("VantrelLib.LibDeleteItem", ["rec3"]), self.stub.calls)
        self.assertEqual(sorted(["rec1.mxf", "rec2.mxf", "rec3.mxf"]), sorted(os.listdir(root)))
        self.stop_cleanly()


class Relays(Engine):
    def test_forwarders_and_default_method(self):
        self.start()
        self.dv_pal()
        both = [self.rpc.VantrelIO.LibListItems("/"), self.rpc.VantrelLib.LibListItems("/")]
        self.assertEqual(both[0], both[1])
        self.assertEqual("VantrelLib.LibListItems", both[0]["method"])
        self.assertEqual(["/"], both[0]["params"])
        r = getattr(self.rpc, "VantrelFoobar").LibBasenameItem("x", "y")
        self.assertEqual(("VantrelLib.LibBasenameItem", ["x", "y"]), (r["method"], r["params"]))
        req = {"src": "a", "size": I8(2**40), "list": [1, "b"]}
        r = self.rpc.VantrelFileTransfer.RequestAdd(req)
        self.assertEqual(("VantrelFileTransfer.RequestAdd", [{"src": "a", "size": 2**40, "list": [1, "b"]}]),
                         (r["method"], r["params"]))
        self.assertIn("<i8>1099511627776</i8>", self.stub.raw()[-1])
        r = self.rpc.VantrelFileTranscoder.Anything(1)
        self.assertEqual("VantrelFileTranscoder.Anything", r["method"])
        with self.assertRaises(xmlrpc.client.Fault) as cm:
            self.rpc.VantrelLib.Fail("q")
        self.assertEqual((-7, "stub refused ['q']"), (cm.exception.faultCode, cm.exception.faultString))
        # The recording extension comes from "enc".
        r = self.rpc.VantrelIO.LibBasenameItem("rec1")
        self.assertEqual(("VantrelLib.LibBasenameItem", ["rec1", "mxf"]), (r["method"], r["params"]))
        self.rpc.VantrelIO.SettingsSetValue("enc", "noext")
        self.assertEqual(["rec1", ""], self.rpc.VantrelIO.LibBasenameItem("rec1")["params"])
        self.stop_cleanly()

    def test_concurrent_relays_to_a_slow_library(self):
        self.start()
        self.stub.sleep["LibState"] = 0.2
        results, errors = [], []

        def one(i):
            try:
                with proxy(self.svc.port, timeout=60) as p:
                    results.append(p.VantrelIO.LibState(i)["params"])
            except Exception as e:  # noqa: BLE001 - reported below
                errors.append(e)

        threads = [threading.Thread(target=one, args=(i,)) for i in range(32)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(90)
        self.assertEqual([], errors)
        self.assertEqual(sorted([i] for i in range(32)), sorted(results))
        self.stop_cleanly()

    def test_long_library_endpoint_is_used_whole(self):
        # The endpoint carries a long path in front of "/RPC2": the forwarder
        # and the default method reach the stub on exactly that path.
        tail = "/" + "p" * 3000
        svc = Service(PROGRAM, ["--video-device=null", "--settings=%s" % os.path.join(self.tmp, "s.txt"),
                                "--lib=%s%s" % (self.stub.endpoint, tail)], tmpdir=self.tmp, ready_timeout=30)
        with svc:
            with svc.rpc() as p:
                self.assertEqual("VantrelLib.LibState", p.VantrelIO.LibState()["method"])
                self.assertEqual("VantrelLib.Other", p.VantrelLib.Other()["method"])
        self.assertEqual([tail + "/RPC2"] * 2, self.stub.paths)


class Templates(Engine):
    def test_template_insertion(self):
        self.start()
        self.dv_pal()
        v = self.rpc.VantrelIO
        self.assertEqual({"result": 0}, v.PlaylistInsertTemplate(0, "clip", 0, 49, [], {"a": "b"}, "c1"))
        st = self.status()
        self.assertEqual((1, 0.0, 0, 1), (st["status"], st["playlist_speed"], st["loop"], st["playlist_count"]))
        call = [c for c in self.stub.calls if c[0] == "VantrelLib.LibTemplateBuild"][-1]
        name, cookie, m_in, m_out, assets, metas = call[1]
        self.assertEqual(("clip", "c1", 0, 49, []), (name, cookie, m_in, m_out, assets))
        self.assertEqual({"a": "b", "VantrelIO.mode_name": "dv_pal", "VantrelIO.mode_par": "@16/15",
                          "VantrelIO.progressive": "0"}, metas)
        self.assertEqual([], os.listdir(self.docdir))
        self.assertEqual(("VantrelLib.LibRegisterCue", ["clip", 0]), self.stub.calls[-1])
        self.stub.template_result = -2
        self.assertEqual({"result": -2}, v.PlaylistAppendTemplate("clip", 0, 49, [], {}, "c2"))
        self.assertEqual(1, self.status()["playlist_count"])
        self.stop_cleanly()

    def test_library_build_failures_answer_a_result(self):
        self.start()
        self.dv_pal()
        v = self.rpc.VantrelIO
        self.assertEqual(0, v.CuePlay()["result"])
        cases = [({"result": -2}, -2), ({"result": -13, "value": "/x"}, -13), ({"value": "/x"}, -14),
                 ({"result": 0}, -14), ({"result": "0", "value": "/x"}, -14),
                 (xmlrpc.client.Fault(-5, "no template"), -14)]
        for reply, result in cases:
            with self.subTest(reply=reply):
                self.stub.template_reply = reply
                self.assertEqual({"result": result}, v.PlaylistInsertTemplate(0, "t", 0, 9, [], {}, "c"))
        self.assertEqual(0, self.status()["playlist_count"])
        self.assertNotIn("VantrelLib.LibRegisterCue", self.stub.names())
        # The log writer runs on its own thread: wait for the last line.
        failed = "xmlrpc_client_call(http://%s/RPC2, VantrelLib.LibTemplateBuild) failed: " % self.stub.endpoint
        self.assertTrue(wait_for(lambda: failed in self.svc.log_text()), self.svc.log_text())
        self.assertIn("VantrelLib.LibTemplateBuild return -2 (No such file or directory)", self.svc.log_text())
        self.stop_cleanly()

    def test_documents_kept_with_debug_or_outside_the_temporary_directory(self):
        self.start("--debug")
        self.dv_pal()
        v = self.rpc.VantrelIO
        self.assertEqual({"result": 0}, v.PlaylistAppendTemplate("clip", 0, 49, [], {}, "c"))
        self.assertEqual(1, len(os.listdir(self.docdir)))
        self.stop_cleanly()
        # Without --debug, a document the library left elsewhere (or a link
        # in the temporary directory) is not the engine's to delete.
        outside = os.path.join(self.tmp, "elsewhere")
        os.makedirs(outside)
        self.stub.docdir = outside
        self.start()
        self.dv_pal()
        self.assertEqual({"result": 0}, self.rpc.VantrelIO.PlaylistAppendTemplate("clip", 0, 49, [], {}, "c"))
        self.assertEqual(1, len(os.listdir(outside)))
        kept = "is not a document of %s, kept" % self.docdir
        self.assertTrue(wait_for(lambda: kept in self.svc.log_text()), self.svc.log_text())
        self.stop_cleanly()

    def test_status_answered_while_cue_registration_waits(self):
        self.start()
        self.dv_pal()
        self.assertEqual(0, self.rpc.VantrelIO.PlaylistAppendTemplate("clip", 0, 49, [], {}, "c")["result"])
        self.stub.sleep["LibRegisterCue"] = 1.5
        def insert():
            with proxy(self.svc.port, 30) as p:
                p.VantrelIO.PlaylistAppendTemplate("clip", 0, 49, [], {}, "c")

        t = threading.Thread(target=insert)
        t.start()
        wait_for(lambda: "VantrelLib.LibRegisterCue" in self.stub.names(), 20)
        # The status does not wait for the 1.5 s registration (the engine
        # mutex is released before it).
        t0 = time.monotonic()
        self.assertEqual(1, self.status()["status"])
        self.assertLess(time.monotonic() - t0, 1.4)
        t.join(30)
        self.stop_cleanly()


class Trigger(Engine):
    def send(self, data, group="127.0.0.1"):
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.bind(("127.0.0.1", 0))
            s.sendto(data, (group, self.svc.port))
            return s.getsockname()[1]

    def speed_becomes(self, speed):
        return wait_for(lambda: self.status()["playlist_speed"] == speed, timeout=2.0)

    def test_datagrams_while_playing(self):
        self.start()
        self.dv_pal()
        v = self.rpc.VantrelIO
        self.assertEqual(0, v.CuePlay()["result"])
        self.assertEqual(0, v.Play()["result"])
        port = self.send(b"VantrelIO.Pause")
        line = "trig_proc: wrong packet format, size=15, from=127.0.0.1:%d" % port
        self.assertTrue(wait_for(lambda: line in self.svc.log_text()), self.svc.log_text()[-2000:])
        self.assertEqual(1.0, self.status()["playlist_speed"])
        self.send(b"VantrelIO.Pause\0")
        self.assertTrue(self.speed_becomes(0.0))
        self.send(b"VantrelIO.Play\0")
        self.assertTrue(self.speed_becomes(1.0))
        self.send(b"")
        self.send(b"VantrelIO.Pause\0")
        self.assertTrue(self.speed_becomes(0.0))
        self.send(b"VantrelIO.Foo\0")
        self.assertTrue(wait_for(lambda: "trig_proc: UNSUPPORTED" in self.svc.log_text()))
        self.send(b"VantrelIO.Record\0")
        self.assertTrue(wait_for(lambda: "trig_proc: [VantrelIO.Record] from 127.0.0.1" in self.svc.log_text()))
        self.assertEqual((1, 0.0), (self.status()["status"], self.status()["playlist_speed"]))
        self.send(b"VantrelIO.Stop\0")
        self.assertTrue(wait_for(lambda: self.status()["status"] == 0, timeout=2.0))
        # A cued recording starts on the trigger.
        self.stub.record_root = os.path.join(self.tmp, "lib")
        os.makedirs(self.stub.record_root)
        self.assertEqual(0, v.CueRecord("trig")["result"], self.svc.log_text()[-3000:])
        self.send(b"VantrelIO.Record\0")
        self.assertTrue(wait_for(lambda: self.status()["status"] == -2, timeout=2.0))
        self.assertEqual(0, self.status()["rec_paused"])
        self.send(b"VantrelIO.Stop\0")
        self.assertTrue(wait_for(lambda: self.status()["status"] == 0, timeout=5.0))
        self.assertIn(("VantrelLib.LibRegisterItem", ["trig"]), self.stub.calls)
        self.stop_cleanly()

    def test_multicast_groups(self):
        # Multicast needs a route on loopback: the check runs in a network
        # namespace of its own, where it may add one.
        probe = run(["unshare", "-rn", "ip", "link", "set", "lo", "up"], timeout=30)
        if probe[0] != 0:
            self.skipTest("no private network namespace here: %s" % probe[2])
        rc, out, err = run(["unshare", "-rn", sys.executable, "-m", "unittest", "-v",
                            "test_ctl_binary.MulticastInNamespace"], timeout=120,
                           env=dict(os.environ, VANTREL_CTL_NETNS="1"), cwd=os.path.dirname(os.path.abspath(__file__)))
        self.assertEqual(0, rc, out + err)
        self.assertIn("OK", err)
        self.assertNotIn("skipped", err)


@unittest.skipUnless(os.environ.get("VANTREL_CTL_NETNS"), "run inside its own network namespace only")
class MulticastInNamespace(Engine):
    def test_join_and_datagram_to_the_group(self):
        for cmd in (["ip", "link", "set", "lo", "up"], ["ip", "link", "set", "lo", "multicast", "on"],
                    ["ip", "route", "add", "224.0.0.0/4", "dev", "lo"]):
            rc, _, err = run(cmd)
            self.assertEqual(0, rc, err)
        self.start("--multicast=127.0.0.1", "--multicast=239.1.1.1")
        self.dv_pal()
        refused = "trig_run: setsockopt(IP_ADD_MEMBERSHIP, 127.0.0.1:%d) failed: " % self.svc.port
        self.assertTrue(wait_for(lambda: refused in self.svc.log_text()), self.svc.log_text()[-2000:])
        self.assertNotIn("IP_ADD_MEMBERSHIP, 239.1.1.1", self.svc.log_text())
        self.assertEqual(0, self.rpc.VantrelIO.CuePlay()["result"])
        self.assertEqual(0, self.rpc.VantrelIO.Play()["result"])
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.sendto(b"VantrelIO.Pause\0", ("239.1.1.1", self.svc.port))
        self.assertTrue(wait_for(lambda: self.status()["playlist_speed"] == 0.0, timeout=2.0),
                        self.svc.log_text()[-2000:])
        self.stop_cleanly()


if __name__ == "__main__":
    unittest.main()
