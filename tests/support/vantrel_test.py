"""Black-box test support: an independent XML-RPC client with <i8>, and the
harness that starts a built service on a free loopback port and stops it."""
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import xmlrpc.client

BUILD_DIR = os.environ.get("VANTREL_BUILD_DIR", os.path.join(os.path.dirname(__file__), "..", "..", "build"))


class I8(int):
    """An int that travels as <i8> (xmlrpc.client sends every int as <int>)."""


def _dump_i8(marshaller, value, write):
    write("<value><i8>%d</i8></value>\n" % int(value))


xmlrpc.client.Marshaller.dispatch[I8] = _dump_i8


class _TimeoutTransport(xmlrpc.client.Transport):
    def __init__(self, timeout):
        super().__init__()
        self._timeout = timeout

    def make_connection(self, host):
        conn = super().make_connection(host)
        conn.timeout = self._timeout
        return conn


def proxy(port, timeout=30.0, host="127.0.0.1"):
    """A ServerProxy on http://host:port/RPC2 with a socket time-out."""
    return xmlrpc.client.ServerProxy("http://%s:%d/RPC2" % (host, port),
                                     transport=_TimeoutTransport(timeout), allow_none=False)


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(pred, timeout=10.0, step=0.02):
    """Polls pred until it gives a true value or the time is out; its last value."""
    deadline = time.monotonic() + timeout
    while True:
        value = pred()
        if value or time.monotonic() >= deadline:
            return value
        time.sleep(step)


def binary(relpath):
    """Path of a built program, relative to the build directory."""
    return os.path.join(BUILD_DIR, relpath)


class ServiceError(Exception):
    pass


class Service:
    """Runs one service program on a free port.

    args are extra command-line arguments; --port=P and --log-file-name=<tmp>
    are added unless port_option / log_option are False. start() polls until
    any XML-RPC answer (a fault counts) and retries when the port was taken
    in between; with ready_line it polls instead until the log holds that
    text (programs without a server). preexec_fn runs in the child before
    the program (limits, signal dispositions). stop() sends SIGTERM and fails if
    SIGKILL is needed."""

    def __init__(self, program, args=(), port_option=True, log_option=True, env=None, cwd=None,
                 ready_timeout=10.0, tmpdir=None, ready_line=None, preexec_fn=None):
        self.program = program
        self.preexec_fn = preexec_fn
        self.ready_line = ready_line
        self.args = list(args)
        self.port_option = port_option
        self.log_option = log_option
        self.env = env
        self.cwd = cwd
        self.ready_timeout = ready_timeout
        self._tmp = None if tmpdir else tempfile.TemporaryDirectory(prefix="vantrel-svc-")
        self.tmpdir = tmpdir or self._tmp.name
        self.log_path = os.path.join(self.tmpdir, "service.log")
        self.stderr_path = os.path.join(self.tmpdir, "service.stderr")
        self.proc = None
        self.port = None
        self.returncode = None

    def command(self, port):
        cmd = [self.program]
        if self.port_option:
            cmd.append("--port=%d" % port)
        if self.log_option:
            cmd.append("--log-file-name=%s" % self.log_path)
        return cmd + self.args

    def start(self, port=None):
        for _ in range(5):
            self.port = port or free_port()
            with open(self.stderr_path, "wb") as err:
                self.proc = subprocess.Popen(self.command(self.port), stdin=subprocess.DEVNULL,
                                             stdout=subprocess.DEVNULL, stderr=err,
                                             env=self.env, cwd=self.cwd, preexec_fn=self.preexec_fn)
            if self._wait_ready():
                return self
            if port is not None or self.ready_line is not None:
                break  # a fixed port is not retried
        raise ServiceError("service did not come up: %s\n%s\n%s" % (self.command(self.port), self.stderr_text(),
                                                                   self.log_text()[-3000:]))

    def _wait_ready(self):
        deadline = time.monotonic() + self.ready_timeout
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                self.returncode = self.proc.returncode
                return False
            if self.ready_line is not None:
                if self.ready_line in self.log_text():
                    return True
                time.sleep(0.02)
                continue
            try:
                with proxy(self.port, timeout=2.0) as p:
                    p.system.listMethods()
                return True
            except xmlrpc.client.Fault:
                return True
            except (OSError, xmlrpc.client.ProtocolError):
                time.sleep(0.05)
        self.kill()
        return False

    def wait_log(self, text, timeout=10.0):
        """True once the log holds text (polled until the time is out)."""
        return bool(wait_for(lambda: text in self.log_text(), timeout))

    def rpc(self, timeout=30.0):
        return proxy(self.port, timeout=timeout)

    def send_signal(self, sig):
        self.proc.send_signal(sig)

    def stop(self, sig=signal.SIGTERM, timeout=10.0):
        """Stops the service; returns its exit status. Raises if it had to be killed."""
        if self.proc is None:
            return self.returncode
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
            try:
                self.proc.wait(timeout)
            except subprocess.TimeoutExpired:
                self.kill()
                raise ServiceError("service needed SIGKILL after %.0f s" % timeout)
        self.returncode = self.proc.returncode
        return self.returncode

    def kill(self):
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()

    def stderr_text(self):
        try:
            with open(self.stderr_path, "rb") as f:
                return f.read().decode("utf-8", "replace")
        except OSError:
            return ""

    def log_text(self):
        try:
            with open(self.log_path, "rb") as f:
                return f.read().decode("utf-8", "replace")
        except OSError:
            return ""

    def close(self):
        self.kill()
        if self._tmp:
            self._tmp.cleanup()
            self._tmp = None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        try:
            if self.proc and self.proc.poll() is None:
                self.stop()
        finally:
            self.close()


class Daemon(Service):
    """A program without a server: no --port, started once its log holds
    ready_line (such as its "entering" line)."""

    def __init__(self, program, args=(), ready_line="", **kw):
        kw.setdefault("port_option", False)
        super().__init__(program, args, ready_line=ready_line, **kw)


def stop_services(services, keep_dir=None):
    """Stops the services newest first (each given up to 60 s for its
    orderly stop); removes keep_dir's work directory unless it is kept
    ((path, keep) pair)."""
    for s in reversed(services):
        if s.proc and s.proc.poll() is None:
            s.stop(timeout=60)
        s.close()
    if keep_dir:
        path, keep = keep_dir
        if keep:
            print("work directory kept: %s" % path)
        else:
            shutil.rmtree(path, ignore_errors=True)


def run(cmd, timeout=30.0, **kw):
    """Runs a program to its end; returns (exit status, stdout, stderr) as text."""
    p = subprocess.run(cmd, stdin=subprocess.DEVNULL, capture_output=True, timeout=timeout, **kw)
    return p.returncode, p.stdout.decode("utf-8", "replace"), p.stderr.decode("utf-8", "replace")
