"""VantrelIO as a program: command line, settings file, presets, start and
stop order, signals, plug-ins, output probe and the --watchdog parent."""
import os
import re
import shutil
import signal
import socket
import tempfile
import time
import unittest

from vantrel_test import Service, binary, free_port, run, wait_for

PROGRAM = binary("src/io/VantrelIO")
TESTDECK = binary("tests/io/libtestdeck.so")
NO_REGISTER = binary("tests/io/libio_no_register.so")
VERSION = "v1.2-1001-g93a5c2c"


class Tmp(unittest.TestCase):
    def setUp(self):
        self._tmp = tempfile.TemporaryDirectory(prefix="vantrel-iobin-")
        self.tmp = self._tmp.name

    def tearDown(self):
        self._tmp.cleanup()

    def service(self, *args, program=PROGRAM, device="null", settings=None, run_dir="run", **kw):
        """A service whose log and stderr stay in run_dir after it ends."""
        settings = settings or os.path.join(self.tmp, "settings.txt")
        run_dir = os.path.join(self.tmp, run_dir)
        os.makedirs(run_dir, exist_ok=True)
        return Service(program, ["--video-device=%s" % device, "--settings=%s" % settings] + list(args),
                       tmpdir=run_dir, **kw)


class CommandLine(Tmp):
    def test_required_options_help_and_unknown(self):
        cases = [
            ([PROGRAM, "--video-device=null"], 234, "ERROR: argument '--settings' required"),
            ([PROGRAM, "--port=0", "--video-device=null", "--settings=s"], 234, "ERROR: argument '--port' required"),
            ([PROGRAM, "-h"], 255, None),
            ([PROGRAM, "--bogus"], 255, "ERROR: Incorrect argument! [--bogus]"),
        ]
        for cmd, status, line in cases:
            with self.subTest(cmd=cmd):
                rc, _, err = run(cmd, cwd=self.tmp)
                self.assertEqual(status, rc, err)
                if line:
                    self.assertEqual(line, err.splitlines()[0])
                if status == 255:
                    usage = err[err.index("VantrelIO"):]
                    self.assertTrue(usage.startswith("VantrelIO-%s\nUsage:" % VERSION), err)
                    self.assertIn("XMLRPC service port", usage)


class StartAndStop(Tmp):
    def test_fresh_settings_signals_and_stop_order(self):
        svc = self.service("--debug")
        with svc:
            with open(os.path.join(self.tmp, "settings.txt")) as f:
                text = f.read()
            self.assertEqual(
                "VantrelIO=%s\nmode=atsc_1080i_50\nenc=XDCAMHD422.mxf\nplayback_consumer_buffer=10\n"
                "playback_consumer_prefill=10\nplayback_consumer_preroll=12\nrecord_channels_conf=0\n"
                "record_producer_buffer=50\nrecord_channels_map=01234567\nplayback_osd=\nkeyer=0\n"
                "record_timecode_src=0\nplayback_timecode_src=0\n" % VERSION, text)
            svc.send_signal(signal.SIGUSR1)
            self.assertTrue(wait_for(lambda: "purged" in svc.log_text()), svc.log_text())
            svc.send_signal(signal.SIGUSR2)
            self.assertTrue(wait_for(lambda: "sig_usr2: will ask pango for fontmap-reload" in svc.log_text()))
            # Two stop signals: the one the signal thread reads first stops
            # the server (both pending come out lowest number first), a later
            # one only counts.
            svc.send_signal(signal.SIGTERM)
            svc.send_signal(signal.SIGINT)
            self.assertEqual(0, svc.stop(), svc.stderr_text()[-6000:])
            log = svc.log_text()
        pid = svc.proc.pid
        self.assertRegex(log, r"sighandler: \[%d\] catched (15|2)\n" % pid)
        self.assertIn("purging pool...", log)
        self.assertEqual(1, log.count("ctl_stop: starting"), log)
        # The main thread's steps in order, after the first stop signal.
        order = ["catched", "ctl_run finished", "core_release starting", "core_release finished",
                 "ctl_release starting", "ctl_release finished", "Bye!"]
        lines = log.splitlines()
        idx = [next(i for i, l in enumerate(lines) if l.endswith(o) or (o == "catched" and "sighandler: [" in l))
               for o in order]
        self.assertEqual(sorted(idx), idx, log)
        self.assertTrue(lines[-1].endswith("Bye!"))

    def test_stop_with_a_file_output_exits_0_with_the_leak_check_on(self):
        # The station's engine: an MXF file written by MLT's avformat
        # consumer. A sanitizer build checks for leaks at exit (here even
        # where the engine tests leave it off); those inside MLT and ffmpeg
        # are passed over by the suppressions scripts/test.sh hands on, so a
        # clean stop exits 0.
        out = os.path.join(self.tmp, "out.mxf")
        env = dict(os.environ, ASAN_OPTIONS="detect_leaks=1:abort_on_error=0")
        svc = self.service(device="avformat:%s" % out, env=env)
        with svc:
            with svc.rpc() as rpc:
                self.assertEqual(0, rpc.VantrelIO.SettingsSetValue("mode", "dv_pal")["result"])
                self.assertEqual(0, rpc.VantrelIO.CuePlay()["result"])
                self.assertTrue(wait_for(lambda: os.path.exists(out) and os.path.getsize(out) > 0, 30))
            self.assertEqual(0, svc.stop(timeout=120), svc.stderr_text()[-6000:])
        self.assertNotIn("LeakSanitizer", svc.stderr_text())
        self.assertTrue(svc.log_text().rstrip().endswith("Bye!"))

    def test_initialised_settings_stay_byte_identical(self):
        path = os.path.join(self.tmp, "mine.txt")
        body = "VantrelIO=old\nmode=dv_pal\n# a comment\nenc=X.mxf\n"
        with open(path, "w") as f:
            f.write(body)
        with self.service(settings=path) as svc:
            pass
        self.assertEqual(0, svc.returncode)
        with open(path) as f:
            self.assertEqual(body, f.read())

    def test_busy_port_ends_with_failure(self):
        with socket.socket() as s:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            s.bind(("0.0.0.0", 0))
            s.listen(1)
            port = s.getsockname()[1]
            log = os.path.join(self.tmp, "busy.log")
            rc, _, err = run([PROGRAM, "--port=%d" % port, "--video-device=null",
                              "--settings=%s" % os.path.join(self.tmp, "s.txt"), "--log-file-name=%s" % log],
                             timeout=60)
        self.assertNotEqual(0, rc, err)
        with open(log) as f:
            text = f.read()
        self.assertIn("Failed to init control interfaca", text)
        self.assertTrue(text.rstrip().endswith("Bye!"))


class CopiedProgram(Tmp):
    """A copy of the program with a presets tree and plug-ins beside it."""

    def make_copy(self):
        bindir = os.path.join(self.tmp, "bin")
        os.makedirs(os.path.join(bindir, "plugins"))
        prog = os.path.join(bindir, "VantrelIO")
        shutil.copy2(PROGRAM, prog)
        shutil.copy2(TESTDECK, os.path.join(bindir, "plugins", "libtestdeck.so"))
        shutil.copy2(NO_REGISTER, os.path.join(bindir, "plugins", "libio_no_register.so"))
        files = os.path.join(self.tmp, "presets", "files")
        modes = os.path.join(self.tmp, "presets", "_modes", "atsc_1080i_50")
        os.makedirs(files)
        os.makedirs(modes)
        for link, target, body in [("beta", "B.mxf", "meta.preset.name=Bee\n"),
                                   ("alpha", "A.mxf", "meta.preset.name=Ay\nmeta.preset.10bits=0\n"),
                                   ("gamma", "G.mxf", "meta.preset.name=Gee\nmeta.preset.nvenc=1\n")]:
            with open(os.path.join(files, target), "w") as f:
                f.write(body)
            os.symlink(os.path.join("..", "..", "files", target), os.path.join(modes, link))
        with open(os.path.join(modes, "plain"), "w") as f:
            f.write("meta.preset.name=x\n")
        return prog

    def test_presets_plugins_and_probe(self):
        prog = self.make_copy()
        svc = self.service("--external-register=plugins/libio_no_register.so",
                           "--external-register=plugins/libtestdeck.so",
                           program=prog, device="testdeck", cwd="/")
        with svc:
            pass
        self.assertEqual(0, svc.returncode, svc.stderr_text()[-3000:])
        log = svc.log_text()
        with open(os.path.join(self.tmp, "settings.txt")) as f:
            self.assertIn("\nenc=A.mxf\n", f.read())
        self.assertIn("file(%s/bin/../presets/_modes/atsc_1080i_50/plain) is not symlink" % self.tmp, log)
        self.assertIn("successfully loaded [%s/bin/plugins/libtestdeck.so]" % self.tmp, log)
        self.assertIn("dlsym(mlt_register) of [%s/bin/plugins/libio_no_register.so] failed" % self.tmp, log)
        m = re.search(r"probing mlt_factory_consumer\(testdeck, 0\)=(\S+)", log)
        self.assertTrue(m, log)
        self.assertNotIn(m.group(1), ("(nil)", "0x0"))

    def test_video_device_names_service_and_target(self):
        for device, service, target in [("1", "decklink", "1"), ("12", "12", "0"), ("null", "null", "0"),
                                        ("avformat:x.mxf", "avformat", "x.mxf")]:
            with self.subTest(device=device):
                svc = self.service(device=device, run_dir=device)
                with svc:
                    pass
                self.assertIn("probing mlt_factory_consumer(%s, %s)=" % (service, target), svc.log_text())

    def test_debug_raises_the_mlt_level(self):
        counts = []
        for debug in ([], ["--debug"] * 3):
            svc = self.service(*debug, run_dir="debug%d" % len(debug))
            with svc:
                pass
            counts.append(len(re.findall(r"\] MLT: ", svc.log_text())))
        self.assertGreater(counts[1], counts[0])


def read_text(path):
    try:
        with open(path, errors="replace") as f:
            return f.read()
    except OSError:
        return ""


def find_pids(marker, word):
    pids = []
    for d in os.listdir("/proc"):
        if not d.isdigit():
            continue
        try:
            with open("/proc/%s/cmdline" % d, "rb") as f:
                args = f.read().split(b"\0")
        except OSError:
            continue
        if any(marker.encode() in a for a in args) and word.encode() in args:
            pids.append(int(d))
    return pids


def parent_of(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return int(f.read().rsplit(")", 1)[1].split()[1])
    except (OSError, ValueError, IndexError):
        return 0


def alive(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().split()[2] != "Z"
    except OSError:
        return False


class Watchdog(Tmp):
    def start(self, port=None):
        port = port or free_port()
        self.log = os.path.join(self.tmp, "wd.log")
        env = dict(os.environ, TC_MODE="wdtest")
        rc, _, _ = run([PROGRAM, "--watchdog", "--demonize", "--port=%d" % port, "--video-device=null",
                        "--settings=%s" % os.path.join(self.tmp, "s.txt"), "--log-file-name=%s" % self.log],
                       env=env)
        self.assertEqual(0, rc)
        # A child it has just spawned shows the parent's command line until
        # its exec: the parent is the one whose own parent is none of them.
        def parents():
            pids = find_pids(self.log, "--watchdog")
            return [p for p in pids if alive(p) and parent_of(p) not in pids]
        parent = wait_for(parents)
        self.assertEqual(1, len(parent), parent)
        return parent[0]

    def child(self, other_than=None):
        found = wait_for(lambda: [p for p in find_pids(self.log, "--nodemonize") if p != other_than and alive(p)])
        self.assertTrue(found)
        return found[0]

    def test_child_replaced_and_stopped_with_the_parent(self):
        parent = self.start()
        try:
            child = self.child()
            with open("/proc/%d/environ" % child, "rb") as f:
                self.assertIn(b"TC_MODE=wdtest", f.read().split(b"\0"))
            self.assertTrue(wait_for(lambda: "TC_MODE=wdtest" in read_text(self.log)))
            os.kill(child, signal.SIGKILL)
            second = self.child(other_than=child)
            self.assertNotEqual(child, second)
            self.assertTrue(wait_for(lambda: "ctl_run: xmlrpc_server_abyss_run_server entered" in
                                     read_text(self.log).split("TC_MODE=wdtest")[-1], timeout=20))
            os.kill(parent, signal.SIGTERM)
            self.assertTrue(wait_for(lambda: not alive(parent) and not alive(second), timeout=20))
        finally:
            for p in find_pids(self.log, "--watchdog") + find_pids(self.log, "--nodemonize"):
                os.kill(p, signal.SIGKILL)

    def test_clean_child_exit_ends_the_parent(self):
        parent = self.start()
        try:
            child = self.child()
            self.assertTrue(wait_for(lambda: "run_server entered" in read_text(self.log), timeout=20))
            os.kill(child, signal.SIGTERM)
            self.assertTrue(wait_for(lambda: not alive(parent), timeout=20))
            self.assertEqual([], [p for p in find_pids(self.log, "--nodemonize") if alive(p)])
        finally:
            for p in find_pids(self.log, "--watchdog") + find_pids(self.log, "--nodemonize"):
                os.kill(p, signal.SIGKILL)

    def test_quick_failures_are_restarted_once_a_second(self):
        with socket.socket() as s:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            s.bind(("0.0.0.0", 0))
            s.listen(1)
            parent = self.start(port=s.getsockname()[1])
            try:
                self.assertTrue(wait_for(lambda: "Failed to init control interfaca" in read_text(self.log)))
                time.sleep(3.5)
                # Every start rotates the log it finds.
                starts = len([n for n in os.listdir(self.tmp) if n.startswith("wd.log")])
                self.assertGreaterEqual(starts, 2)
                self.assertLessEqual(starts, 5)
                os.kill(parent, signal.SIGTERM)
                self.assertTrue(wait_for(lambda: not alive(parent), timeout=10))
            finally:
                for p in find_pids(self.log, "--watchdog") + find_pids(self.log, "--nodemonize"):
                    os.kill(p, signal.SIGKILL)

    def test_without_demonize_it_runs_itself(self):
        with self.service("--watchdog") as svc:
            self.assertEqual([], find_pids(svc.log_path, "--nodemonize"))
        self.assertEqual(0, svc.returncode)


if __name__ == "__main__":
    unittest.main()
