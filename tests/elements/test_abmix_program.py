"""VantrelElementsABMix end to end: the stand-in matrix owner ticks on
command, the mixer runs on the host backend, and the published program and
preview pictures and audio are read back with the owner's dump. Every mixer
start waits 7 s before it attaches, so the instances of the whole file start
at once and each one serves a group of checks."""
import concurrent.futures
import ctypes
import http.client
import os
import shutil
import signal
import socket
import struct
import subprocess
import tempfile
import time
import unittest
import xmlrpc.client

from vantrel_test import Service, binary, proxy, run, wait_for

OWNER = binary("elements/test_owner/elements_test_owner")
MIXER = binary("elements/abmix/VantrelElementsABMix")
W, H = 64, 32
PICTURE = W * H * 4
SAMPLES = 1920 * 8
HOST = dict(os.environ, VANTREL_ELEMENTS_BACKEND="host")
MIX_ARGS = ["--nodemonize", "--SRC-0=0", "--SRC-1=1", "--DSK-0=2", "--DSK-1=3", "--PGM=1", "--PRV=2"]
START = 40.0  # above the 7 s attach delay on a loaded machine
FULL_REPORT = "Y6000000000:" + "".join("3%X 0:" % i for i in range(16))


class Owner:
    def __init__(self, tmp, name, frames=16):
        self.matrix = os.path.join(tmp, name)
        self.dir = tmp
        open(self.matrix, "w").close()
        self.p = subprocess.Popen([OWNER, "--matrix=" + self.matrix, "--width=%d" % W, "--height=%d" % H,
                                   "--format=bgra", "--rate=25/1", "--frames=%d" % frames, "--tick=manual"],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1)
        assert self.p.stdout.readline().strip() == "ready"

    def ask(self, line):
        self.p.stdin.write(line + "\n")
        self.p.stdin.flush()
        return self.p.stdout.readline().strip()

    def fill_standard(self):
        for line in ("fill 0 0000ffff 1000", "fill 1 ff0000ff 2000", "fill 2 ffffff80 0", "fill 3 00ff0080 0"):
            assert self.ask(line).startswith("ok "), line

    def dump(self, inp):
        """(picture bytes, first 1,920 sample frames) of a published input, or None."""
        path = os.path.join(self.dir, "dump")
        if self.ask("dump %d %s" % (inp, path)) == "error timeout":
            return None
        with open(path, "rb") as f:
            data = f.read()
        return data[:PICTURE], struct.unpack("<%dh" % SAMPLES, data[PICTURE:PICTURE + SAMPLES * 2])

    def stat(self):
        """({pid: frames held}, refcounts)"""
        words = self.ask("stat").split()
        refs = [int(x) for x in words[1].split("=")[1].split(",")]
        apps = dict(tuple(int(v) for v in a.split(":")) for a in words[2].split("=")[1].split(","))
        return apps, refs

    def close(self):
        if self.p.poll() is None:
            try:
                self.ask("quit")
                self.p.wait(10)
            except (BrokenPipeError, subprocess.TimeoutExpired):
                self.p.kill()
                self.p.wait()
        self.p.stdin.close()
        self.p.stdout.close()


class Oxtel:
    def __init__(self, port):
        self.s = socket.create_connection(("127.0.0.1", port), timeout=10)
        self.buf = b""

    def say(self, text):
        self.s.sendall(text.encode())

    def hear(self, want, timeout=10.0):
        """Everything received until it holds want (or the time is out;
        want None: everything received in that time)."""
        deadline = time.monotonic() + timeout
        while (want is None or want.encode() not in self.buf) and time.monotonic() < deadline:
            self.s.settimeout(max(0.01, deadline - time.monotonic()))
            try:
                chunk = self.s.recv(4096)
            except socket.timeout:
                break
            if not chunk:
                break
            self.buf += chunk
        got, self.buf = self.buf.decode(), b""
        return got


def driver_present():
    try:
        ctypes.CDLL("libcuda.so.1")
        return True
    except OSError:
        return False


def pixels(hexbytes):
    return bytes.fromhex(hexbytes) * (W * H)


class TestAbmixProgram(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        try:
            cls.start_all()
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def start_all(cls):
        cls.tmp = tempfile.mkdtemp(prefix="vantrel-abmix-")
        cls.owner = Owner(cls.tmp, "matrix-main")
        cls.owner.fill_standard()
        cls.small = Owner(cls.tmp, "matrix-small", frames=5)
        cls.small.fill_standard()
        cls.refused = Owner(cls.tmp, "matrix-refused")
        cls.refused.fill_standard()
        open(os.path.join(cls.tmp, "matrix-none"), "w").close()

        cls.state = os.path.join(cls.tmp, "state.bin")
        cls.oxtel_port = cls.free_oxtel_port()
        main_args = MIX_ARGS + ["--matrix=" + cls.owner.matrix, "--state-save=" + cls.state,
                                "--oxtel-port=%d" % cls.oxtel_port]
        cls.mixer = Service(MIXER, main_args, env=HOST, ready_timeout=START)
        small_args = MIX_ARGS + ["--debug", "--matrix=" + cls.small.matrix, "--state-save=" + os.path.join(cls.tmp, "s2")]
        cls.small_mixer = Service(MIXER, small_args, env=HOST, ready_timeout=START)
        # The command line's port is set back by an options file that names
        # none: this one serves on 32001, with --PGM=0 of the matrix owner.
        conf = os.path.join(cls.tmp, "f.conf")
        cls.refused_log = os.path.join(cls.tmp, "refused.log")
        with open(conf, "w") as f:
            f.write("--log-file-name=%s\n--SRC-0=0\n--SRC-1=1\n--PGM=0\n--PRV=2\n" % cls.refused_log)
        cls.refused_mixer = Service(MIXER, ["--nodemonize", "--port=33000", "--matrix=" + cls.refused.matrix, conf],
                                    env=HOST, ready_timeout=START, port_option=False, log_option=False)
        cls.refused_mixer.log_path = cls.refused_log
        cls.none_log = os.path.join(cls.tmp, "none.log")
        cls.none = subprocess.Popen([MIXER, "--nodemonize", "--port=0", "--log-file-name=" + cls.none_log,
                                     "--matrix=" + os.path.join(cls.tmp, "matrix-none")],
                                    env=HOST, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                    stderr=subprocess.DEVNULL)
        cls.none_started = time.monotonic()
        # Stopped during the attach delay: start-up ends in order.
        cls.delayed_log = os.path.join(cls.tmp, "delayed.log")
        cls.delayed = subprocess.Popen([MIXER, "--nodemonize", "--port=0", "--log-file-name=" + cls.delayed_log,
                                        "--matrix=" + cls.owner.matrix], env=HOST, stdin=subprocess.DEVNULL,
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        cls.delayed_started = time.monotonic()
        cls.delayed_signalled = wait_for(lambda: "state_load" in cls.read(cls.delayed_log), 5)
        cls.delayed.send_signal(signal.SIGTERM)
        # Stopped as soon as its log is open, before its control server is
        # up: the stop must still end it.
        cls.early_log = os.path.join(cls.tmp, "early.log")
        cls.early = subprocess.Popen([MIXER, "--nodemonize", "--port=0", "--log-file-name=" + cls.early_log,
                                      "--matrix=" + cls.owner.matrix], env=HOST, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        cls.early_signalled = wait_for(lambda: cls.read(cls.early_log), 5, 0.001)
        cls.early.send_signal(signal.SIGTERM)
        with concurrent.futures.ThreadPoolExecutor(3) as pool:
            jobs = [pool.submit(cls.mixer.start), pool.submit(cls.small_mixer.start),
                    pool.submit(cls.refused_mixer.start, 32001)]
            for j in jobs:
                j.result()

    @classmethod
    def tearDownClass(cls):
        def started(*names):
            return [getattr(cls, n) for n in names if getattr(cls, n, None) is not None]
        # Mixers end with SIGTERM before the owners quit: one killed in a tick
        # wait would stay counted as a waiter of the matrix.
        for svc in started("mixer", "small_mixer", "refused_mixer"):
            try:
                svc.stop(timeout=20)
            except Exception:  # noqa: BLE001 - closed below in any case
                pass
            svc.close()
        for p in started("none", "delayed", "early"):
            if p.poll() is None:
                p.terminate()
                try:
                    p.wait(20)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
        for o in started("owner", "small", "refused"):
            o.close()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    @staticmethod
    def free_oxtel_port():
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            return s.getsockname()[1]

    def first_pass(self, owner, inp=1):
        """The loop's first wait waits for the next tick: tick again when the
        first one came before it."""
        self.assertTrue(owner.ask("tick").startswith("ok"))
        got = owner.dump(inp)
        if got is None:
            self.assertTrue(owner.ask("tick").startswith("ok"))
            got = owner.dump(inp)
        self.assertIsNotNone(got)
        return got

    def one_pass(self, owner=None):
        """One tick; the program and the preview it published."""
        owner = owner or self.owner
        self.assertTrue(owner.ask("tick").startswith("ok"))
        pgm = owner.dump(1)
        self.assertIsNotNone(pgm)
        prv = owner.dump(2)
        self.assertIsNotNone(prv)
        return pgm, prv

    def assert_balanced(self, owner, mixer_pid, outputs=4):
        """Once the published inputs are taken, only the owner's outputs
        hold references and the mixer holds none."""
        def balanced():
            apps, refs = owner.stat()
            return apps.get(mixer_pid, 0) == 0 and refs == [1] * outputs + [0] * (len(refs) - outputs)
        self.assertTrue(wait_for(balanced, 10), owner.stat())

    def test_mixer(self):
        rpc = proxy(self.mixer.port)
        self.addCleanup(rpc("close"))
        mix = rpc.VantrelElementsABMix
        ox = Oxtel(self.oxtel_port)
        self.addCleanup(ox.s.close)
        ox.say("Y61:")
        self.assertEqual(ox.hear(FULL_REPORT), FULL_REPORT)
        self.assertEqual(mix.SelMixInp(1, 1), 0)

        # A (red) on air over B (blue), no keyer; the preview shows B.
        pgm = self.first_pass(self.owner)
        self.assertEqual(pgm[0], pixels("0000ffff"))
        self.assertEqual(set(pgm[1]), {1000})
        prv = self.owner.dump(2)
        self.assertEqual(prv[0], pixels("ff0000ff"))
        self.assertEqual(set(prv[1]), {2000})

        # Keyer 0 cut on over Oxtel: white at alpha 128 over red; tallies.
        ox.say("30 1:")
        self.assertTrue(self.mixer.wait_log("_CutKeyer: layer=0, dir=1"))
        pgm, _ = self.one_pass()
        self.assertEqual(pgm[0], pixels("8080ffff"))
        self.assertEqual(ox.hear("Y6010000000:30 1:"), "Y6010000000:30 1:")
        mix.CutB()
        pgm, _ = self.one_pass()
        self.assertEqual(pgm[0], pixels("ff8080ff"))
        self.assertEqual(set(pgm[1]), {2000})
        mix.CutKeyer(0, 0)
        mix.CutA()
        self.one_pass()
        ox.hear("30 0:", 5)

        # A fade to B of 10: first pass at 9 of 10.
        mix.FadeB(10)
        pgm, _ = self.one_pass()
        self.assertEqual(pgm[0], pixels("1a00e5ff"))
        self.assertEqual(set(pgm[1]), {1100})
        for _ in range(3):
            self.one_pass()
        st = mix.GetStat()
        self.assertEqual((st["alpha_cnt"], st["alpha_dir"], st["alpha_dur"]), (6, -1, 10))
        for _ in range(6):
            self.one_pass()
        self.assertEqual(mix.GetStat()["alpha_cnt"], 0)
        mix.CutA()
        self.one_pass()
        ox.hear("Y6010000000:", 1)

        # Preview keyer 1 (off air) over B while A is on air.
        mix.PrvKeyer(1, 1)
        pgm, prv = self.one_pass()
        self.assertEqual(pgm[0], pixels("0000ffff"))
        self.assertEqual(prv[0], pixels("7f8000ff"))
        self.assertEqual(set(prv[1]), {2000})

        # A keyer fade of 3 from off: fading after pass 1, nothing new after
        # pass 2, on after pass 3.
        ox.hear(None, 0.3)
        mix.FadeKeyer(0, 1, 3)
        self.one_pass()
        self.assertEqual(ox.hear("Y6020000000:30 2:"), "Y6020000000:30 2:")
        self.one_pass()
        self.assertEqual(ox.hear(None, 0.3), "")
        self.one_pass()
        self.assertEqual(ox.hear("Y6010000000:30 1:"), "Y6010000000:30 1:")

        # 100 passes of cuts, fades and previews keep the references balanced.
        steps = [lambda: mix.CutKeyer(0, 2), lambda: mix.FadeAB(3), lambda: mix.PrvKeyer(0, 1),
                 lambda: mix.FadeKeyer(1, 2, 2), lambda: mix.CutAB(), lambda: mix.PrvKeyer(1, 0),
                 lambda: mix.FadeKeyer(0, 2, 4), lambda: mix.PrvKeyer(1, 1)]
        for n in range(100):
            steps[n % len(steps)]()
            self.one_pass()
        self.assert_balanced(self.owner, self.mixer.proc.pid)

        # Program audio saturates: red at 30000 with the white keyer at 10000.
        mix.CutKeyer(0, 0)
        mix.CutKeyer(1, 0)
        mix.PrvKeyer(0, 0)
        mix.PrvKeyer(1, 0)
        mix.CutA()
        self.one_pass()
        self.assertTrue(self.owner.ask("fill 0 0000ffff 30000").startswith("ok"))
        self.assertTrue(self.owner.ask("fill 2 ffffff80 10000").startswith("ok"))
        mix.AudioCtl(0, "0")
        mix.CutKeyer(0, 1)
        pgm, _ = self.one_pass()
        self.assertEqual(set(pgm[1]), {32767})
        mix.CutKeyer(0, 0)
        mix.AudioCtl(0, "off")
        self.one_pass()

        # No A, no B and no keyer: nothing published, no tally sent.
        ox.hear(None, 0.5)
        self.assertEqual(mix.SelMixInp(0, 5), 0)
        self.assertEqual(mix.SelMixInp(1, 5), 0)
        self.assertTrue(self.owner.ask("tick").startswith("ok"))
        self.assertIsNone(self.owner.dump(1))
        self.assertEqual(ox.hear(None, 0.3), "")
        self.assertIn("overrun", self.mixer.log_text())

        # The state survives a restart; SIGTERM ends the mixer promptly even
        # though the owner no longer ticks.
        before = mix.GetStat()
        rpc("close")()
        t0 = time.monotonic()
        self.assertEqual(self.mixer.stop(timeout=20), 0)
        elapsed = time.monotonic() - t0
        self.assertIn("Bye!", self.mixer.log_text())
        self.assertEqual(os.path.getsize(self.state), 1056)
        # Prompt, not hung on the silent owner; the exact bound is the
        # 200 ms tick wait, which a loaded machine stretches.
        self.assertLess(elapsed, 5.0)
        self.mixer.start()
        with proxy(self.mixer.port) as again:
            after = again.VantrelElementsABMix.GetStat()
        # amend counts changes of this run only; the rest is the state file.
        before.pop("amend")
        after.pop("amend")
        self.assertEqual(after, before)

    def test_no_free_frame(self):
        """Five frames, four outputs: a second tick before the program is
        taken finds no free frame; the pass publishes nothing, and the next
        one after the dump publishes again."""
        def tick():
            # Ticks that come before the loop is back from its wait are one
            # pass (it waits for a tick it has not seen, not for each one),
            # and the preview input may still hold an earlier pass's frame:
            # each tick waits for the --debug trace of the pass it started.
            reply = self.small.ask("tick")
            self.assertTrue(reply.startswith("ok "), reply)
            trace = "cnt=%d, last=" % int(reply.split()[1])
            self.assertTrue(self.small_mixer.wait_log(trace, 30), trace)

        with proxy(self.small_mixer.port) as rpc:
            self.assertEqual(rpc.VantrelElementsABMix.SelMixInp(1, 1), 0)
        self.first_pass(self.small)
        # The next pass blends into the last free frame and publishes it ...
        tick()
        self.assertIsNotNone(self.small.dump(2))
        # ... which the program input still holds at the following tick.
        tick()
        self.assertTrue(self.small_mixer.wait_log("main: no free frame for PGM, r=-2", 20))
        self.assertIsNotNone(self.small.dump(2))  # the preview goes on
        self.assertIsNotNone(self.small.dump(1))  # the earlier pass's picture
        tick()
        self.assertIsNotNone(self.small.dump(1))
        self.assertIsNotNone(self.small.dump(2))
        log = self.small_mixer.log_text()
        self.assertEqual(log.count("no free frame for PGM"), 1)
        # The --debug trace of a pass with A over B.
        for line in ("A, op.src_cnt=1, alpha0=255, alpha1=255", "B, op.src_cnt=2, alpha0=255, alpha1=255",
                     "op.src_cnt=2, cnt=", "overrun", "[12 -> 13]"):
            self.assertIn(line, log)
        self.assert_balanced(self.small, self.small_mixer.proc.pid)

    def test_large_nested_body_gets_a_fault(self):
        """A body of 3.7 MB is read under the suite's 8 MiB limit and
        refused with a fault (not a reset); the next call is answered."""
        body = ("<?xml version=\"1.0\"?><methodCall><methodName>VantrelElementsABMix.GetStat</methodName>"
                "<params><param>" + "<value><struct><member><name>m</name>" * 100000 + "<value><int>1</int></value>"
                + "</member></struct></value>" * 100000 + "</param></params></methodCall>")
        conn = http.client.HTTPConnection("127.0.0.1", self.small_mixer.port, timeout=60)
        try:
            conn.request("POST", "/RPC2", body.encode(), {"Content-Type": "text/xml"})
            resp = conn.getresponse()
            status, text = resp.status, resp.read().decode("utf-8", "replace")
        finally:
            conn.close()
        self.assertEqual(status, 200)
        with self.assertRaises(xmlrpc.client.Fault) as cm:
            xmlrpc.client.loads(text)
        self.assertIn("nesting too deep", cm.exception.faultString)
        with proxy(self.small_mixer.port) as rpc:
            self.assertIn("amend", rpc.VantrelElementsABMix.GetStat())

    def test_options_file_and_refused_publish(self):
        self.assertEqual(self.refused_mixer.port, 32001)
        pid = self.refused_mixer.proc.pid
        self.first_pass(self.refused, 2)
        for _ in range(3):
            self.assertTrue(self.refused.ask("tick").startswith("ok"))
            self.assertIsNotNone(self.refused.dump(2))
        self.assertTrue(wait_for(lambda: self.refused_mixer.log_text().count(
            "vantrel_elements_matrix_set_input: input 0 writable only by matrix, frame_idx=") >= 3, 10))
        self.assert_balanced(self.refused, pid)

    def test_start_without_owner(self):
        rc = self.none.wait(60)
        self.assertNotEqual(rc, 0)
        self.assertGreaterEqual(time.monotonic() - self.none_started, 6.5)
        with open(self.none_log) as f:
            log = f.read()
        self.assertIn("main: failed to attach to matrix -2 (No such file or directory)", log)
        self.assertTrue(log.rstrip().endswith("Bye!"), log[-300:])

    @staticmethod
    def read(path):
        try:
            with open(path) as f:
                return f.read()
        except OSError:
            return ""

    def test_stop_during_attach_delay(self):
        self.assertTrue(self.delayed_signalled)
        self.assertEqual(self.delayed.wait(60), 0)
        self.assertGreaterEqual(time.monotonic() - self.delayed_started, 6.5)
        log = self.read(self.delayed_log)
        self.assertIn("catched 15", log)
        self.assertNotIn("overrun", log)  # no pass ran
        self.assertTrue(log.rstrip().endswith("Bye!"), log[-300:])

    def test_stop_before_the_control_server_is_up(self):
        self.assertTrue(self.early_signalled)
        self.assertEqual(self.early.wait(60), 0)
        log = self.read(self.early_log)
        self.assertIn("catched 15", log)
        self.assertTrue(log.rstrip().endswith("Bye!"), log[-300:])

    def test_help_and_unknown_option(self):
        cwd = tempfile.mkdtemp(dir=self.tmp)
        rc, _, err = run([MIXER, "-h"], cwd=cwd)
        self.assertEqual(rc, 255)
        self.assertIn("VantrelElementsABMix-v1.0-726-g76bf47d", err)
        self.assertIn("Usage:", err)
        rc, _, err = run([MIXER, "--A=1"], cwd=cwd)
        self.assertEqual(rc, 255)
        self.assertIn("ERROR: Incorrect argument! [--A=1]", err)
        self.assertIn("Usage:", err)
        self.assertEqual(os.listdir(cwd), [])

    @unittest.skipIf(driver_present(), "a CUDA driver is installed")
    def test_default_backend_without_driver(self):
        env = {k: v for k, v in os.environ.items() if k != "VANTREL_ELEMENTS_BACKEND"}
        log = os.path.join(self.tmp, "cuda.log")
        t0 = time.monotonic()
        rc, _, _ = run([MIXER, "--nodemonize", "--port=0", "--log-file-name=" + log,
                        "--matrix=" + self.owner.matrix], env=env, timeout=30)
        self.assertNotEqual(rc, 0)
        self.assertLess(time.monotonic() - t0, 6.5)
        with open(log) as f:
            self.assertIn("main: cuInit failed", f.read())


if __name__ == "__main__":
    unittest.main()
