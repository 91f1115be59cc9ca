"""VantrelLCD black-box without the services: pages on a pseudo-terminal
with dead endpoints and a stand-in engine, the serial settings, a port
that does not open, the options and the stop."""
import os
import signal
import subprocess
import termios
import threading
import time
import unittest
from xmlrpc.server import SimpleXMLRPCServer

from lcd_support import PROGRAM, Display, Lcd, cell, expected_ip, rows_of
from vantrel_test import free_port, run, wait_for

LONG_NAME = "a" * 26 + ".mxf"  # 30 characters


class StandInEngine:
    """VantrelIO.GetStatus only: a recording that is cued (status -1,
    speed 0.0), every member with its wire type. Counts its calls."""

    def __init__(self, name):
        self.port = free_port()
        self.calls = 0
        self.server = SimpleXMLRPCServer(("127.0.0.1", self.port), logRequests=False)

        def get_status():
            self.calls += 1
            return {"result": 0, "status": -1, "name": "/data/" + name, "cookie": "", "loop": 0, "clip_length": 0,
                    "clip_in": 0, "clip_dur": 0, "clip_pos": 0, "clip_start": 0, "clip_idx": 0, "playlist_gen": 0,
                    "playlist_dur": 0, "playlist_pos": 0, "playlist_count": 0, "playlist_speed": 0.0,
                    "rec_paused": 1, "tc_frames": 0, "tc_src": 0}
        self.server.register_function(get_status, "VantrelIO.GetStatus")
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def in_private_netns():
    return sorted(os.listdir("/sys/class/net")) == ["lo"]


class Pages(unittest.TestCase):
    def lcd(self, args):
        lcd = Lcd(args)
        self.addCleanup(lcd.close)
        lcd.start()
        return lcd

    def test_pages_with_dead_endpoints_and_a_stand_in(self):
        if in_private_netns():
            # Only "lo" here: give the namespace an interface with an address.
            subprocess.run(["ip", "link", "add", "lcd0", "type", "veth", "peer", "name", "lcd1"], check=True)
            subprocess.run(["ip", "addr", "add", "198.51.100.7/24", "dev", "lcd0"], check=True)
            self.addCleanup(subprocess.run, ["ip", "link", "del", "lcd0"])
            ip = "198.51.100.7"
        else:
            ip = expected_ip()
        stand_in = StandInEngine(LONG_NAME)
        self.addCleanup(stand_in.close)
        counting = StandInEngine("ninth")
        self.addCleanup(counting.close)
        dead = ["127.0.0.1:%d" % free_port() for _ in range(8)]
        # All displays run side by side: each page takes 10 s.
        down = self.lcd(["--lib=%s" % dead[0], "--io=127.0.0.1:%d" % stand_in.port, "--io=%s" % dead[1]])
        four = self.lcd(["--lib=%s" % dead[0]] + ["--io=%s" % d for d in dead[:4]])
        nine = self.lcd(["--lib=%s" % dead[0]] + ["--io=%s" % d for d in dead] + ["--io=127.0.0.1:%d" % counting.port])

        pages = down.display.wait_pages(1, 15)
        self.assertTrue(pages)
        first = pages[0][1]
        self.assertEqual(first, b"\x14\x18" + b"".join(
            b"\x11\x00" + bytes([r]) + cell(t).encode() for r, t in enumerate(
                ["IP: " + ip, "VER: v1.2-1001-g93a5c2c", "FREE: OFFLINE Mb", "CLIPS: OFFLINE"])))
        attrs = termios.tcgetattr(down.display.slave)
        iflag, oflag, cflag, lflag, ispeed, ospeed, cc = attrs
        self.assertEqual((iflag, oflag, lflag), (termios.IGNPAR, 0, 0))
        self.assertEqual(cflag & termios.CSIZE, termios.CS8)
        for flag in (termios.CSTOPB, termios.CREAD, termios.CLOCAL):
            self.assertTrue(cflag & flag, flag)
        self.assertFalse(cflag & termios.PARENB)
        self.assertEqual((ispeed, ospeed), (termios.B19200, termios.B19200))
        self.assertEqual((cc[termios.VMIN], cc[termios.VTIME]), (1, 1))

        pages = down.display.wait_pages(2, 20)
        self.assertEqual(len(pages), 2)
        self.assertEqual(rows_of(pages[1][1]), [cell("1:CueR " + LONG_NAME), cell("2:Offline"), cell("3:Not set"),
                                                cell("4:Not set")])
        self.assertEqual(rows_of(pages[1][1])[0], "1:CueR aaaaaaaaaaaaa")
        self.assertGreaterEqual(pages[1][0] - pages[0][0], 9.9)

        pages = four.display.wait_pages(3, 30)
        self.assertEqual(len(pages), 3)
        self.assertEqual(rows_of(pages[1][1]), [cell("%d:Offline" % i) for i in range(1, 5)])
        self.assertEqual(rows_of(pages[2][1]), [cell("%d:Not set" % i) for i in range(5, 9)])
        pages = nine.display.wait_pages(3, 30)
        self.assertEqual(len(pages), 3)
        self.assertEqual(rows_of(pages[2][1]), [cell("%d:Offline" % i) for i in range(5, 9)])
        self.assertEqual(counting.calls, 0)

        # SIGTERM during the wait ends the program within about a second.
        started = time.monotonic()
        self.assertEqual(down.stop(timeout=10), 0)
        self.assertLess(time.monotonic() - started, 3.0)
        self.assertTrue(down.log_text().rstrip().endswith("Bye!"), down.log_text()[-500:])
        self.assertEqual(down.display.stray, b"")

    def test_missing_port_is_logged_each_page(self):
        missing = "/nonexistent/lcd-port"
        lcd = self.lcd(["--serial=%s" % missing, "--lib=127.0.0.1:%d" % free_port(),
                        "--io=127.0.0.1:%d" % free_port()])
        line = "lcd_display: Failed to open [%s], r=2, error=[No such file or directory]" % missing
        self.assertTrue(wait_for(lambda: lcd.log_text().count(line) >= 2, 25), lcd.log_text())
        stamps = [l.split("]")[0] for l in lcd.log_text().splitlines() if line in l]
        t = [time.mktime(time.strptime(s.split("[")[1].split(".")[0], "%Y-%m-%d %H:%M:%S")) for s in stamps[:2]]
        self.assertGreaterEqual(t[1] - t[0], 9)
        self.assertIsNone(lcd.proc.poll())
        self.assertEqual(lcd.stop(), 0)


class Options(unittest.TestCase):
    def test_required_and_bad_options(self):
        d = Display()
        self.addCleanup(d.close)
        serial = "--serial=%s" % d.path
        for args, missing in ((["--lib=a:1", "--io=b:1"], "--serial"), ([serial, "--io=b:1"], "--lib"),
                              ([serial, "--lib=a:1"], "--io"), (["--io=b:1"], "--serial")):
            rc, _, err = run([PROGRAM] + args)
            self.assertEqual(rc, 234, args)
            self.assertIn("ERROR: argument '%s' required" % missing, err)
        rc, _, err = run([PROGRAM, "--nope", serial])
        self.assertEqual(rc, 255)
        self.assertTrue(err.startswith("ERROR: Incorrect argument! [--nope]\nVantrelLCD"), err)
        rc, _, err = run([PROGRAM, "-h"])
        self.assertEqual(rc, 255)
        self.assertTrue(err.startswith("VantrelLCD") and "v1.2-1001-g93a5c2c" in err.splitlines()[0], err)
        for opt in ("--lib", "--io", "--serial", "--log-file-name"):
            self.assertIn(opt, err)


if __name__ == "__main__":
    unittest.main()
