"""A recording stand-in XML-RPC server on 127.0.0.1, for the black-box tests
that need a peer to answer on demand: it records every call (method name,
parameters, raw request body, request path) and answers from scripted
replies, ints beyond 32 bits going back as <i8>. Calls can be slowed down
or held until the test lets them go.

    with RecordingStub() as stub:
        stub.script("VantrelIO.GetStatus", {"result": 0, "status": 1})
        stub.script("VantrelIO.Play", [{"result": 0}, Fault(-1, "x")])  # in turn, the last kept
        stub.script("VantrelIO.Stop", lambda params: {"result": -2})
        gate = stub.hold("VantrelIO.Pause")   # Pause waits until gate.set()
        ... start the program with stub.endpoint ...
        stub.wait_calls(lambda calls: len(calls) > 3)

Subclasses answer the calls that have no script in answer()."""
import socketserver
import threading
import time
import xmlrpc.client
from xmlrpc.server import SimpleXMLRPCRequestHandler, SimpleXMLRPCServer

from vantrel_test import I8


class _Handler(SimpleXMLRPCRequestHandler):
    rpc_paths = ()  # any path: a caller's URL is used whole

    def decode_request_content(self, data):
        body = super().decode_request_content(data)
        if body is not None:
            with self.server.stub.lock:
                self.server.stub._raw.append(body.decode("utf-8", "replace"))
                self.server.stub.paths.append(self.path)
        return body

    def log_message(self, *args):
        pass


class _Server(socketserver.ThreadingMixIn, SimpleXMLRPCServer):
    daemon_threads = True
    request_queue_size = 128
    allow_reuse_address = True


def wire(value):
    """Values as they go back: ints beyond 32 bits as <i8>."""
    if isinstance(value, bool):
        return value
    if isinstance(value, int) and not isinstance(value, I8) and not -2**31 <= value < 2**31:
        return I8(value)
    if isinstance(value, dict):
        return {k: wire(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [wire(v) for v in value]
    return value


class RecordingStub:
    """calls: (method, params) in arrival order; times: time.monotonic() of
    each; sleep: seconds to wait before answering, by full method name,
    by the name after the namespace, or "*" for every method."""

    def __init__(self):
        self.calls = []
        self.times = []
        self._raw = []
        self.paths = []
        self.sleep = {}
        self._scripts = {}
        self._gates = {}
        self.lock = threading.Lock()
        self.server = _Server(("127.0.0.1", 0), requestHandler=_Handler, logRequests=False, allow_none=False)
        self.server.stub = self
        self.server.register_instance(self)
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, kwargs={"poll_interval": 0.05}, daemon=True)
        self._started = False

    # ---- life ----------------------------------------------------------

    def start(self):
        if not self._started:
            self.thread.start()
            self._started = True
        return self

    def stop(self):
        for gate in list(self._gates.values()):
            gate.set()  # held calls end with the server
        if self._started:
            self.server.shutdown()
            self._started = False
        self.server.server_close()
        self.thread.join(5)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    @property
    def endpoint(self):
        return "127.0.0.1:%d" % self.port

    # ---- scripting -----------------------------------------------------

    def script(self, method, reply):
        """The reply of method: a value, an xmlrpc.client.Fault to raise, a
        callable(params) giving either, or a list of those answered in turn
        (the last one kept). None removes the script."""
        with self.lock:
            if reply is None:
                self._scripts.pop(method, None)
            else:
                self._scripts[method] = list(reply) if isinstance(reply, list) else [reply]

    def hold(self, method):
        """Calls of method wait until the returned event is set."""
        with self.lock:
            gate = self._gates.setdefault(method, threading.Event())
            gate.clear()
            return gate

    def release(self, method):
        with self.lock:
            gate = self._gates.pop(method, None)
        if gate:
            gate.set()

    def answer(self, method, params):
        """The reply of a call without a script; subclasses answer here."""
        return {"result": 0}

    # ---- reading -------------------------------------------------------

    def names(self):
        with self.lock:
            return [c[0] for c in self.calls]

    def calls_of(self, method):
        with self.lock:
            return [c[1] for c in self.calls if c[0] == method]

    def raw(self):
        with self.lock:
            return list(self._raw)

    def snapshot(self):
        """(calls, times) copied together."""
        with self.lock:
            return list(self.calls), list(self.times)

    def clear(self):
        with self.lock:
            self.calls.clear()
            self.times.clear()
            self._raw.clear()
            self.paths.clear()

    def wait_calls(self, pred, timeout=10.0, step=0.01):
        """Polls pred(calls) until it holds or the time is out; its last value."""
        deadline = time.monotonic() + timeout
        while True:
            with self.lock:
                calls = list(self.calls)
            value = pred(calls)
            if value or time.monotonic() >= deadline:
                return value
            time.sleep(step)

    # ---- serving -------------------------------------------------------

    def _delay(self, method):
        short = method.split(".", 1)[-1]
        for key in (method, short, "*"):
            if key in self.sleep:
                return self.sleep[key]
        return 0

    def _dispatch(self, method, params):
        with self.lock:
            self.calls.append((method, list(params)))
            self.times.append(time.monotonic())
            gate = self._gates.get(method)
            script = self._scripts.get(method)
            reply = None
            if script:
                reply = script[0] if len(script) == 1 else script.pop(0)
        if gate:
            gate.wait()
        delay = self._delay(method)
        if delay:
            time.sleep(delay)
        if script is None:
            reply = self.answer(method, list(params))
        elif callable(reply):
            reply = reply(list(params))
        if isinstance(reply, xmlrpc.client.Fault):
            raise reply
        return wire(reply)
