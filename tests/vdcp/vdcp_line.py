"""A VDCP line for the black-box tests: a pseudo-terminal pair, the gateway
on the slave side and the test on the master side, speaking hex bytes."""
import os
import select
import time
import tty


def hexbytes(text):
    """'02 02 10 00 F0' -> bytes; a last '??' is the checksum, filled in."""
    parts = text.split()
    out = bytearray(0 if p == "??" else int(p, 16) for p in parts)
    if parts and parts[-1] == "??":
        out[-1] = (-sum(out[2:-1])) & 0xFF
    return bytes(out)


def hexstr(data):
    return " ".join("%02X" % b for b in data)


class Line:
    """Both ends stay open for the whole test; the slave is raw."""

    def __init__(self):
        self.master, self.slave = os.openpty()
        tty.setraw(self.slave)
        self.path = os.ttyname(self.slave)

    def close(self):
        """Closes both ends once: a second close never reaches descriptor
        numbers that were given out again since."""
        for fd in (self.master, self.slave):
            try:
                os.close(fd)
            except OSError:
                pass
        self.master = self.slave = -1

    def write(self, data):
        if isinstance(data, str):
            data = hexbytes(data)
        os.write(self.master, data)

    def read(self, n, timeout=5.0):
        """Up to n bytes, as many as come before the time is out."""
        out = b""
        deadline = time.monotonic() + timeout
        while len(out) < n:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self.master], [], [], left)[0]:
                break
            out += os.read(self.master, n - len(out))
        return out

    def silent(self, timeout=0.5):
        """True when nothing is readable for timeout seconds."""
        return not select.select([self.master], [], [], timeout)[0]

    def drain(self):
        while not self.silent(0.05):
            os.read(self.master, 4096)

    def ask(self, request, timeout=5.0):
        """Writes the request, reads the reply: exactly what came, as hex, with
        nothing following within 0.1 s."""
        self.write(request)
        return self.expect_reply(timeout)

    def expect_reply(self, timeout=5.0):
        first = self.read(1, timeout)
        if not first:
            return ""
        if first[0] != 0x02:
            rest = b""
        else:
            head = self.read(1, timeout)
            rest = head + self.read(head[0] + 1, timeout) if head else b""
        data = first + rest
        extra = b"" if self.silent(0.1) else os.read(self.master, 4096)
        return hexstr(data + extra)
