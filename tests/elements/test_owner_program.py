"""elements_test_owner driven from a script: every command and a bad line,
the end of the segments at quit and SIGTERM, and a second owner refused."""
import os
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

from vantrel_test import binary

OWNER = binary("elements/test_owner/elements_test_owner")


def ftok(path, proj=77):
    st = os.stat(path)
    return ((proj & 0xFF) << 24) | ((st.st_dev & 0xFF) << 16) | (st.st_ino & 0xFFFF)


def segments_of(pid):
    """shmids of the System V segments that pid created."""
    out = subprocess.run(["ipcs", "-m", "-p"], capture_output=True, text=True, check=True).stdout
    ids = []
    for line in out.splitlines():
        cols = line.split()
        if len(cols) >= 4 and cols[0].isdigit() and cols[2] == str(pid):
            ids.append(int(cols[0]))
    return ids


class Owner:
    def __init__(self, matrix, *extra, fmt="bgra", width=8, height=4):
        self.args = [OWNER, "--matrix=" + matrix, "--width=%d" % width, "--height=%d" % height,
                     "--format=" + fmt, "--rate=25/1", "--frames=4", "--tick=manual"] + list(extra)
        self.p = subprocess.Popen(self.args, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, text=True, bufsize=1)

    def ready(self):
        return self.p.stdout.readline().strip() == "ready"

    def ask(self, line):
        self.p.stdin.write(line + "\n")
        self.p.stdin.flush()
        return self.p.stdout.readline().strip()

    def wait(self, timeout=30):
        rc = self.p.wait(timeout=timeout)
        err = self.p.stderr.read()
        for f in (self.p.stdin, self.p.stdout, self.p.stderr):
            try:
                f.close()
            except BrokenPipeError:
                pass
        return rc, err

    def kill(self):
        if self.p.poll() is None:
            self.p.kill()
            self.wait()


class TestOwnerProgram(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="vantrel-owner-")
        self.matrix = os.path.join(self.dir, "matrix0")
        open(self.matrix, "w").close()
        self.owners = []

    def tearDown(self):
        for o in self.owners:
            o.kill()
            # Segments a killed owner left are removed here, never leaked.
            for shmid in segments_of(o.p.pid):
                subprocess.run(["ipcrm", "-m", str(shmid)], check=False)
        shutil.rmtree(self.dir, ignore_errors=True)

    def start(self, *extra, **kw):
        o = Owner(self.matrix, *extra, **kw)
        self.owners.append(o)
        self.assertTrue(o.ready())
        return o

    def test_commands_and_quit(self):
        o = self.start()
        segs = segments_of(o.p.pid)
        self.assertEqual(len(segs), 2, "the matrix and the host frame store")
        self.assertEqual(o.ask("stat"), "ok refcounts=0,0,0,0 apps=%d:0" % o.p.pid)
        self.assertEqual(o.ask("fill 3 0102037f 5"), "ok 0")
        self.assertEqual(o.ask("stat"), "ok refcounts=1,0,0,0 apps=%d:1" % o.p.pid)
        # The frame replaced at the output loses the owner's reference.
        self.assertEqual(o.ask("fill 3 ff00ff80 -7"), "ok 1")
        self.assertEqual(o.ask("stat"), "ok refcounts=0,1,0,0 apps=%d:1" % o.p.pid)
        self.assertEqual(o.ask("fill 4 0102037f 5"), "ok 0")
        self.assertEqual(o.ask("tick"), "ok 1")
        self.assertEqual(o.ask("tick 3"), "ok 4")
        for bad in ["bogus", "fill 64 0102037f 5", "fill 3 01020304ff 5", "fill 3 0102037f 40000",
                    "fill 3 zz02037f 5", "tick 0", "tick x", "dump 1", "stat now", ""]:
            reply = o.ask(bad)
            self.assertTrue(reply.startswith("error "), (bad, reply))
        # The owner goes on after bad lines.
        self.assertEqual(o.ask("tick"), "ok 5")
        t0 = time.monotonic()
        self.assertEqual(o.ask("dump 2 %s" % os.path.join(self.dir, "d")), "error timeout")
        self.assertGreaterEqual(time.monotonic() - t0, 1.5)
        self.assertEqual(o.ask("fill 5 0102037f 5"), "ok 2")
        self.assertEqual(o.ask("fill 6 0102037f 5"), "ok 3")
        self.assertTrue(o.ask("fill 7 0102037f 5").startswith("error no free frame"))
        self.assertEqual(o.ask("quit"), "ok")
        rc, _ = o.wait()
        self.assertEqual(rc, 0)
        self.assertEqual(segments_of(o.p.pid), [])

    def test_yuva_pixels_take_sixteen_digits(self):
        o = self.start(fmt="yuva")
        self.assertTrue(o.ask("fill 0 0102037f 5").startswith("error "))
        self.assertEqual(o.ask("fill 0 00100080008000ff 5"), "ok 0")
        o.p.stdin.close()  # end of input ends the owner like quit
        rc, _ = o.wait()
        self.assertEqual(rc, 0)
        self.assertEqual(segments_of(o.p.pid), [])

    def test_auto_ticks_refuse_manual_ticks(self):
        o = Owner(self.matrix, "--tick=auto")
        self.owners.append(o)
        self.assertTrue(o.ready())
        self.assertTrue(o.ask("tick").startswith("error "))
        self.assertEqual(o.ask("quit"), "ok")
        self.assertEqual(o.wait()[0], 0)

    def test_sigterm_removes_both_segments(self):
        o = self.start()
        self.assertEqual(len(segments_of(o.p.pid)), 2)
        self.assertEqual(o.ask("fill 0 0102037f 5"), "ok 0")
        o.p.send_signal(signal.SIGTERM)
        rc, _ = o.wait()
        self.assertEqual(rc, 0)
        self.assertEqual(segments_of(o.p.pid), [])

    def test_second_owner_on_the_same_path_exits(self):
        first = self.start()
        self.assertEqual(first.ask("fill 1 0102037f 5"), "ok 0")
        before = first.ask("stat")
        second = Owner(self.matrix)
        self.owners.append(second)
        rc, err = second.wait()
        self.assertNotEqual(rc, 0)
        self.assertIn("vantrel_elements_matrix_create:", err)
        self.assertIn("shmget(0x%.8X) failed" % ftok(self.matrix), err)
        self.assertEqual(first.ask("stat"), before)
        self.assertEqual(len(segments_of(first.p.pid)), 2)
        self.assertEqual(first.ask("quit"), "ok")
        self.assertEqual(first.wait()[0], 0)


if __name__ == "__main__":
    unittest.main()
