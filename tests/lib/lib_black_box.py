"""What the VantrelLib black-box tests share: the program, the probe tools,
ffmpeg for making clips and a polling wait."""
import subprocess
import time

import vantrel_test
from vantrel_test import binary

FFMPEG = "/usr/bin/ffmpeg"
FFPROBE = "/usr/bin/ffprobe"
PROGRAM = binary("src/lib/VantrelLib")


def ffmpeg(*args):
    subprocess.run([FFMPEG, "-v", "error", "-y"] + list(args), check=True, timeout=120)


def wait_for(pred, timeout=60.0):
    return vantrel_test.wait_for(pred, timeout, 0.05)
