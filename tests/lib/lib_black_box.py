"""What the VantrelLib black-box tests share: the program, the probe tools,
ffmpeg for making clips and a polling wait."""
import subprocess
import time

from vantrel_test import binary

FFMPEG = "/usr/bin/ffmpeg"
FFPROBE = "/usr/bin/ffprobe"
PROGRAM = binary("src/lib/VantrelLib")


def ffmpeg(*args):
    subprocess.run([FFMPEG, "-v", "error", "-y"] + list(args), check=True, timeout=120)


def wait_for(pred, timeout=60.0):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if pred():
            return True
        time.sleep(0.05)
    return pred()
