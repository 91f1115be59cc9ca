#!/usr/bin/env python3
"""Run by hand (as root, Release build, `scripts/setup.sh --bench` packages):

    VANTREL_BUILD_DIR=build-bench python3 bench/filetransfer/transfer_bench.py

VantrelFileTransfer beside curl on the same URLs, library root on tmpfs:
a 2 GiB fetch and send on vsftpd and on nginx (median of 3), four parallel
fetches against four curls, and 500 fetches of 4 KB at lim 2 against
`xargs -P 2 curl -o`."""
import os
import re
import shutil
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tests", "support"))
from vantrel_test import Service, binary, free_port  # noqa: E402

USER, PASSWORD = "vxbench", "b3nch-pw"
GIB = 1 << 30
SCHEMA = """
CREATE TABLE IF NOT EXISTS targets (id TEXT, type TEXT, title TEXT, host TEXT, port TEXT, path TEXT, login TEXT,
  passw TEXT);
CREATE TABLE IF NOT EXISTS requests (id INTEGER PRIMARY KEY AUTOINCREMENT, target TEXT, f_import INT, f_delete INT,
  object_local TEXT, object_remote TEXT, progress INT, state INT, error TEXT, updated INT, created INT);
"""


def wait(pred, timeout):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if pred():
            return True
        time.sleep(0.01)
    return False


def make_wav(path, size):
    """A PCM WAV header over random samples: media the library registers."""
    import struct
    data = size - 44
    with open(path, "wb") as f:
        f.write(b"RIFF" + struct.pack("<I", 36 + data) + b"WAVEfmt " + struct.pack("<IHHIIHH", 16, 1, 2, 48000,
                                                                                    192000, 4, 16))
        f.write(b"data" + struct.pack("<I", data))
        chunk = os.urandom(1 << 20)
        left = data
        while left > 0:
            f.write(chunk[:min(left, len(chunk))])
            left -= len(chunk)


def make_file(path, size):
    with open(path, "wb") as f:
        chunk = os.urandom(1 << 20)
        for _ in range(size >> 20):
            f.write(chunk)


def main():
    shm = tempfile.mkdtemp(prefix="xfer-bench-", dir="/dev/shm")
    os.chmod(shm, 0o755)
    procs = []
    subprocess.run(["useradd", "-M", "-d", shm + "/ftp", "-s", "/bin/sh", USER], check=True)
    try:
        subprocess.run(["chpasswd"], input=("%s:%s\n" % (USER, PASSWORD)).encode(), check=True)
        for d in ("ftp", "www", "data/in", "data/out", "meta", "tmpls", "nginx/tmp", "curl"):
            os.makedirs(os.path.join(shm, d), exist_ok=True)
        shutil.chown(os.path.join(shm, "ftp"), USER)
        make_file(os.path.join(shm, "ftp", "big.bin"), 2 * GIB)
        for i in range(4):
            os.link(os.path.join(shm, "ftp", "big.bin"), os.path.join(shm, "ftp", "p%d.bin" % i))
        for i in range(500):
            with open(os.path.join(shm, "ftp", "s%03d.bin" % i), "wb") as f:
                f.write(os.urandom(4096))
        os.link(os.path.join(shm, "ftp", "big.bin"), os.path.join(shm, "www", "big.bin"))
        make_wav(os.path.join(shm, "data", "out", "up.wav"), 2 * GIB)
        ftp_port, http_port = free_port(), free_port()
        os.makedirs("/var/run/vsftpd/empty", exist_ok=True)
        conf = os.path.join(shm, "vsftpd.conf")
        with open(conf, "w") as f:
            f.write("listen=YES\nlisten_ipv6=NO\nlisten_address=127.0.0.1\nlisten_port=%d\nbackground=NO\n"
                    "seccomp_sandbox=NO\nanonymous_enable=NO\nlocal_enable=YES\nwrite_enable=YES\n"
                    "pasv_min_port=61000\npasv_max_port=61999\nsecure_chroot_dir=/var/run/vsftpd/empty\n"
                    "pam_service_name=vsftpd\ncheck_shell=NO\nmax_clients=200\nmax_per_ip=200\n" % ftp_port)
        procs.append(subprocess.Popen(["/usr/sbin/vsftpd", conf]))
        nconf = os.path.join(shm, "nginx.conf")
        with open(nconf, "w") as f:
            f.write("daemon off; pid %s/nginx.pid; error_log %s/nginx.err;\nevents {}\nhttp { access_log off;\n"
                    " client_body_temp_path %s/nginx/tmp; client_max_body_size 0;\n"
                    " server { listen 127.0.0.1:%d; root %s/www;\n"
                    "  location / { dav_methods PUT; create_full_put_path on; } } }\n"
                    % (shm, shm, shm, http_port, shm))
        procs.append(subprocess.Popen(["/usr/sbin/nginx", "-c", nconf, "-p", shm + "/nginx", "-g", "user root;"]))
        time.sleep(1)
        run(shm, ftp_port, http_port)
    finally:
        for p in procs:
            p.terminate()
            p.wait(10)
        subprocess.run(["userdel", USER], check=False)
        shutil.rmtree(shm, ignore_errors=True)


def curl_time(args):
    out = subprocess.run(["curl", "-s", "-S", "-w", "%{time_total}"] + args, check=True, capture_output=True)
    return float(out.stdout.decode().strip().split()[-1])


def run(shm, ftp_port, http_port):
    lib = Service(binary("src/lib/VantrelLib"), [
        "--lib-root=%s/data" % shm, "--lib-meta=%s/meta" % shm, "--lib-ext=wav", "--ffprobe=/usr/bin/ffprobe",
        "--ffmpeg=/usr/bin/ffmpeg", "--templates=%s/tmpls" % shm, "--bypass-io=", "--bypass-transfer=",
        "--bypass-transcoder="], tmpdir=shm, ready_timeout=30).start()
    from vantrel_test import proxy
    with proxy(lib.port) as p:
        assert wait(lambda: p.VantrelLib.LibState()["total_items"] == 1, 120), "library did not register up.wav"
    db_path = os.path.join(shm, "t.db")
    db = sqlite3.connect(db_path, timeout=10, isolation_level=None)
    db.executescript(SCHEMA)
    db.execute("INSERT INTO targets VALUES ('ftp', 'ftp', '', '127.0.0.1', ?, ?, ?, ?)",
               (str(ftp_port), "", USER, PASSWORD))  # names relative to the user's home
    db.execute("INSERT INTO targets VALUES ('web', 'http', '', '127.0.0.1', ?, '', '', '')", (str(http_port),))
    svc = Service(binary("src/filetransfer/VantrelFileTransfer"), [
        "--db=%s" % db_path, "--lib=127.0.0.1:%d" % lib.port, "--lim=4"], tmpdir=shm, ready_timeout=30).start()

    def request(target, f_import, local, remote):
        cur = db.execute("INSERT INTO requests (target, f_import, f_delete, object_local, object_remote, progress, "
                         "state, error, updated, created) VALUES (?, ?, 0, ?, ?, 0, 0, '', 0, ?)",
                         (target, f_import, local, remote, int(time.time())))
        return cur.lastrowid

    def done_seconds(rid):
        assert wait(lambda: db.execute("SELECT state FROM requests WHERE id=?", (rid,)).fetchone()[0] in (2, 3), 600)
        state, error = db.execute("SELECT state, error FROM requests WHERE id=?", (rid,)).fetchone()
        assert state == 2, error
        return float(re.search(r"during ([\d.]+) seconds", error).group(1))

    ftp = "ftp://%s:%s@127.0.0.1:%d" % (USER, PASSWORD, ftp_port)
    web = "http://127.0.0.1:%d" % http_port
    try:
        for name, target, url in (("vsftpd", "ftp", ftp), ("nginx", "web", web)):
            fetch_svc, fetch_curl, send_svc, send_curl = [], [], [], []
            for i in range(3):
                fetch_svc.append(done_seconds(request(target, 1, "/in/big%d.bin" % i, "big.bin")))
                os.unlink(os.path.join(shm, "data", "in", "big%d.bin" % i))
                fetch_curl.append(curl_time(["-o", shm + "/curl/big.bin", url + "/big.bin"]))
                os.unlink(shm + "/curl/big.bin")
                send_svc.append(done_seconds(request(target, 0, "/out/up.wav", "up%d.wav" % i)))
                send_curl.append(curl_time(["-T", os.path.join(shm, "data", "out", "up.wav"), url + "/upc%d.wav" % i]))
                root = os.path.join(shm, "ftp" if target == "ftp" else "www")
                for f in ("up%d.wav" % i, "upc%d.wav" % i):
                    if os.path.exists(os.path.join(root, f)):
                        os.unlink(os.path.join(root, f))
            f_s, f_c = statistics.median(fetch_svc), statistics.median(fetch_curl)
            print("%s 2 GiB fetch: service %.2f s, curl %.2f s, ratio (curl time / service time) %.2f"
                  % (name, f_s, f_c, f_c / f_s))
            s_s, s_c = statistics.median(send_svc), statistics.median(send_curl)
            print("%s 2 GiB send: service %.2f s, curl -T %.2f s, ratio %.2f" % (name, s_s, s_c, s_c / s_s))
        # Four parallel fetches against four curls.
        t0 = time.monotonic()
        ids = [request("ftp", 1, "/in/par%d.bin" % i, "p%d.bin" % i) for i in range(4)]
        for rid in ids:
            done_seconds(rid)
        svc_par = time.monotonic() - t0
        t0 = time.monotonic()
        curls = [subprocess.Popen(["curl", "-s", "-o", shm + "/curl/p%d.bin" % i, ftp + "/p%d.bin" % i])
                 for i in range(4)]
        for c in curls:
            c.wait()
        curl_par = time.monotonic() - t0
        print("4 parallel 2 GiB fetches (vsftpd): service %.2f s (incl. the pool's start), curls %.2f s, ratio %.2f"
              % (svc_par, curl_par, curl_par / svc_par))
        for f in os.listdir(shm + "/curl"):
            os.unlink(os.path.join(shm, "curl", f))
        for i in range(4):
            os.unlink(os.path.join(shm, "data", "in", "par%d.bin" % i))
        # 500 small fetches at lim 2.
        svc.stop(timeout=30)
        svc = Service(binary("src/filetransfer/VantrelFileTransfer"), [
            "--db=%s" % db_path, "--lib=127.0.0.1:%d" % lib.port, "--lim=2"], tmpdir=shm, ready_timeout=30)
        ids = [request("ftp", 1, "/in/s%03d.bin" % i, "s%03d.bin" % i) for i in range(500)]
        t0 = time.monotonic()
        svc.start()
        assert wait(lambda: db.execute("SELECT COUNT(*) FROM requests WHERE id >= ? AND state = 2",
                                       (ids[0],)).fetchone()[0] == 500, 600)
        svc_rate = 500 / (time.monotonic() - t0)
        urls = "\n".join("-o\n%s/curl/s%03d.bin\n%s/s%03d.bin" % (shm, i, ftp, i) for i in range(500))
        t0 = time.monotonic()
        subprocess.run(["xargs", "-P", "2", "-n", "3", "curl", "-s"], input=urls.replace("\n-o", "\n-o").encode(),
                       check=True)
        curl_rate = 500 / (time.monotonic() - t0)
        print("500 fetches of 4 KB at lim 2: service %.1f req/s, xargs -P 2 curl %.1f req/s, ratio %.2f"
              % (svc_rate, curl_rate, svc_rate / curl_rate))
    finally:
        svc.stop(timeout=30)
        svc.close()
        lib.stop(timeout=30)
        lib.close()


if __name__ == "__main__":
    main()
