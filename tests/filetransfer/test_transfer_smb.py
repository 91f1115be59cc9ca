"""VantrelFileTransfer's SMB engine against a private Samba (smbd on
127.0.0.1:445, which only the test network namespace of scripts/test.sh
lets a test own), with a user of its own made for the class and removed
after it."""
import hashlib
import os
import pwd
import resource
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import unittest
import uuid

from vantrel_test import proxy, wait_for
from test_transfer_pool import Rig, content

SMBD = "/usr/sbin/smbd"
# The service's environment: the SMB library's own state is no leak of ours.
SUPP = os.path.join(os.path.dirname(os.path.abspath(__file__)), "smb_lsan.supp")
ENV = dict(os.environ, LSAN_OPTIONS="suppressions=%s" % SUPP)
SMBPASSWD = "/usr/bin/smbpasswd"
PW = "Smb-pw-1"
MIB = 1024 * 1024


def accepts(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=1):
            return True
    except OSError:
        return False


class Samba:
    """smbd with a private configuration, one share [media] for one user."""

    def __init__(self):
        self.user = None
        self.proc = None
        self._tmp = tempfile.TemporaryDirectory(prefix="vantrel-smb-")
        try:
            self._start()
        except BaseException:
            self.close()
            raise

    def _start(self):
        t = self.dir = self._tmp.name
        os.chmod(t, 0o755)
        self.share = os.path.join(t, "share")
        os.makedirs(os.path.join(self.share, "in"))
        for d in ("private", "lock", "state", "cache", "pid", "ncalrpc"):
            os.makedirs(os.path.join(t, d))
        name = "vt" + uuid.uuid4().hex[:10]
        subprocess.run(["useradd", "-M", "-N", "-s", "/usr/sbin/nologin", name], check=True, timeout=30)
        self.user = name
        self.conf = os.path.join(t, "smb.conf")
        with open(self.conf, "w") as f:
            f.write("""[global]
workgroup = TESTDOM
server role = standalone server
interfaces = 127.0.0.1
bind interfaces only = yes
smb ports = 445
disable netbios = yes
private dir = {t}/private
lock directory = {t}/lock
state directory = {t}/state
cache directory = {t}/cache
pid directory = {t}/pid
ncalrpc dir = {t}/ncalrpc
log file = {t}/smbd.log
passdb backend = tdbsam:{t}/passdb.tdb
load printers = no
printcap name = /dev/null
disable spoolss = yes
[media]
path = {share}
read only = no
valid users = {user}
""".format(t=t, share=self.share, user=name))
        subprocess.run([SMBPASSWD, "-c", self.conf, "-s", "-a", name], input=("%s\n%s\n" % (PW, PW)).encode(),
                       check=True, timeout=30, stdout=subprocess.DEVNULL)
        self.chown(self.share)
        self.log = open(os.path.join(t, "smbd.out"), "wb")
        self.proc = subprocess.Popen([SMBD, "--foreground", "--debug-stdout", "--configfile=%s" % self.conf],
                                     stdout=self.log, stderr=subprocess.STDOUT)
        if not wait_for(lambda: accepts(445) or self.proc.poll() is not None, 30) or self.proc.poll() is not None:
            raise RuntimeError("smbd did not start")

    def chown(self, path):
        pw = pwd.getpwnam(self.user)
        for root, dirs, files in os.walk(path):
            os.chown(root, pw.pw_uid, pw.pw_gid)
            for f in files:
                os.chown(os.path.join(root, f), pw.pw_uid, pw.pw_gid)

    def seed(self, name, data):
        path = os.path.join(self.share, "in", name)
        with open(path, "wb") as f:
            f.write(data)
        self.chown(self.share)
        return path

    def close(self):
        try:
            if self.proc and self.proc.poll() is None:
                self.proc.send_signal(signal.SIGTERM)
                try:
                    self.proc.wait(30)
                except subprocess.TimeoutExpired:
                    self.proc.kill()
                    self.proc.wait(10)
        finally:
            if self.user:
                subprocess.run(["userdel", self.user], timeout=30)
            self._tmp.cleanup()


@unittest.skipUnless(os.environ.get("VANTREL_IN_NETNS"),
                     "smbd must own 127.0.0.1:445: run inside the test network namespace (scripts/test.sh)")
@unittest.skipUnless(os.path.exists(SMBD) and os.path.exists(SMBPASSWD), "Samba is not installed (scripts/setup.sh)")
class Smb(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.rig = Rig()
        cls.addClassCleanup(cls.rig.close)
        cls.smb = Samba()
        cls.addClassCleanup(cls.smb.close)
        r = cls.rig
        r.add_target("smb1", "SMB", "", path="/media/in", login="TESTDOM\\" + cls.smb.user, passw=PW)
        r.add_target("bad", "cifs", "", path="/media/in", login=cls.smb.user, passw="wrong")
        cls.svc = r.service("--debug", lim=2, env=ENV)
        cls.addClassCleanup(cls.svc.close)
        cls.addClassCleanup(cls.svc.stop, timeout=30)

    def run_request(self, target, f_import, local, remote, f_delete=0):
        with proxy(self.svc.port) as p:
            rid = p.VantrelFileTransfer.RequestAdd(target, f_import, f_delete, local, remote)["result"]
            item = wait_for(lambda: (lambda g: g["item"] if g["item"]["state"] in (2, 3, 4) else None)(
                p.VantrelFileTransfer.RequestGet(rid)), 120, 0.2)
        self.assertTrue(item, "request %d not finished" % rid)
        return item

    def test_fetch_delete_send_escape_and_wrong_password(self):
        r, s = self.rig, self.smb
        data = os.urandom(40 * MIB)
        s.seed("a.bin", data)
        item = self.run_request("smb1", 1, "/in/a.bin", "a.bin")
        self.assertEqual((2, "DONE", 100), (item["state"], item["error"], item["progress"]))
        self.assertEqual(hashlib.sha256(data).digest(),
                         hashlib.sha256(content(os.path.join(r.root, "in", "a.bin"))).digest())
        log = self.svc.log_text()
        self.assertIn("url=[smb://127.0.0.1/media/in/a.bin]", log)
        self.assertNotIn(PW, log + self.svc.stderr_text())

        remote = s.seed("gone.txt", b"fetched then deleted\n")
        item = self.run_request("smb1", 1, "/in/gone.txt", "gone.txt", f_delete=1)
        self.assertEqual(2, item["state"], item["error"])
        self.assertEqual(b"fetched then deleted\n", content(os.path.join(r.root, "in", "gone.txt")))
        self.assertFalse(os.path.exists(remote))

        # A short file sent over a long one leaves exactly its own bytes.
        long_remote = s.seed("over.wav", os.urandom(40 * MIB))
        wav = os.path.join(r.root, "out", "tone1.wav")
        item = self.run_request("smb1", 0, "/out/tone1.wav", "over.wav")
        self.assertEqual(2, item["state"], item["error"])
        self.assertEqual(content(wav), content(long_remote))

        # "%41" stays three characters, not an escaped "A".
        s.seed("100A.txt", b"A\n")
        s.seed("100%41.txt", b"percent\n")
        item = self.run_request("smb1", 1, "/in/pct.txt", "100%41.txt")
        self.assertEqual(2, item["state"], item["error"])
        self.assertEqual(b"percent\n", content(os.path.join(r.root, "in", "pct.txt")))
        item = self.run_request("smb1", 0, "/out/tone2.wav", "100%42.txt")
        self.assertEqual(2, item["state"], item["error"])
        self.assertTrue(os.path.exists(os.path.join(s.share, "in", "100%42.txt")))
        self.assertFalse(os.path.exists(os.path.join(s.share, "in", "100B.txt")))

        s.seed("w.txt", b"x")
        item = self.run_request("bad", 1, "/in/w.txt", "w.txt")
        self.assertEqual(3, item["state"])
        self.assertTrue(item["error"].startswith("smb stat(smb://127.0.0.1/media/in/w.txt) failed, r="), item["error"])
        self.assertFalse(os.path.exists(os.path.join(r.root, "in", "w.txt")))

        item = self.run_request("smb1", 1, "/in/none.txt", "none.txt")
        self.assertEqual(3, item["state"])
        self.assertIn("failed, r=2 (No such file or directory)", item["error"])

    def test_cancel_keeps_the_temporary_file_and_frees_the_slot(self):
        r, s = self.rig, self.smb
        big = os.path.join(s.share, "in", "big.bin")
        with open(big, "wb") as f:
            f.truncate(2048 * MIB)
        s.chown(s.share)
        s.seed("after.txt", b"after\n")
        target = os.path.join(r.root, "in", "c.bin")
        with open(target, "wb") as f:
            f.write(b"OLD")
        svc = r.service(lim=1, env=ENV)
        try:
            with proxy(svc.port) as p:
                rid = p.VantrelFileTransfer.RequestAdd("smb1", 1, 0, "/in/c.bin", "big.bin")["result"]
                self.assertTrue(wait_for(lambda: p.VantrelFileTransfer.RequestGet(rid)["item"]["state"] == 1, 60, 0.02))
                behind = p.VantrelFileTransfer.RequestAdd("smb1", 1, 0, "/in/after.txt", "after.txt")["result"]
                self.assertEqual({"result": 0}, p.VantrelFileTransfer.RequestCancel(rid))
                self.assertTrue(wait_for(lambda: p.VantrelFileTransfer.RequestGet(behind)["item"]["state"] == 2, 120))
                self.assertEqual(4, p.VantrelFileTransfer.RequestGet(rid)["item"]["state"])
        finally:
            svc.stop(timeout=30)
            svc.close()
        self.assertEqual(b"OLD", content(target))
        temps = [f for f in os.listdir(os.path.join(r.root, "in")) if f.startswith("c.bin-VantrelFileTransfer-")]
        self.assertEqual(1, len(temps))
        self.assertEqual(b"after\n", content(os.path.join(r.root, "in", "after.txt")))

    def test_failed_local_write_ends_the_fetch_and_keeps_the_library_file(self):
        # The local side of a fetch is written beside the next SMB read: its
        # failure still ends the request with the write's own error.
        r, s = self.rig, self.smb
        s.seed("fsz.bin", os.urandom(40 * MIB))
        target = os.path.join(r.root, "in", "fsz.bin")
        with open(target, "wb") as f:
            f.write(b"OLD")

        def small_files():
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)  # a write past the limit fails with EFBIG
            resource.setrlimit(resource.RLIMIT_FSIZE, (20 * MIB, 20 * MIB))

        svc = r.service(lim=1, env=ENV, preexec_fn=small_files)
        try:
            with proxy(svc.port) as p:
                rid = p.VantrelFileTransfer.RequestAdd("smb1", 1, 0, "/in/fsz.bin", "fsz.bin")["result"]
                item = wait_for(lambda: (lambda g: g["item"] if g["item"]["state"] in (2, 3, 4) else None)(
                    p.VantrelFileTransfer.RequestGet(rid)), 120, 0.2)
        finally:
            svc.stop(timeout=30)
            svc.close()
        self.assertTrue(item)
        self.assertEqual((3, "smb/local write failed, r=27 (File too large)"), (item["state"], item["error"]))
        self.assertEqual(b"OLD", content(target))

    def test_stop_during_a_fetch_leaves_it_cancelled(self):
        r, s = self.rig, self.smb
        big = os.path.join(s.share, "in", "stop.bin")
        with open(big, "wb") as f:
            f.truncate(2048 * MIB)
        s.chown(s.share)
        svc = r.service(lim=1, env=ENV)
        try:
            with proxy(svc.port) as p:
                rid = p.VantrelFileTransfer.RequestAdd("smb1", 1, 0, "/in/stop.bin", "stop.bin")["result"]
                self.assertTrue(wait_for(lambda: p.VantrelFileTransfer.RequestGet(rid)["item"]["state"] == 1, 60, 0.02))
            t0 = time.monotonic()
            code = svc.stop(timeout=30)
            self.assertEqual(0, code, svc.stderr_text()[-3000:])
            self.assertLess(time.monotonic() - t0, 10)
            self.assertTrue(svc.log_text().rstrip().endswith("Bye!"))
        finally:
            svc.close()
        self.assertEqual(4, r.row(rid)[0])
        self.assertFalse(os.path.exists(os.path.join(r.root, "in", "stop.bin")))
        # The next start leaves it as it is.
        svc = r.service(lim=1, env=ENV)
        try:
            with proxy(svc.port) as p:
                self.assertEqual(4, p.VantrelFileTransfer.RequestGet(rid)["item"]["state"])
        finally:
            svc.stop(timeout=30)
            svc.close()


if __name__ == "__main__":
    unittest.main()
