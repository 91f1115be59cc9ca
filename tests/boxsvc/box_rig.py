"""What the black-box tests of VantrelBox1 share: the programs, event lines
and playlist files, and boxes started on free loopback ports."""
import os
import xmlrpc.client

from vantrel_test import I8, Service, binary, wait_for

BOX = binary("src/box/VantrelBox1")
IO = binary("src/io/VantrelIO")
LIB = binary("src/lib/VantrelLib")
TESTDECK = binary("tests/io/libtestdeck.so")

STATE_KEYS = ["f_running", "amend", "count", "time", "er", "curr_remain", "ply_remain", "lib_queued_count",
              "lib_absent_count", "lib_present_count", "ply_stat_flag_range", "ply_stat_flag_subclip"]


def line(title, dur="00:00:02:00", mode=" ", start="00:00:00:00", media="clip", kind="V", fields=15, marks=("", "")):
    """An event line: start_time, start mode, mark in, mark out, duration,
    type, media id, title, then assets, date, second id, pairs, audio map,
    audio amp and aspect (empty); fields < 15 cuts it short."""
    parts = [start, mode, marks[0], marks[1], dur, kind, media, title, "", "", "", "", "", "", ""]
    return "\t".join(parts[:fields])


def write_ply(path, lines):
    with open(path, "w") as f:
        for text in lines:
            f.write(text + "\n")


def ids(values):
    """An (iA) array: one-element arrays of <i8>."""
    return [[I8(v)] for v in values]


def titles(box, bus=0):
    """The titles of the bus's events, in order."""
    out = []
    i = 0
    while True:
        r = box.GetEvent(bus, i)
        if r["result"] != 0:
            return out
        out.append(r["event"].split("\t")[7])
        i += 1


class Box(Service):
    """A VantrelBox1 on a free port; rpc() gives its VantrelBox namespace."""

    def __init__(self, args=(), **kw):
        kw.setdefault("ready_timeout", 30)
        super().__init__(BOX, list(args), **kw)

    def box(self, timeout=60.0):
        return self.rpc(timeout).VantrelBox

    def url(self):
        return "127.0.0.1:%d" % self.port


def start_box(test, args, **kw):
    """Starts a box for a test case and stops it at its end."""
    svc = Box(args, **kw)
    test.addCleanup(svc.close)
    test.addCleanup(lambda: svc.proc and svc.proc.poll() is None and svc.stop(timeout=30))
    svc.start()
    return svc


def fault_of(call):
    try:
        call()
    except xmlrpc.client.Fault as f:
        return f
    return None


def count_of(box, bus=0):
    return box.GetState(bus)["state"]["count"]


def wait_count(box, n, bus=0, timeout=20.0):
    return wait_for(lambda: count_of(box, bus) == n, timeout, step=0.05)
