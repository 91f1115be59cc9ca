"""The VantrelFileTransfer.* methods and the library relay, called through
Python's own XML-RPC client against the running service, with the built
library, a real FTP server (pyftpdlib) and the service's SQLite file."""
import os
import sqlite3
import tempfile
import threading
import time
import unittest
import urllib.request
import xmlrpc.client

from recording_stub import RecordingStub
from vantrel_test import I8, Service, proxy, wait_for
from test_transfer_pool import PASSWORD, TRANSFER, Rig, content, sha

MASK = "********"


def raw_call(port, method, *params):
    """The reply's XML text, to check the wire types themselves."""
    body = xmlrpc.client.dumps(params, method).encode()
    req = urllib.request.Request("http://127.0.0.1:%d/RPC2" % port, body, {"Content-Type": "text/xml"})
    with urllib.request.urlopen(req, timeout=30) as r:
        return r.read().decode()


class Methods(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.rig = Rig()
        cls.addClassCleanup(cls.rig.close)
        r = cls.rig
        r.add_target("ftp1", "ftp", r.ftp.port)
        r.add_target("smb1", "SMB", "", path="/media/in", login="TESTDOM\\user", passw="PW")
        # A name that is no UTF-8 on the FTP server.
        open(os.path.join(os.fsencode(r.tmp), b"ftp", b"media", b"bad\xffname"), "wb").close()
        cls.svc = r.service("--debug")
        cls.addClassCleanup(cls.svc.close)
        cls.addClassCleanup(cls.svc.stop, timeout=30)

    def call(self):
        return proxy(self.svc.port)

    def finished(self, p, rid, timeout=60):
        item = wait_for(lambda: (lambda g: g["item"] if g["item"]["state"] in (2, 3, 4) else None)(
            p.VantrelFileTransfer.RequestGet(rid)), timeout)
        self.assertTrue(item, "request %d not finished" % rid)
        return item

    def test_request_add_get_list_and_state(self):
        with self.call() as p:
            before = p.VantrelFileTransfer.GetState()
            t0 = time.monotonic()
            rid = p.VantrelFileTransfer.RequestAdd("nosuch", 1, 0, "/in/x", "x")["result"]
            self.assertGreaterEqual(rid, 1)
            after = p.VantrelFileTransfer.GetState()
            self.assertEqual(0, after["result"])
            self.assertEqual(before["count"] + 1, after["count"])
            self.assertGreater(after["amend"], before["amend"])
            item = self.finished(p, rid, 3)
            self.assertLess(time.monotonic() - t0, 3.5)
            self.assertEqual((3, "target [nosuch] not registred"), (item["state"], item["error"]))
            self.assertEqual(["id", "target", "f_delete", "f_import", "object_local", "object_remote", "progress",
                              "state", "error", "updated", "created"], list(item))
            self.assertEqual((rid, "nosuch", 1, 0, "/in/x", "x"),
                             (item["id"], item["target"], item["f_import"], item["f_delete"], item["object_local"],
                              item["object_remote"]))
            xml = raw_call(self.svc.port, "VantrelFileTransfer.RequestGet", rid)
            self.assertRegex(xml, r"<name>updated</name>\s*<value>\s*<i8>\d+</i8>")
            self.assertRegex(xml, r"<name>created</name>\s*<value>\s*<i8>\d+</i8>")

            self.assertEqual({"result": -2}, p.VantrelFileTransfer.RequestGet(987654))
            self.assertEqual({"result": 0, "list": []}, p.VantrelFileTransfer.RequestsList(5, 0, 100))
            rid2 = p.VantrelFileTransfer.RequestAdd("nosuch", 0, 0, "/out/y", "y")["result"]
            rows = p.VantrelFileTransfer.RequestsList(-1, 0, 100)
            self.assertEqual(0, rows["result"])
            ids = [x["id"] for x in rows["list"]]
            self.assertEqual(after["count"] + 1, len(ids))
            self.assertEqual(rid2, ids[0])
            created = [x["created"] for x in rows["list"]]
            self.assertEqual(sorted(created, reverse=True), created)
            self.assertEqual({"result": -22}, p.VantrelFileTransfer.RequestsList(-1, 0, -5))
            self.assertEqual({"result": -22}, p.VantrelFileTransfer.TargetsList(0, -1))
            self.assertEqual(len(ids), len(p.VantrelFileTransfer.RequestsList(-1, 0, 10 ** 9)["list"]))
            self.assertEqual(1, len(p.VantrelFileTransfer.RequestsList(-1, 1, 1)["list"]))
            self.assertEqual(ids[1], p.VantrelFileTransfer.RequestsList(-1, 1, 1)["list"][0]["id"])
            self.assertEqual(0, p.VantrelFileTransfer.GetState()["result"])

            # Parameters that do not decode get the decoding fault; the service goes on.
            with self.assertRaises(xmlrpc.client.Fault):
                p.VantrelFileTransfer.RequestAdd("nosuch", "one")
            with self.assertRaises(xmlrpc.client.Fault):
                p.VantrelFileTransfer.TargetAdd("x")
            self.assertEqual(0, p.VantrelFileTransfer.GetState()["result"])

    def test_targets_masked_update_keeps_password_and_delete(self):
        r = self.rig
        with self.call() as p:
            self.assertEqual({"result": 0}, p.VantrelFileTransfer.TargetAdd(
                "ftp2", "ftp", "second", "127.0.0.1", str(r.ftp.port), "media", "u", PASSWORD))
            self.assertEqual({"result": 0}, p.VantrelFileTransfer.TargetAdd(
                "anon", "http", "open", "127.0.0.1", "1", "", "", ""))
            targets = {t["id"]: t for t in p.VantrelFileTransfer.TargetsList(0, 100)["list"]}
            self.assertEqual(["id", "type", "title", "host", "port", "path", "login", "passw"], list(targets["ftp2"]))
            self.assertEqual(("second", MASK), (targets["ftp2"]["title"], targets["ftp2"]["passw"]))
            self.assertEqual("", targets["anon"]["passw"])
            # The mask handed out keeps the stored password.
            self.assertEqual({"result": 0}, p.VantrelFileTransfer.TargetUpdate(
                "ftp2", "ftp", "renamed", "127.0.0.1", str(r.ftp.port), "media", "u", MASK))
            with r.db() as c:
                self.assertEqual(("renamed", PASSWORD),
                                 c.execute("SELECT title, passw FROM targets WHERE id = 'ftp2'").fetchone())
            rid = p.VantrelFileTransfer.RequestAdd("ftp2", 1, 0, "/in/m.txt", "a.txt")["result"]
            item = self.finished(p, rid)
            self.assertEqual(2, item["state"], item["error"])
            self.assertEqual(b"hello\n", content(os.path.join(r.root, "in", "m.txt")))
            self.assertEqual({"result": 0}, p.VantrelFileTransfer.TargetDel("ftp2"))
            self.assertNotIn("ftp2", [t["id"] for t in p.VantrelFileTransfer.TargetsList(0, 100)["list"]])
            self.assertEqual(-53, p.VantrelFileTransfer.ProbeRemote("ftp2", "a.txt")["result"])
        log = self.svc.log_text()
        self.assertIn("TargetUpdate: db_update_target([ftp2], [ftp], [renamed], [127.0.0.1], [%d], [media], [u], "
                      "[%s], " % (r.ftp.port, MASK), log)
        self.assertNotIn(PASSWORD, log + self.svc.stderr_text())

    def test_delete_cancel_restart_clear_and_cleanup(self):
        r = self.rig
        with self.call() as p:
            self.assertEqual({"result": 0}, p.VantrelFileTransfer.RequestCancel(987654))
            self.assertEqual({"result": 0}, p.VantrelFileTransfer.RequestRestart(987654))
            rid = p.VantrelFileTransfer.RequestAdd("ftp1", 1, 0, "/in/r.txt", "a.txt")["result"]
            first = self.finished(p, rid)
            self.assertEqual(2, first["state"], first["error"])
            os.unlink(os.path.join(r.root, "in", "r.txt"))
            self.assertEqual({"result": 0}, p.VantrelFileTransfer.RequestRestart(rid))
            # Queued again at once with an empty error (unless already taken).
            again = p.VantrelFileTransfer.RequestGet(rid)["item"]
            self.assertIn(again["state"], (0, 1, 2))
            if again["state"] == 0:
                self.assertEqual("", again["error"])
            wait_for(lambda: os.path.exists(os.path.join(r.root, "in", "r.txt")), 60)
            self.assertEqual(2, self.finished(p, rid)["state"])
            self.assertEqual(b"hello\n", content(os.path.join(r.root, "in", "r.txt")))

            # A request no job runs: the cancel is written in its row.
            rid = r.add_request("ftp1", 1, "/in/never.txt", "a.txt", state=3)
            self.assertEqual({"result": 0}, p.VantrelFileTransfer.RequestCancel(rid))
            self.assertEqual((4, ""), (r.row(rid)[0], r.row(rid)[2]))

            self.assertEqual({"result": 0}, p.VantrelFileTransfer.RequestDel(rid))
            self.assertEqual({"result": -2}, p.VantrelFileTransfer.RequestGet(rid))

            old = r.add_request("nosuch", 1, "/in/old", "old", created=int(time.time()) - 4 * 86400, state=3)
            young = r.add_request("nosuch", 1, "/in/young", "young", created=int(time.time()) - 2 * 86400, state=3)
            amend = p.VantrelFileTransfer.GetState()["amend"]
            self.assertEqual({"result": 0}, p.VantrelFileTransfer.RequestsCleanup())
            self.assertGreater(p.VantrelFileTransfer.GetState()["amend"], amend)
            self.assertEqual(-2, p.VantrelFileTransfer.RequestGet(old)["result"])
            self.assertEqual(0, p.VantrelFileTransfer.RequestGet(young)["result"])

    def test_probe_and_list_remote(self):
        with self.call() as p:
            cases = [("ftp1", "a.txt", 0), ("ftp1", "empty.bin", -2), ("ftp1", "none.bin", -2),
                     ("ftp1", "../a.txt", -13), ("ftp1", "sub/./a.txt", -13), ("smb1", "a.bin", -22),
                     ("nosuch", "a.txt", -53)]
            for target, obj, want in cases:
                with self.subTest(target=target, obj=obj):
                    self.assertEqual({"result": want}, p.VantrelFileTransfer.ProbeRemote(target, obj))
            listing = p.VantrelFileTransfer.ListRemote("ftp1", "")
            names = ["a.txt", "big.bin", "empty.bin", "sub/"]
            self.assertEqual(len(names) + 1, listing["result"])
            self.assertEqual(names, sorted(listing["list"]))
            self.assertEqual({"result": -22, "list": []}, p.VantrelFileTransfer.ListRemote("smb1", ""))
            self.assertEqual({"result": -53, "list": []}, p.VantrelFileTransfer.ListRemote("nosuch", ""))
        log = self.svc.log_text()
        self.assertIn("ListRemote: UTF8 validate of [", log)
        self.assertIn("ProbeRemote: target [nosuch] not found", log)

    def test_relay_to_the_library(self):
        with self.call() as p, proxy(self.rig.lib.port) as lib:
            # Free space moves with the other tests' files; the rest is the library's own answer.
            direct_state, relayed_state = lib.VantrelLib.LibState(3), p.VantrelLib.LibState(3)
            self.assertEqual(list(direct_state), list(relayed_state))
            direct_state.pop("free_space")
            relayed_state.pop("free_space")
            self.assertEqual(direct_state, relayed_state)
            with self.assertRaises(xmlrpc.client.Fault) as direct:
                lib.VantrelLib.LibNope()
            with self.assertRaises(xmlrpc.client.Fault) as relayed:
                p.VantrelLib.LibNope()
            self.assertEqual((direct.exception.faultCode, direct.exception.faultString),
                             (relayed.exception.faultCode, relayed.exception.faultString))
            self.assertNotIn("RPC failed", relayed.exception.faultString)
            for name in ("VantrelIO.Play", "VantrelFileTransfer.Nope"):
                with self.assertRaises(xmlrpc.client.Fault) as cm:
                    getattr(p, name)()
                self.assertEqual((1, "ctl_method_default: method %s not bypassed" % name),
                                 (cm.exception.faultCode, cm.exception.faultString))


class Throttled(unittest.TestCase):
    """Fetches slowed by the FTP server, to act on them while they run."""

    def setUp(self):
        self.rig = Rig(ftp_rate=100 * 1024)
        self.addCleanup(self.rig.close)
        self.rig.add_target("ftp1", "ftp", self.rig.ftp.port)

    def state(self, p, rid):
        return p.VantrelFileTransfer.RequestGet(rid)["item"]["state"]

    def test_restart_of_a_running_fetch(self):
        r = self.rig
        svc = r.service()
        self.addCleanup(svc.close)
        with proxy(svc.port) as p:
            rid = p.VantrelFileTransfer.RequestAdd("ftp1", 1, 0, "/in/big.bin", "big.bin")["result"]
            self.assertTrue(wait_for(lambda: self.state(p, rid) == 1, 60, 0.05))
            self.assertEqual({"result": 0}, p.VantrelFileTransfer.RequestRestart(rid))
            self.assertTrue(wait_for(lambda: self.state(p, rid) in (2, 3, 4), 120, 0.2))
            self.assertEqual(2, self.state(p, rid), p.VantrelFileTransfer.RequestGet(rid))
        svc.stop(timeout=30)
        self.assertIn("[%d]: REQUEST_RESTART" % rid, svc.log_text())
        self.assertEqual(sha(os.path.join(r.tmp, "ftp", "media", "big.bin")), sha(os.path.join(r.root, "in", "big.bin")))

    def test_kill_during_a_fetch_keeps_the_old_file_and_the_rows(self):
        r = self.rig
        target = os.path.join(r.root, "in", "k.bin")
        with open(target, "wb") as f:
            f.write(b"OLD")
        svc = r.service()
        self.addCleanup(svc.close)
        with proxy(svc.port) as p:
            earlier = [x["id"] for x in p.VantrelFileTransfer.RequestsList(-1, 0, 100)["list"]]
            rid = p.VantrelFileTransfer.RequestAdd("ftp1", 1, 0, "/in/k.bin", "big.bin")["result"]
            self.assertTrue(wait_for(lambda: self.state(p, rid) == 1, 60, 0.05))
        svc.kill()
        self.assertEqual(b"OLD", content(target))
        self.assertEqual(1, r.row(rid)[0])
        with sqlite3.connect(r.db_path) as c:
            self.assertEqual([("ok",)], c.execute("PRAGMA integrity_check").fetchall())
        svc2 = r.service()
        self.addCleanup(svc2.close)
        with proxy(svc2.port) as p:
            t0 = time.monotonic()
            self.assertTrue(wait_for(lambda: self.state(p, rid) == 1, 3, 0.05))
            self.assertLess(time.monotonic() - t0, 3.5)
            self.assertTrue(wait_for(lambda: self.state(p, rid) in (2, 3, 4), 120, 0.2))
            self.assertEqual(2, self.state(p, rid))
            ids = [x["id"] for x in p.VantrelFileTransfer.RequestsList(-1, 0, 100)["list"]]
            self.assertEqual([rid] + earlier, ids)
        svc2.stop(timeout=30)
        self.assertEqual(sha(os.path.join(r.tmp, "ftp", "media", "big.bin")), sha(target))
        temps = [f for f in os.listdir(os.path.join(r.root, "in")) if f.startswith("k.bin-VantrelFileTransfer-")]
        self.assertLessEqual(len(temps), 1)


if __name__ == "__main__":
    unittest.main()


class RelayOneCallAtATime(unittest.TestCase):
    """Relays and the jobs' library look-ups share the process-wide client,
    which carries one call at a time: a library stand-in counts the calls
    it holds at once while 16 relays and four jobs' look-ups come in."""

    def test_concurrent_relays_reach_the_library_one_by_one(self):
        tmp = tempfile.TemporaryDirectory(prefix="vantrel-xfer-relay-")
        self.addCleanup(tmp.cleanup)
        lock = threading.Lock()
        inflight = [0]
        peak = [0]

        def counted(reply):
            def answer(params):
                with lock:
                    inflight[0] += 1
                    peak[0] = max(peak[0], inflight[0])
                # Held long enough that a second call would arrive meanwhile
                # if the client carried two at once.
                time.sleep(0.02)
                with lock:
                    inflight[0] -= 1
                return reply(params)
            return answer

        stub = RecordingStub().start()
        self.addCleanup(stub.stop)
        stub.script("VantrelLib.LibState", counted(lambda params: {"result": 0, "echo": params[0]}))
        stub.script("VantrelLib.LibBasenameItem", counted(
            lambda params: {"result": -2, "value": "", "object": "", "cache_shm_id": I8(-1)}))
        svc = Service(TRANSFER, ["--db=%s" % os.path.join(tmp.name, "t.db"), "--lib=%s" % stub.endpoint, "--lim=4"],
                      tmpdir=tmp.name, ready_timeout=30).start()
        self.addCleanup(svc.close)
        self.addCleanup(svc.stop, timeout=30)
        with proxy(svc.port) as p:
            self.assertEqual({"result": 0}, p.VantrelFileTransfer.TargetAdd(
                "ftp1", "ftp", "", "127.0.0.1", "1", "media", "u", "pw"))
        answers = {}
        start = threading.Barrier(17)

        def relay(i):
            with proxy(svc.port) as p:
                start.wait(30)
                if i < 16:
                    answers[i] = p.VantrelLib.LibState(i)
                else:  # sends of items the library does not know: each job asks it first
                    answers[i] = [p.VantrelFileTransfer.RequestAdd("ftp1", 0, 0, "/out/x%d" % k, "x")["result"]
                                  for k in range(4)]

        threads = [threading.Thread(target=relay, args=(i,)) for i in range(17)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(60)
        self.assertEqual({i: {"result": 0, "echo": i} for i in range(16)}, {i: answers.get(i) for i in range(16)})
        with proxy(svc.port) as p:
            for rid in answers[16]:
                item = wait_for(lambda: (lambda g: g["item"] if g["item"]["state"] == 3 else None)(
                    p.VantrelFileTransfer.RequestGet(rid)), 30)
                self.assertTrue(item, "request %d not finished" % rid)
                self.assertIn("not found", item["error"])
        self.assertEqual(16, len(stub.calls_of("VantrelLib.LibState")))
        self.assertEqual(4, len(stub.calls_of("VantrelLib.LibBasenameItem")))
        self.assertEqual(1, peak[0])
