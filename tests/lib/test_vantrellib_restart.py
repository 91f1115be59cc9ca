"""VantrelLib black-box, part two: restarts with logging wrappers around the
probe tools, the read cache with a stand-in monitor, reference movies,
waits of LibRegisterItem, stop during a wait, and the options."""
import ctypes
import os
import shutil
import signal
import subprocess
import tempfile
import threading
import time
import unittest
import xmlrpc.client

from vantrel_test import Service, binary, free_port, proxy
from lib_black_box import PROGRAM, ffmpeg, wait_for
from qt_movie_gen import mac_path, reference_movie

MONITOR = binary("tests/lib/VantrelLib_cache_monitor.so")


class Tree:
    """A temp tree with data/, meta/, bin/ (wrappers, a copy of the program
    and the stand-in monitor beside it) and calls.log."""

    def __init__(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="vantrel-lib2-")
        self.t = self.tmp.name
        self.data = os.path.join(self.t, "data")
        self.meta = os.path.join(self.t, "meta")
        self.bin = os.path.join(self.t, "bin")
        for d in (self.data, self.meta, self.bin):
            os.makedirs(d)
        self.calls = os.path.join(self.t, "calls.log")
        for tool in ("ffprobe", "ffmpeg"):
            path = os.path.join(self.bin, tool)
            with open(path, "w") as f:
                # "slow" media keep each probe busy for half a second.
                f.write('#!/bin/sh\necho "%s $*" >> %s\ncase "$*" in *slow*) /bin/sleep 0.5;; esac\n'
                        'exec /usr/bin/%s "$@"\n' % (tool, self.calls, tool))
            os.chmod(path, 0o755)
        self.program = os.path.join(self.bin, "VantrelLib")
        shutil.copy(PROGRAM, self.program)
        shutil.copy(MONITOR, self.program + "_cache_monitor.so")

    def path(self, *p):
        return os.path.join(self.t, *p)

    def service(self, *extra, exts=("mxf", "mov", "wav")):
        args = ["--lib-root=%s" % self.data, "--lib-meta=%s" % self.meta,
                "--ffprobe=%s/ffprobe" % self.bin, "--ffmpeg=%s/ffmpeg" % self.bin,
                "--bypass-io=", "--bypass-transfer=", "--bypass-transcoder="]
        args += ["--lib-ext=%s" % e for e in exts] + list(extra)
        return Service(self.program, args, tmpdir=self.t, ready_timeout=20)

    def calls_text(self):
        try:
            with open(self.calls) as f:
                return f.read()
        except OSError:
            return ""

    def close(self):
        self.tmp.cleanup()


def clip(path, seconds=1):
    ffmpeg("-f", "lavfi", "-i", "testsrc=size=320x240:rate=25:duration=%d" % seconds, "-f", "lavfi", "-i",
           "sine=sample_rate=48000:duration=%d" % seconds, "-c:v", "mpeg2video", "-c:a", "pcm_s16le", path)


def tone(path):
    ffmpeg("-f", "lavfi", "-i", "sine=duration=0.5", path)


def markers(d):
    return [n for n in os.listdir(d) if n.startswith("ino-")]


def segment_ids():
    out = subprocess.run(["ipcs", "-m"], capture_output=True, text=True, timeout=30).stdout
    ids = set()
    for line in out.splitlines():
        parts = line.split()
        if len(parts) > 2 and parts[1].isdigit():
            ids.add(int(parts[1]))
    return ids


def read_segment(shm_id, size):
    libc = ctypes.CDLL(None, use_errno=True)
    libc.shmat.restype = ctypes.c_void_p
    libc.shmat.argtypes = [ctypes.c_int, ctypes.c_void_p, ctypes.c_int]
    libc.shmdt.argtypes = [ctypes.c_void_p]
    addr = libc.shmat(shm_id, None, 0o10000)  # SHM_RDONLY
    if addr in (None, ctypes.c_void_p(-1).value):
        raise OSError(ctypes.get_errno(), "shmat")
    try:
        return ctypes.string_at(addr, size)
    finally:
        libc.shmdt(addr)


class Restart(unittest.TestCase):
    def setUp(self):
        self.tree = Tree()

    def tearDown(self):
        self.tree.close()

    def test_restart_reuses_unchanged_results(self):
        tr = self.tree
        clip(os.path.join(tr.data, "clip.mxf"))
        tone(os.path.join(tr.data, "tone.wav"))
        with tr.service() as svc:
            lib = svc.rpc().VantrelLib
            self.assertTrue(wait_for(lambda: lib.LibState()["total_items"] == 2))
        os.remove(tr.calls)
        with open(os.path.join(tr.data, "clip.mxf"), "ab") as f:
            f.write(b"\0" * 100)
        with open(os.path.join(tr.meta, "clip.mxf", "desc.txt"), "a") as f:
            f.write('format.stale="tail"\n')
        os.remove(os.path.join(tr.meta, "tone.wav", "desc.txt"))
        with tr.service() as svc:
            lib = svc.rpc().VantrelLib
            self.assertTrue(wait_for(lambda: ["+/clip.mxf"] in lib.LibState()["amend_list"]))
            self.assertTrue(wait_for(lambda: not os.path.exists(os.path.join(tr.meta, "tone.wav"))))
            self.assertEqual(lib.LibState()["total_items"], 1)
            self.assertEqual(lib.LibMetaItem("/tone.wav")["result"], -2)
        calls = tr.calls_text()
        self.assertEqual(calls.count("-of flat %s/clip.mxf" % tr.data), 1)
        self.assertNotIn("tone.wav", calls)
        self.assertEqual(len(markers(os.path.join(tr.meta, "clip.mxf"))), 2)
        with open(os.path.join(tr.meta, "clip.mxf", "desc.txt")) as f:
            self.assertNotIn("stale", f.read())

    def test_cache_movies_waits_and_stop(self):
        tr = self.tree
        clip(os.path.join(tr.data, "clip.mxf"))
        tone(os.path.join(tr.data, "nocache.wav"))
        os.makedirs(os.path.join(tr.data, "proj", "clips"))
        shutil.copy(os.path.join(tr.data, "nocache.wav"), os.path.join(tr.data, "proj", "clips", "a.mxf"))
        victim = tr.path("victim.mxf")
        with open(victim, "w") as f:
            f.write("outside the library")
        with open(os.path.join(tr.data, "proj", "ref.mov"), "wb") as f:
            f.write(reference_movie([{"path": "Disk:Media:clips:a.mxf", "nlvl_from": 1, "nlvl_to": 2},
                                     {"path": mac_path(victim), "nlvl_from": 0, "nlvl_to": 0}]))
        with tr.service("--shm-cache=0") as svc:
            lib = svc.rpc().VantrelLib
            self.assertTrue(wait_for(lambda: lib.LibState()["total_items"] >= 3))
            r = lib.LibBasenameItem("clip")
            self.assertGreaterEqual(r["cache_shm_id"], 0)
            with open(r["cache"], "rb") as f:
                cache = f.read()
            self.assertEqual(cache, ("VantrelLib_cache_target=%s/clip.mxf" % tr.data).encode())
            self.assertEqual(read_segment(r["cache_shm_id"], len(cache)), cache)
            self.assertIn(r["cache_shm_id"], segment_ids())
            self.assertEqual(lib.LibBasenameItem("nocache")["cache_shm_id"], -1)
            self.assertEqual(lib.LibDeleteItem("/clip.mxf"), {"result": 0})
            self.assertTrue(wait_for(lambda: r["cache_shm_id"] not in segment_ids(), 10))

            # A reference movie takes its in-root essence; the outside victim stays.
            self.assertEqual(lib.LibDeleteItem("/proj/ref.mov"), {"result": 0})
            self.assertFalse(os.path.exists(os.path.join(tr.data, "proj", "clips", "a.mxf")))
            self.assertTrue(os.path.exists(victim))
            self.assertTrue(wait_for(lambda: "refusing to remove reference" in svc.log_text(), 10))

            # Files renamed in and registered at once: each call waits for its file.
            stage = tr.path("stage")
            os.makedirs(stage)
            for i in range(20):
                shutil.copy(os.path.join(tr.data, "nocache.wav"), os.path.join(stage, "r%02d.wav" % i))
            for i in range(20):
                os.rename(os.path.join(stage, "r%02d.wav" % i), os.path.join(tr.data, "r%02d.wav" % i))
                self.assertEqual(lib.LibRegisterItem("/r%02d.wav" % i), {"result": 0}, i)
            ids = {lib.LibBasenameItem("nocache")["cache_shm_id"]}
            self.assertEqual(ids, {-1})

            kept = lib.LibBasenameItem("r00")["cache_shm_id"]
            self.assertIn(kept, segment_ids())

            # A stop while a LibRegisterItem call waits on a slow probe.
            shutil.copy(os.path.join(tr.data, "nocache.wav"), os.path.join(stage, "slow.wav"))
            os.rename(os.path.join(stage, "slow.wav"), os.path.join(tr.data, "slow.wav"))
            waiting = threading.Thread(target=lambda: _quiet_call(svc.port, "/slow.wav"))
            waiting.start()
            time.sleep(0.3)
            # stop() fails the test if the service needs SIGKILL after 10 s;
            # no tighter bound holds on a loaded machine.
            self.assertEqual(svc.stop(timeout=10), 0)
            waiting.join(10)
            self.assertTrue(wait_for(lambda: svc.log_text().rstrip().endswith("Bye!"), 5))
            self.assertNotIn(kept, segment_ids())  # segments go with the service

    def test_options_files_and_extension_slots(self):
        tr = self.tree
        tone(os.path.join(tr.data, "a.wav"))
        shutil.copy(os.path.join(tr.data, "a.wav"), os.path.join(tr.data, "b.mov"))
        opts = tr.path("lib.opts")
        with open(opts, "w") as f:
            f.write("# extensions\n")
            for i in range(30):
                f.write("--lib-ext=e%02d\n" % i)
            f.write("  --lib-ext=wav  \n")
        closed = free_port()  # a relay target that is not running
        # (the file last: the shared parser takes files from the unpermuted vector)
        with tr.service("--bypass-transfer=127.0.0.1:%d" % closed, opts, exts=("mov",)) as svc:
            lib = svc.rpc().VantrelLib
            self.assertEqual(lib.LibRegisterItem("/a.wav")["result"], 0)  # 32nd slot, from the file
            self.assertTrue(wait_for(lambda: lib.LibState()["total_items"] == 2))
            with self.assertRaises(xmlrpc.client.Fault):
                svc.rpc().VantrelFileTransfer.GetState()
            self.assertEqual(lib.LibState()["result"], 0)
        with tr.service(opts, exts=("mov", "mxf")) as svc:
            lib = svc.rpc().VantrelLib
            self.assertEqual(lib.LibRegisterItem("/a.wav")["result"], -125)  # 33rd: ignored


def _quiet_call(port, item):
    try:
        with proxy(port, timeout=10) as p:
            p.VantrelLib.LibRegisterItem(item)
    except (OSError, xmlrpc.client.Error):
        pass


if __name__ == "__main__":
    unittest.main()
