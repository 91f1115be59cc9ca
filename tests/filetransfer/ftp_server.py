"""A real FTP server for the transfer tests (pyftpdlib, Debian's
python3-pyftpdlib): one virtual user, passive ports, optional throttling.

    /usr/bin/python3 ftp_server.py <port> <root> <user> <password> [<bytes per second> [<stall seconds>]]

With stall seconds, the first fetch of a file named "stall.bin" stops after
64 KiB for that long (its connection's thread sleeps); "STALL <time>" and
"REOPEN <time>" lines on stderr tell when the data stopped and when the
file was asked for again.
"""
import sys
import threading
import time

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.filesystems import AbstractedFS
from pyftpdlib.handlers import FTPHandler, ThrottledDTPHandler
from pyftpdlib.servers import ThreadedFTPServer


class StallFile:
    stalled = threading.Event()

    def __init__(self, f, seconds):
        self._f = f
        self._seconds = seconds
        self._sent = 0

    def read(self, n=-1):
        if self._sent >= 65536 and not StallFile.stalled.is_set():
            StallFile.stalled.set()
            print("STALL %.3f" % time.time(), file=sys.stderr, flush=True)
            time.sleep(self._seconds)
        data = self._f.read(min(n, 8192) if n and n > 0 else 8192)
        self._sent += len(data)
        return data

    def __getattr__(self, name):
        return getattr(self._f, name)


def stall_fs(seconds):
    class StallFS(AbstractedFS):
        def open(self, filename, mode):
            f = super().open(filename, mode)
            if filename.endswith("stall.bin") and "r" in mode:
                if StallFile.stalled.is_set():
                    print("REOPEN %.3f" % time.time(), file=sys.stderr, flush=True)
                    return f
                return StallFile(f, seconds)
            return f

    return StallFS


def main():
    port, root, user, password = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
    rate = int(sys.argv[5]) if len(sys.argv) > 5 else 0
    stall = float(sys.argv[6]) if len(sys.argv) > 6 else 0
    auth = DummyAuthorizer()
    auth.add_user(user, password, root, perm="elradfmwMT")

    class Handler(FTPHandler):
        pass

    Handler.authorizer = auth
    # Names that are not UTF-8 are listed byte for byte.
    Handler.unicode_errors = "surrogateescape"
    Handler.passive_ports = range(60000, 65000)
    Handler.masquerade_address = None
    if stall:
        Handler.abstracted_fs = stall_fs(stall)
        Handler.use_sendfile = False  # data must pass through StallFile.read
    if rate:
        class Throttled(ThrottledDTPHandler):
            read_limit = rate
            write_limit = rate

        Handler.dtp_handler = Throttled
    server = ThreadedFTPServer(("127.0.0.1", port), Handler)
    server.max_cons = 64
    print("ready", flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
