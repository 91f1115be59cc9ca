"""Helpers of the supervisor's black-box tests: a supervisor over an options
file in a temporary directory, the test child copied under program names,
and polling."""
import json
import os
import shutil
import tempfile

from vantrel_test import Service, binary, free_port, wait_for  # noqa: F401 (the tests take it from here)

WATCHDOG = binary("src/watchdog/VantrelWatchdog")
WATCHDOG_POWER_STUB = binary("tests/watchdog/VantrelWatchdogPowerStub")
CHILD = binary("tests/watchdog/wd_child")


def read_json(path):
    try:
        with open(path) as f:
            return json.load(f)
    except (OSError, ValueError):
        return None


def pattern(n):
    return bytes(i % 251 for i in range(n))


class Supervisor:
    """The supervisor over "<tmp>/conf", which holds --port and
    --log-file-name (a file without them would reset both)."""

    def __init__(self, body="", program=WATCHDOG, env=None, sessions=False):
        self.tmp = tempfile.TemporaryDirectory(prefix="vantrel-wd-")
        self.t = self.tmp.name
        self.bin = os.path.join(self.t, "bin")
        os.makedirs(self.bin)
        self.conf = os.path.join(self.t, "conf")
        self.log = os.path.join(self.t, "wd.log")
        if sessions:
            os.makedirs(self.log + ".sessions")
        self.port = free_port()
        self.body = body
        self.env = dict(os.environ, TMPDIR=self.t)
        self.env.update(env or {})
        self.program = program
        self.svc = None

    def path(self, *names):
        return os.path.join(self.t, *names)

    def copy_child(self, name):
        """The test child under a program name in <tmp>/bin."""
        shutil.copy(CHILD, os.path.join(self.bin, name))
        return self.bin

    def write_conf(self):
        with open(self.conf, "w") as f:
            f.write("--port=%d\n--log-file-name=%s\n%s" % (self.port, self.log, self.body))

    def start(self):
        self.write_conf()
        self.svc = Service(self.program, [self.conf], port_option=False, log_option=False,
                           env=self.env, tmpdir=self.t)
        self.svc.start(port=self.port)
        self.rpc = self.svc.rpc()
        self.wd = self.rpc.VantrelWatchdog
        return self

    def log_text(self):
        try:
            with open(self.log, "rb") as f:
                return f.read().decode("utf-8", "replace")
        except OSError:
            return ""

    def status(self):
        return self.wd.GetStatus()["list"]

    def app(self, alias):
        for a in self.status():
            if a["alias"] == alias:
                return a
        return None

    def running_pid(self, alias, other_than=0, timeout=30.0):
        def pid():
            a = self.app(alias)
            return a and a["pid"] and a["pid"] != other_than and a["pid"]
        return wait_for(pid, timeout)

    def start_dirs(self):
        return [n for n in os.listdir(self.t) if n.startswith("watchdog-%d-" % self.svc.proc.pid)]

    def stop(self, timeout=40.0):
        return self.svc.stop(timeout=timeout)

    def close(self):
        if self.svc:
            try:
                if self.svc.proc and self.svc.proc.poll() is None:
                    self.svc.stop(timeout=40.0)
            finally:
                self.svc.kill()
        self.tmp.cleanup()
