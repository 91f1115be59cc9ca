"""VantrelFileTransfer's pool and curl engine from outside: requests and
targets written into the service's own SQLite database, the built library
resolving objects, a real FTP server (pyftpdlib) and a Python HTTP server
on 127.0.0.1."""
import base64
import hashlib
import http.server
import os
import re
import shutil
import signal
import socket
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time
import unittest

import vantrel_test
from vantrel_test import Service, binary, free_port, proxy

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
from qt_movie_gen import atom, reference_movie  # noqa: E402

TRANSFER = binary("src/filetransfer/VantrelFileTransfer")
LIB = binary("src/lib/VantrelLib")
FTP_SERVER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "ftp_server.py")
PASSWORD = "p4ss-w0rd"
# The service's own creation script, run here first so the test can write
# its targets before the service starts.
SCHEMA = """
CREATE TABLE IF NOT EXISTS targets (id TEXT, type TEXT, title TEXT, host TEXT, port TEXT, path TEXT, login TEXT,
  passw TEXT);
CREATE TABLE IF NOT EXISTS requests (id INTEGER PRIMARY KEY AUTOINCREMENT, target TEXT, f_import INT, f_delete INT,
  object_local TEXT, object_remote TEXT, progress INT, state INT, error TEXT, updated INT, created INT);
CREATE INDEX requests_i1 ON requests (created);
CREATE INDEX requests_i2 ON requests (state);
CREATE INDEX requests_i3 ON requests (state, created);
"""
DONE = re.compile(r"^DONE, \d+\.\d{3} MB/sec during \d+\.\d{3} seconds$")


def wait_for(pred, timeout=60.0, step=0.1):
    return vantrel_test.wait_for(pred, timeout, step)


def content(path):
    with open(path, "rb") as f:
        return f.read()


def sha(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


class FtpServer:
    def __init__(self, root, rate=0):
        self.port = free_port()
        args = ["/usr/bin/python3", FTP_SERVER, str(self.port), root, "u", PASSWORD]
        if rate:
            args.append(str(rate))
        self.proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        assert self.proc.stdout.readline().strip() == b"ready"

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(10)


class HttpFiles(http.server.BaseHTTPRequestHandler):
    root = None

    def log_message(self, *a):
        pass

    def do_GET(self):
        path = os.path.join(self.root, self.path.lstrip("/"))
        if not os.path.isfile(path):
            self.send_error(404)
            return
        with open(path, "rb") as f:
            data = f.read()
        self.send_response(200)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_HEAD(self):
        path = os.path.join(self.root, self.path.lstrip("/"))
        if not os.path.isfile(path):
            self.send_error(404)
            return
        self.send_response(200)
        self.send_header("Content-Length", str(os.path.getsize(path)))
        self.end_headers()

    def do_PUT(self):
        length = int(self.headers.get("Content-Length", "0"))
        data = self.rfile.read(length)
        for word, code in (("deny", 403), ("nope", 501)):
            if word in self.path:
                self.send_error(code)
                return
        path = os.path.join(self.root, self.path.lstrip("/"))
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
        self.send_response(201)
        self.send_header("Content-Length", "0")
        self.end_headers()


class Rig:
    """The library over a temporary root, the FTP and HTTP servers."""

    def __init__(self, ftp_rate=0):
        self.ftp = self.http = self.lib = None
        try:
            self._start(ftp_rate)
        except BaseException:
            self.close()
            raise

    def _start(self, ftp_rate):
        self._tmp = tempfile.TemporaryDirectory(prefix="vantrel-xfer-")
        t = self.tmp = self._tmp.name
        self.root = os.path.join(t, "data")
        for d in ("data/in", "data/out", "meta", "tmpls", "ftp/media/sub", "http/files", "lib"):
            os.makedirs(os.path.join(t, d))
        media = os.path.join(t, "ftp", "media")
        with open(os.path.join(media, "a.txt"), "wb") as f:
            f.write(b"hello\n")
        open(os.path.join(media, "empty.bin"), "wb").close()
        with open(os.path.join(media, "big.bin"), "wb") as f:
            f.write(os.urandom(400 * 1024))
        shutil.copy(os.path.join(media, "a.txt"), os.path.join(t, "http", "files", "a.txt"))
        for name in ("tone1.wav", "tone2.wav", "tone3.wav", "tone4.wav"):
            subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "sine=duration=0.5",
                            os.path.join(self.root, "out", name)], check=True, timeout=60)
        self.ftp = FtpServer(os.path.join(t, "ftp"), ftp_rate)
        HttpFiles.root = os.path.join(t, "http")
        self.http = http.server.ThreadingHTTPServer(("127.0.0.1", 0), HttpFiles)
        threading.Thread(target=self.http.serve_forever, daemon=True).start()
        self.lib = Service(LIB, ["--lib-root=%s" % self.root, "--lib-meta=%s/meta" % t, "--lib-ext=wav",
                                 "--lib-ext=mxf", "--ffprobe=/usr/bin/ffprobe", "--ffmpeg=/usr/bin/ffmpeg",
                                 "--templates=%s/tmpls" % t, "--bypass-io=", "--bypass-transfer=",
                                 "--bypass-transcoder="], tmpdir=os.path.join(t, "lib"), ready_timeout=30).start()
        with proxy(self.lib.port) as p:
            assert wait_for(lambda: p.VantrelLib.LibState()["total_items"] == 4, 60)
        self.db_path = os.path.join(t, "transfer.db")
        with self.db() as c:
            c.executescript(SCHEMA)

    def service(self, *args, lim=2, env=None, preexec_fn=None):
        svc = Service(TRANSFER, ["--db=%s" % self.db_path, "--lib=127.0.0.1:%d" % self.lib.port, "--lim=%d" % lim]
                      + list(args), tmpdir=self.tmp, ready_timeout=30, env=env, preexec_fn=preexec_fn)
        svc.log_path = os.path.join(self.tmp, "transfer-%d.log" % time.monotonic_ns())
        return svc.start()

    def db(self):
        return sqlite3.connect(self.db_path, timeout=10, isolation_level=None)

    def add_target(self, tid, ttype, port, path="media", login="u", passw=PASSWORD, host="127.0.0.1"):
        with self.db() as c:
            c.execute("INSERT INTO targets VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
                      (tid, ttype, tid, host, str(port), path, login, passw))

    def add_request(self, target, f_import, local, remote, f_delete=0, created=None, state=0):
        now = int(time.time())
        with self.db() as c:
            cur = c.execute("INSERT INTO requests (target, f_import, f_delete, object_local, object_remote, progress, "
                            "state, error, updated, created) VALUES (?, ?, ?, ?, ?, 0, ?, '', ?, ?)",
                            (target, f_import, f_delete, local, remote, state, now, created or now))
            return cur.lastrowid

    def row(self, rid):
        with self.db() as c:
            r = c.execute("SELECT state, progress, error FROM requests WHERE id = ?", (rid,)).fetchone()
        return r

    def finished(self, rid, timeout=60):
        self_row = wait_for(lambda: (self.row(rid) if self.row(rid)[0] in (2, 3, 4) else None), timeout)
        assert self_row, "request %d still %s" % (rid, self.row(rid))
        return self_row

    def close(self):
        if self.ftp:
            self.ftp.stop()
        if self.http:
            self.http.shutdown()
            self.http.server_close()
        try:
            if self.lib and self.lib.proc and self.lib.proc.poll() is None:
                self.lib.stop(timeout=30)
        finally:
            if self.lib:
                self.lib.close()
            self._tmp.cleanup()


class Transfers(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.rig = Rig()
        cls.addClassCleanup(cls.rig.close)
        r = cls.rig
        r.add_target("ftp1", "ftp", r.ftp.port)
        r.add_target("dead", "ftp", free_port())
        r.add_target("web", "http", r.http.server_address[1], path="files", login="", passw="")
        r.add_target("webauth", "http", r.http.server_address[1], path="files")
        cls.svc = r.service("--debug")

    @classmethod
    def tearDownClass(cls):
        try:
            cls.svc.stop(timeout=30)
        finally:
            cls.svc.close()

    def temporaries(self, name):
        return [f for f in os.listdir(os.path.join(self.rig.root, "in")) if f.startswith(name + "-VantrelFileTransfer-")]

    def test_ftp_fetch_failed_fetch_and_sends(self):
        r = self.rig
        rid = r.add_request("ftp1", 1, "/in/a.txt", "a.txt")
        state, progress, error = r.finished(rid)
        self.assertEqual((2, 100), (state, progress), error)
        self.assertRegex(error, DONE)
        self.assertEqual(b"hello\n", content(os.path.join(r.root, "in", "a.txt")))
        self.assertEqual([], self.temporaries("a.txt"))

        with open(os.path.join(r.root, "in", "old.mxf"), "wb") as f:
            f.write(b"OLD")
        rid = r.add_request("ftp1", 1, "/in/old.mxf", "missing.mxf")
        state, _, error = r.finished(rid)
        self.assertEqual(3, state)
        self.assertTrue(error.startswith("transfer [ftp://127.0.0.1:%d/media/missing.mxf] failed with 78: "
                                         % r.ftp.port), error)
        self.assertEqual(b"OLD", content(os.path.join(r.root, "in", "old.mxf")))
        self.assertEqual(1, len(self.temporaries("old.mxf")))

        src = os.path.join(r.root, "out", "tone1.wav")
        digest = sha(src)
        rid = r.add_request("ftp1", 0, "/out/tone1.wav", "up/s.bin", f_delete=1)
        state, _, error = r.finished(rid)
        self.assertEqual(2, state, error)
        self.assertEqual(digest, sha(os.path.join(r.tmp, "ftp", "media", "up", "s.bin")))
        self.assertFalse(os.path.exists(src))

        rid = r.add_request("dead", 0, "/out/tone2.wav", "s2.bin", f_delete=1)
        state, _, error = r.finished(rid)
        self.assertEqual(3, state)
        self.assertIn("failed with 7: ", error)
        self.assertTrue(os.path.exists(os.path.join(r.root, "out", "tone2.wav")))

        # Verbose transfer text reaches the log without the password.
        log = self.svc.log_text()
        self.assertIn("PASS ****", log)
        self.assertNotIn(PASSWORD, log + self.svc.stderr_text())

    def test_http_fetch_send_and_refusals(self):
        r = self.rig
        rid = r.add_request("web", 1, "/in/h.txt", "a.txt")
        self.assertEqual(2, r.finished(rid)[0], r.row(rid))
        self.assertEqual(b"hello\n", content(os.path.join(r.root, "in", "h.txt")))
        rid = r.add_request("web", 0, "/out/tone3.wav", "up/t3.wav")
        self.assertEqual(2, r.finished(rid)[0], r.row(rid))
        self.assertEqual(sha(os.path.join(r.root, "out", "tone3.wav")), sha(os.path.join(r.tmp, "http", "files", "up",
                                                                                         "t3.wav")))
        cases = [(1, "/in/h404.txt", "missing.txt", "404"), (0, "/out/tone4.wav", "deny/x.wav", "403"),
                 (0, "/out/tone4.wav", "nope/x.wav", "501")]
        for f_import, local, remote, code in cases:
            rid = r.add_request("web", f_import, local, remote, f_delete=1)
            state, _, error = r.finished(rid)
            self.assertEqual(3, state)
            self.assertTrue(error.startswith("transfer [http://127.0.0.1:%d/files/%s] failed with 22: "
                                             % (r.http.server_address[1], remote)), error)
            self.assertIn(code, error)
        self.assertTrue(os.path.exists(os.path.join(r.root, "out", "tone4.wav")))
        self.assertFalse(os.path.exists(os.path.join(r.root, "in", "h404.txt")))

    def test_debug_text_of_http_hides_the_authorization(self):
        r = self.rig
        rid = r.add_request("webauth", 1, "/in/auth.txt", "a.txt")
        self.assertEqual(2, r.finished(rid)[0], r.row(rid))
        rid = r.add_request("webauth", 0, "/out/tone2.wav", "up/auth.wav")
        self.assertEqual(2, r.finished(rid)[0], r.row(rid))
        # Basic authorisation sends "u:<password>" in base64.
        basic = base64.b64encode(("u:" + PASSWORD).encode()).decode()
        self.assertTrue(wait_for(lambda: "Authorization: ****" in self.svc.log_text(), 10))
        out = self.svc.log_text() + self.svc.stderr_text()
        self.assertNotIn(PASSWORD, out)
        self.assertNotIn(basic, out)

    def test_fetches_through_planted_links_write_nothing_outside(self):
        r = self.rig
        out = os.path.join(r.tmp, "outside")
        os.makedirs(out)
        for name, data in (("secret.txt", b"SECRET"), ("victim.mxf", b"VICTIM")):
            with open(os.path.join(out, name), "wb") as f:
                f.write(data)
        with open(os.path.join(r.root, "in", "keep.txt"), "wb") as f:
            f.write(b"KEEP")
        os.symlink(out, os.path.join(r.root, "in", "dirlink"))
        os.symlink(os.path.join(out, "victim.mxf"), os.path.join(r.root, "out", "victim_link.mxf"))
        os.symlink("keep.txt", os.path.join(r.root, "in", "alias.txt"))
        canary = {n: content(os.path.join(out, n)) for n in os.listdir(out)}
        # A link that leaves the root is refused by the library; one that
        # stays inside is replaced by the fetched file, never written through.
        cases = [("/in/dirlink/new.txt", 3), ("/in/dirlink/secret.txt", 3), ("/out/victim_link.mxf", 3),
                 ("/in/alias.txt", 2)]
        for local, want in cases:
            with self.subTest(local=local):
                state, _, error = r.finished(r.add_request("ftp1", 1, local, "a.txt"))
                self.assertEqual(want, state, error)
                if want == 3:
                    self.assertEqual("library (http://127.0.0.1:%d/RPC2) connect failed, r=-13" % r.lib.port, error)
        self.assertEqual(canary, {n: content(os.path.join(out, n)) for n in os.listdir(out)})
        self.assertTrue(os.path.islink(os.path.join(r.root, "out", "victim_link.mxf")))
        self.assertFalse(os.path.islink(os.path.join(r.root, "in", "alias.txt")))
        self.assertEqual(b"hello\n", content(os.path.join(r.root, "in", "alias.txt")))
        self.assertEqual(b"KEEP", content(os.path.join(r.root, "in", "keep.txt")))

    def test_failures_before_any_transfer(self):
        r = self.rig
        rid = r.add_request("nobody", 1, "/in/x.txt", "a.txt")
        self.assertEqual((3, "target [nobody] not registred"), (r.finished(rid)[0], r.finished(rid)[2]))
        rid = r.add_request("ftp1", 0, "/out/none.wav", "x.wav")
        state, _, error = r.finished(rid)
        self.assertEqual((3, "object [/out/none.wav] located at [%s/out/none.wav] not found" % r.root), (state, error))
        rid = r.add_request("ftp1", 1, "/in/up.txt", "../a.txt")
        state, _, error = r.finished(rid)
        self.assertEqual((3, "object [../a.txt] refused: upper directory"), (state, error))


class Pool(unittest.TestCase):
    def setUp(self):
        self.rig = Rig(ftp_rate=100 * 1024)  # big.bin takes about 4 s
        self.addCleanup(self.rig.close)
        self.rig.add_target("slow", "ftp", self.rig.ftp.port)

    def test_newest_first_within_lim_and_recovery(self):
        r = self.rig
        now = int(time.time())
        left = r.add_request("slow", 1, "/in/left.bin", "a.txt", created=now - 100, state=1)
        ids = [r.add_request("slow", 1, "/in/b%d.bin" % i, "big.bin", created=now - 50 + i) for i in range(5)]
        svc = r.service(lim=2)
        self.addCleanup(svc.close)
        seen = []

        def running():
            with r.db() as c:
                rows = [i for (i,) in c.execute("SELECT id FROM requests WHERE state = 1")]
            for i in rows:
                if i not in seen:
                    seen.append(i)
            self.assertLessEqual(len(rows), 2)
            with r.db() as c:
                return c.execute("SELECT COUNT(*) FROM requests WHERE state IN (2, 3)").fetchone()[0] == 6

        self.assertTrue(wait_for(running, 120, step=0.05), seen)
        # The request left running by an earlier run ran again; of the
        # others the two newest started first and the oldest last.
        self.assertEqual(2, r.row(left)[0])
        order = [i for i in seen if i != left]
        self.assertEqual(set(ids[3:]), set(order[:2]))
        self.assertEqual(ids[0], order[-1])
        for i in ids:
            self.assertEqual(2, r.row(i)[0], r.row(i))
        self.assertEqual(0, svc.stop())

    def test_stop_during_a_fetch_fails_it_and_the_next_start_leaves_it(self):
        r = self.rig
        rid = r.add_request("slow", 1, "/in/stop.bin", "big.bin")
        svc = r.service()
        self.addCleanup(svc.close)
        self.assertTrue(wait_for(lambda: r.row(rid)[0] == 1, 30))
        time.sleep(1.0)
        self.assertEqual(0, svc.stop())
        state, _, error = r.row(rid)
        self.assertEqual(3, state)
        self.assertIn("failed with 42: ", error)
        svc = r.service()
        self.addCleanup(svc.close)
        time.sleep(3)
        self.assertEqual(3, r.row(rid)[0])
        self.assertEqual(0, svc.stop())

    def test_stop_during_an_omneon_reference_copy_ends_within_5_s(self):
        r = self.rig
        media = os.path.join(r.tmp, "ftp", "media")
        os.makedirs(os.path.join(media, "proj", "clips"))
        with open(os.path.join(media, "proj", "clips", "a.mxf"), "wb") as f:
            f.write(os.urandom(4 << 20))  # about 40 s at the throttled rate
        with open(os.path.join(media, "proj", "ref.mov"), "wb") as f:
            f.write(reference_movie([dict(path="Disk:Media:clips:a.mxf", nlvl_from=1, nlvl_to=2)]))
        os.makedirs(os.path.join(r.root, "in", "proj"))
        r.add_target("omn", "omneon", r.ftp.port)
        rid = r.add_request("omn", 1, "/in/proj/ref.mov", "proj/ref.mov")
        svc = r.service()
        self.addCleanup(svc.close)
        clips = os.path.join(r.root, "in", "proj", "clips")

        def copying():
            return os.path.isdir(clips) and any(n.startswith("a.mxf-VantrelFileTransfer-") and
                                                os.path.getsize(os.path.join(clips, n)) > 0 for n in os.listdir(clips))

        self.assertTrue(wait_for(copying, 30), r.row(rid))
        asked = time.monotonic()
        self.assertEqual(0, svc.stop(timeout=30))
        self.assertLess(time.monotonic() - asked, 5.0)
        state, _, error = r.row(rid)
        self.assertEqual(3, state)
        self.assertIn("failed with 42: ", error)
        self.assertFalse(os.path.exists(os.path.join(clips, "a.mxf")))
        self.assertFalse(os.path.exists(os.path.join(r.root, "in", "proj", "ref.mov")))


if __name__ == "__main__":
    unittest.main()


class Scp(unittest.TestCase):
    """scp targets against a private sshd on 127.0.0.1 with its own host key
    and a test user (made here, removed afterwards; needs root)."""

    @classmethod
    def setUpClass(cls):
        if os.geteuid() != 0 or not os.path.exists("/usr/sbin/sshd"):
            raise unittest.SkipTest("needs root and /usr/sbin/sshd")
        cls.rig = Rig()
        cls.addClassCleanup(cls.rig.close)
        t = cls.rig.tmp
        cls.user = "vxfer%d" % (os.getpid() % 100000)
        cls.home = os.path.join(t, "scphome")
        os.makedirs(cls.home)
        os.chmod(t, 0o755)  # the test user walks to its home below it
        subprocess.run(["useradd", "-M", "-d", cls.home, "-s", "/bin/sh", cls.user], check=True)
        cls.addClassCleanup(subprocess.run, ["userdel", cls.user], check=False)
        subprocess.run(["chpasswd"], input=("%s:%s\n" % (cls.user, PASSWORD)).encode(), check=True)
        shutil.chown(cls.home, cls.user)
        with open(os.path.join(cls.home, "remote.txt"), "wb") as f:
            f.write(b"over scp\n")
        shutil.chown(os.path.join(cls.home, "remote.txt"), cls.user)
        os.makedirs("/run/sshd", exist_ok=True)
        key = os.path.join(t, "hostkey")
        subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", key], check=True)
        other = os.path.join(t, "otherkey")
        subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", other], check=True)
        cls.port = free_port()
        conf = os.path.join(t, "sshd_config")
        with open(conf, "w") as f:
            f.write("Port %d\nListenAddress 127.0.0.1\nHostKey %s\nPasswordAuthentication yes\nUsePAM no\n"
                    "PidFile %s/sshd.pid\nStrictModes no\nPermitRootLogin no\nKbdInteractiveAuthentication no\n"
                    % (cls.port, key, t))
        with open(os.path.join(t, "sshd.log"), "wb") as err:
            cls.sshd = subprocess.Popen(["/usr/sbin/sshd", "-D", "-e", "-f", conf], stdout=subprocess.DEVNULL,
                                        stderr=err)
        cls.addClassCleanup(cls.sshd.wait, 10)
        cls.addClassCleanup(cls.sshd.terminate)

        def known(path, pub):
            with open(pub + ".pub") as f:
                kind, blob = f.read().split()[:2]
            with open(path, "w") as f:
                f.write("[127.0.0.1]:%d %s %s\n" % (cls.port, kind, blob))

        cls.good = os.path.join(t, "known_hosts")
        cls.bad = os.path.join(t, "known_hosts_other")
        known(cls.good, key)
        known(cls.bad, other)
        def listening():
            with socket.socket() as s:
                return s.connect_ex(("127.0.0.1", cls.port)) == 0

        wait_for(listening, 20)
        cls.rig.add_target("ssh", "scp", cls.port, path=cls.home, login=cls.user)

    def test_fetch_send_and_host_keys(self):
        r = self.rig
        svc = r.service("--debug", "--ssh-known-hosts=%s" % self.good)
        self.addCleanup(svc.close)
        rid = r.add_request("ssh", 1, "/in/scp.txt", "remote.txt")
        self.assertEqual(2, r.finished(rid)[0], r.row(rid))
        self.assertEqual(b"over scp\n", content(os.path.join(r.root, "in", "scp.txt")))
        rid = r.add_request("ssh", 0, "/out/tone1.wav", "sent.wav")
        self.assertEqual(2, r.finished(rid)[0], r.row(rid))
        self.assertEqual(sha(os.path.join(r.root, "out", "tone1.wav")), sha(os.path.join(self.home, "sent.wav")))
        # A server whose copy program cannot run sends no file: a failure,
        # not an empty file taken for a success.
        subprocess.run(["usermod", "-s", "/bin/false", self.user], check=True)
        try:
            rid = r.add_request("ssh", 1, "/in/none.txt", "remote.txt")
            state, _, error = r.finished(rid)
        finally:
            subprocess.run(["usermod", "-s", "/bin/sh", self.user], check=True)
        self.assertEqual(3, state)
        self.assertRegex(error, r"failed with 7[89]: ")
        self.assertFalse(os.path.exists(os.path.join(r.root, "in", "none.txt")))
        self.assertEqual(0, svc.stop())
        self.assertNotIn(PASSWORD, svc.log_text() + svc.stderr_text())
        # A host key other than the known one fails the transfer.
        svc = r.service("--ssh-known-hosts=%s" % self.bad)
        self.addCleanup(svc.close)
        rid = r.add_request("ssh", 1, "/in/scp2.txt", "remote.txt")
        state, _, error = r.finished(rid)
        self.assertEqual(3, state)
        self.assertIn("failed with 60: ", error)
        self.assertEqual(0, svc.stop())


class Omneon(unittest.TestCase):
    """Reference movies served over FTP: the media they refer to lands beside
    the movie in the library, never outside it."""

    @classmethod
    def setUpClass(cls):
        cls.rig = Rig()
        cls.addClassCleanup(cls.rig.close)
        r = cls.rig
        media = os.path.join(r.tmp, "ftp", "media")
        os.makedirs(os.path.join(media, "proj", "clips"))
        for rel, data in (("proj/clips/a.mxf", b"A" * 1000), ("b.mxf", b"B" * 2000)):
            with open(os.path.join(media, rel), "wb") as f:
                f.write(data)
        with open(os.path.join(media, "proj", "ref.mov"), "wb") as f:
            f.write(reference_movie([dict(path="Disk:Media:clips:a.mxf", nlvl_from=1, nlvl_to=2),
                                     dict(path="Disk:Media:b.mxf", nlvl_from=2, nlvl_to=1, file_name="b.mxf")]))
        hostile = reference_movie([dict(path="Disk:etc:evil.mxf", nlvl_from=0, nlvl_to=0, file_name="evil.mxf"),
                                   dict(path="Disk:Media:b.mxf", nlvl_from=9, nlvl_to=1, file_name="b.mxf"),
                                   dict(path="Disk:" + "x" * 600 + ":b.mxf", nlvl_from=1, nlvl_to=1)])
        with open(os.path.join(media, "proj", "bad.mov"), "wb") as f:
            f.write(hostile + b"\x80\x00\x00\x00moov" + b"\0" * 32)
        os.makedirs(os.path.join(r.root, "in", "proj"))
        cls.temp = os.path.join(r.tmp, "temp")
        os.makedirs(cls.temp)
        r.add_target("omn", "omneon", r.ftp.port)
        cls.svc = r.service(env=dict(os.environ, TEMP=cls.temp))

    @classmethod
    def tearDownClass(cls):
        try:
            cls.svc.stop(timeout=30)
        finally:
            cls.svc.close()

    def test_movie_with_its_media(self):
        r = self.rig
        rid = r.add_request("omn", 1, "/in/proj/ref.mov", "proj/ref.mov")
        state, progress, error = r.finished(rid)
        self.assertEqual((2, 100), (state, progress), error)
        self.assertRegex(error, DONE)
        self.assertEqual(b"A" * 1000, content(os.path.join(r.root, "in", "proj", "clips", "a.mxf")))
        self.assertEqual(b"B" * 2000, content(os.path.join(r.root, "in", "b.mxf")))
        self.assertEqual(content(os.path.join(r.tmp, "ftp", "media", "proj", "ref.mov")),
                         content(os.path.join(r.root, "in", "proj", "ref.mov")))
        self.assertEqual([], os.listdir(self.temp))
        rid = r.add_request("omn", 0, "/out/tone1.wav", "x.wav")
        self.assertEqual((3, "export not supported"), (r.finished(rid)[0], r.finished(rid)[2]))

    def test_hostile_movie_writes_nothing_outside_the_library(self):
        r = self.rig
        # The service's own database and SQLite's files beside it (its
        # journal comes and goes with each write) are not the movie's doing.
        db = os.path.basename(r.db_path)

        def outside():
            return sorted(f for f in os.listdir(r.tmp) if f != db and not f.startswith(db + "-"))

        before = outside()
        rid = r.add_request("omn", 1, "/in/proj/bad.mov", "proj/bad.mov")
        state, _, error = r.finished(rid)
        self.assertEqual(2, state, error)
        self.assertTrue(wait_for(lambda: "failed to parse alis" in self.svc.log_text(), 10))
        self.assertEqual(before, outside())
        found = [os.path.join(d, f) for d, _, fs in os.walk(r.tmp) for f in fs if f == "evil.mxf"]
        self.assertEqual([], found)
        self.assertEqual([], os.listdir(self.temp))

    def test_media_of_a_movie_never_land_through_a_planted_link(self):
        r = self.rig
        out = os.path.join(r.tmp, "outside-omneon")
        os.makedirs(out)
        os.makedirs(os.path.join(r.root, "in", "linked"))
        os.symlink(out, os.path.join(r.root, "in", "linked", "clips"))
        skipped = self.svc.log_text().count("failed to parse alis")
        rid = r.add_request("omn", 1, "/in/linked/ref.mov", "proj/ref.mov")
        state, _, error = r.finished(rid)
        self.assertEqual(2, state, error)
        self.assertTrue(wait_for(lambda: self.svc.log_text().count("failed to parse alis") > skipped, 10))
        self.assertEqual([], os.listdir(out))
        self.assertTrue(os.path.isfile(os.path.join(r.root, "in", "linked", "ref.mov")))
