#!/usr/bin/env python3
"""Hand-run benchmark of the front-panel display's cycle (Release build).

  VANTREL_BUILD_DIR=build-bench python3 bench/lcd/lcd_bench.py [--pages 30]

VantrelLCD polls the built VantrelLib and eight engine endpoints on
loopback: six built VantrelIO engines (idle, on the testdeck card when its
module is built, else the null device) and two dead ports. Its pages are read from one
pseudo-terminal; in the same run a shell loop writes a page with `printf`
and then runs coreutils `sleep 10` to a second pseudo-terminal. The mean
interval between pages of both, and their ratio (target: at most 1.01)."""
import argparse
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [os.path.join(HERE, "..", "..", "tests", "support"), os.path.join(HERE, "..", "..", "tests", "lcd")]

from lcd_support import Display, Lcd  # noqa: E402
from vantrel_test import Service, binary, free_port  # noqa: E402

LIB = binary("src/lib/VantrelLib")
IO = binary("src/io/VantrelIO")
TESTDECK = binary("tests/io/libtestdeck.so")

PAGE = "\\024\\030" + "".join("\\021\\000\\%03o%-20s" % (r, "row %d" % r) for r in range(4))


def mean_interval(pages):
    t = [at for at, _ in pages]
    return (t[-1] - t[0]) / (len(t) - 1)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--pages", type=int, default=30)
    a = ap.parse_args()
    services = []
    with tempfile.TemporaryDirectory(prefix="lcd-bench-") as t:
        try:
            for d in ("data", "meta", "tmpls"):
                os.makedirs(os.path.join(t, d))
            lib = Service(LIB, ["--lib-root=%s/data" % t, "--lib-meta=%s/meta" % t, "--lib-ext=mxf",
                                "--ffprobe=/usr/bin/ffprobe", "--ffmpeg=/usr/bin/ffmpeg", "--templates=%s/tmpls" % t,
                                "--bypass-transfer=", "--bypass-transcoder=", "--bypass-io="],
                          tmpdir=t, ready_timeout=30).start()
            services.append(lib)
            io_args = ["--lib=127.0.0.1:%d" % lib.port]
            if os.path.exists(TESTDECK):
                io_args = ["--video-device=testdeck", "--external-register=%s" % TESTDECK] + io_args
            engines = []
            for i in range(6):
                d = os.path.join(t, "io%d" % i)
                os.makedirs(d)
                svc = Service(IO, io_args + ["--settings=%s/settings.txt" % d], env=dict(os.environ, TEMP=d),
                              tmpdir=d, ready_timeout=30).start()
                services.append(svc)
                engines.append("127.0.0.1:%d" % svc.port)
            endpoints = engines[:3] + ["127.0.0.1:%d" % free_port()] + engines[3:] + ["127.0.0.1:%d" % free_port()]
            lcd = Lcd(["--lib=127.0.0.1:%d" % lib.port] + ["--io=%s" % e for e in endpoints], tmpdir=t)
            shell = Display()
            loop = subprocess.Popen(["sh", "-c", "while :; do printf '%s' > %s; sleep 10; done" % (PAGE, shell.path)])
            services.append(lcd)
            lcd.start()
            pages = lcd.display.wait_pages(a.pages, a.pages * 10.0 + 60)
            shell_pages = shell.wait_pages(a.pages, 60)
            loop.kill()
            loop.wait()
            shell.close()
            lcd_mean, shell_mean = mean_interval(pages[:a.pages]), mean_interval(shell_pages[:a.pages])
            print("pages: VantrelLCD %d, shell loop %d" % (len(pages), len(shell_pages)))
            print("mean page interval: VantrelLCD %.4f s, shell loop %.4f s, ratio %.4f (target: at most 1.01)" %
                  (lcd_mean, shell_mean, lcd_mean / shell_mean))
        finally:
            for svc in reversed(services):
                try:
                    svc.stop(timeout=30)
                finally:
                    svc.close()


if __name__ == "__main__":
    main()
