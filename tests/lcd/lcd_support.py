"""The display side of the VantrelLCD tests: a pseudo-terminal whose slave
the program opens as its serial port, read page by page from the master."""
import os
import select
import subprocess
import threading
import time

from vantrel_test import Daemon, binary

PROGRAM = binary("src/lcd/VantrelLCD")
PAGE = 94


def rows_of(page):
    return [page[2 + 23 * r + 3:2 + 23 * r + 23].decode("latin-1") for r in range(4)]


def cell(text):
    return (text + " " * 20)[:20]


class Display:
    """A pseudo-terminal. The test keeps its own slave descriptor open, so
    the program's closes never hang up the master, and reads every page as
    it comes (the program flushes what is unread at its next open)."""

    def __init__(self):
        self.master, self.slave = os.openpty()
        self.path = os.ttyname(self.slave)
        self.pages = []  # (arrival time, 94 bytes)
        self.stray = b""
        self._buf = b""
        self._lock = threading.Lock()
        self._stop = False
        self._thread = threading.Thread(target=self._read, daemon=True)
        self._thread.start()

    def _read(self):
        while not self._stop:
            r, _, _ = select.select([self.master], [], [], 0.1)
            if not r:
                continue
            try:
                data = os.read(self.master, 4096)
            except OSError:
                return
            now = time.monotonic()
            with self._lock:
                if not self._buf:
                    self._start = now
                self._buf += data
                while len(self._buf) >= PAGE:
                    at = self._buf.find(b"\x14\x18")
                    if at != 0:
                        cut = len(self._buf) if at < 0 else at
                        self.stray += self._buf[:cut]
                        self._buf = self._buf[cut:]
                        continue
                    self.pages.append((self._start, self._buf[:PAGE]))
                    self._buf = self._buf[PAGE:]
                    self._start = now

    def wait_pages(self, n, timeout):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            with self._lock:
                if len(self.pages) >= n:
                    return list(self.pages)
            time.sleep(0.05)
        with self._lock:
            return list(self.pages)

    def close(self):
        self._stop = True
        self._thread.join()
        os.close(self.master)
        os.close(self.slave)


class Lcd(Daemon):
    """VantrelLCD on its own display, ready once its banner is logged."""

    def __init__(self, args, display=None, **kw):
        self.display = display or Display()
        serial = [] if any(a.startswith("--serial=") for a in args) else ["--serial=%s" % self.display.path]
        super().__init__(PROGRAM, serial + list(args), ready_line="VantrelLCD-v1.2-1001-g93a5c2c", **kw)

    def close(self):
        try:
            super().close()
        finally:
            self.display.close()


def expected_ip():
    """The address the program must show: the first interface, in the
    system's order, with an IPv4 address that is not "lo"."""
    out = subprocess.run(["ip", "-o", "-4", "addr", "show"], capture_output=True, text=True, check=True).stdout
    for line in out.splitlines():
        parts = line.split()
        if parts[1] != "lo":
            return parts[3].split("/")[0]
    return ""
