"""Two VantrelBox1 peers: every append on the master box reaches its slave
as an "append_<seconds>" playlist appended there; LoadPlaylist of
"peer_master" copies the master's current playlist, frees the master's
slot, and falls back on the older copy when the master is down or when
the copy comes out short (a stub master that fails in the middle)."""
import glob
import os
import tempfile
import threading
import unittest
import xmlrpc.client
from xmlrpc.server import SimpleXMLRPCServer

from box_rig import STATE_KEYS, Box, count_of, line, titles, wait_count, write_ply
from vantrel_test import I8, free_port, wait_for


class StubMaster:
    """A master box that counts 5 events in its SnapshotCurr state but
    faults on SnapshotGetEvent of index 2."""

    def __init__(self):
        self.server = SimpleXMLRPCServer(("127.0.0.1", 0), logRequests=False, allow_none=True)
        self.port = self.server.server_address[1]
        self.calls = []

        def state(count):
            values = {"f_running": 0, "amend": I8(1), "count": I8(count), "time": "00:00:00:00",
                      "er": [I8(0)] * 5, "curr_remain": "", "ply_remain": "", "lib_queued_count": 0,
                      "lib_absent_count": 0, "lib_present_count": 0, "ply_stat_flag_range": 0,
                      "ply_stat_flag_subclip": 0}
            return {k: values[k] for k in STATE_KEYS}

        def dispatch(method, params):
            self.calls.append(method)
            if method == "VantrelBox.SnapshotCurr":
                return {"result": 4, "state": state(5)}
            if method == "VantrelBox.SnapshotGetEvent":
                if params[2] == 2:
                    raise xmlrpc.client.Fault(-1, "event 2 cannot be read")
                return {"result": 0, "event": line("stub event %d" % params[2]), "state": state(5)}
            return {"result": 0, "state": state(5)}

        self.server._dispatch = dispatch
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


class Peers(unittest.TestCase):
    def setUp(self):
        self._tmp = tempfile.TemporaryDirectory(prefix="vantrel-boxpeers-")
        self.addCleanup(self._tmp.cleanup)
        self.tmp = self._tmp.name
        for d in ("a", "b", "sa", "sb"):
            os.makedirs(os.path.join(self.tmp, d))

    def boxes(self, master_endpoint=None):
        """A (master, with B as its slave) and B (slave, with A as its master)."""
        pa, pb = free_port(), free_port()
        self.a = Box(["--add-bus", "--path=%s/a" % self.tmp, "--current=current.ply",
                      "--peer-slave-box=127.0.0.1:%d" % pb, "--peer-slave-bus=0"], tmpdir=os.path.join(self.tmp, "sa"))
        self.b = Box(["--add-bus", "--path=%s/b" % self.tmp, "--current=current.ply",
                      "--peer-master-box=%s" % (master_endpoint or "127.0.0.1:%d" % pa), "--peer-master-bus=0"],
                     tmpdir=os.path.join(self.tmp, "sb"))
        for svc, port in ((self.a, pa), (self.b, pb)):
            self.addCleanup(svc.close)
            self.addCleanup(lambda s=svc: s.proc and s.proc.poll() is None and s.stop(timeout=30))
            svc.start(port)
        return self.a.box(), self.b.box()

    def test_append_reaches_the_slave(self):
        write_ply(os.path.join(self.tmp, "a", "current.ply"), [line("master event %d" % i) for i in range(2)])
        write_ply(os.path.join(self.tmp, "b", "current.ply"), [line("slave event %d" % i) for i in range(2)])
        write_ply(os.path.join(self.tmp, "a", "news.ply"), [line("news event %d" % i) for i in range(3)])
        a, b = self.boxes()
        self.assertEqual(2, a.AppendPlaylist(0, "news")["result"])
        self.assertTrue(wait_count(b, 5))
        self.assertEqual(["slave event 0", "slave event 1", "news event 0", "news event 1", "news event 2"],
                         titles(b))
        files = glob.glob(os.path.join(self.tmp, "b", "append_*.ply"))
        self.assertEqual(1, len(files), files)
        self.assertRegex(os.path.basename(files[0]), r"^append_\d{10}\.ply$")
        self.assertTrue(self.a.wait_log("bus_ply_append: will try to append that playlist to slave"))
        # The master's own bus and the slave's slots are as they were.
        self.assertEqual(5, count_of(a))
        self.assertEqual(0, b.SnapshotNew(0)["result"])

    def test_download_from_the_master(self):
        write_ply(os.path.join(self.tmp, "a", "current.ply"), [line("master event %d" % i) for i in range(3)])
        a, b = self.boxes()
        r = b.LoadPlaylist(0, "peer_master")
        self.assertEqual((3, 3), (r["result"], r["state"]["count"]))
        self.assertEqual(["master event 0", "master event 1", "master event 2"], titles(b))
        copy = os.path.join(self.tmp, "b", "peer_master.ply")
        with open(copy) as f:
            self.assertEqual(3, len(f.read().splitlines()))
        self.assertEqual(0, a.SnapshotNew(0)["result"])  # its slot was freed
        self.assertEqual([["peer_master"]], b.ListPlaylists(0)["list"])
        self.assertTrue(self.b.wait_log("ctl_method_LoadPlaylist: got 3 remote events"))

        # The master is down: the older copy is loaded.
        b.ClosePlaylist(0)
        self.a.stop()
        self.assertEqual(3, b.LoadPlaylist(0, "peer_master")["result"])
        self.assertTrue(self.b.wait_log("vantrelbox_snapshot_curr(http://127.0.0.1:%d/RPC2, 0) failed" % self.a.port))

    def test_short_copy_keeps_the_older_file(self):
        stub = StubMaster()
        self.addCleanup(stub.close)
        older = [line("older copy event %d" % i) for i in range(4)]
        write_ply(os.path.join(self.tmp, "b", "peer_master.ply"), older)
        with open(os.path.join(self.tmp, "b", "peer_master.ply"), "rb") as f:
            before = f.read()
        _, b = self.boxes("127.0.0.1:%d" % stub.port)
        r = b.LoadPlaylist(0, "peer_master")
        self.assertEqual(4, r["result"])
        self.assertEqual(["older copy event %d" % i for i in range(4)], titles(b))
        with open(os.path.join(self.tmp, "b", "peer_master.ply"), "rb") as f:
            self.assertEqual(before, f.read())
        self.assertTrue(self.b.wait_log("ctl_method_LoadPlaylist: got 2 remote events"))
        self.assertTrue(self.b.wait_log("counted 5 events but 2 were read"))
        self.assertTrue(wait_for(lambda: "VantrelBox.SnapshotDestroy" in stub.calls, 10))


if __name__ == "__main__":
    unittest.main()
