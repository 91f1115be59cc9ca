"""VantrelBox1 over XML-RPC: the state record, refused requests, the relay
fault of names no relay takes, and the event reads GetEvent, GetEvents and
GetEvents2 (the reply budget on a long playlist included)."""
import os
import tempfile
import unittest

from box_rig import STATE_KEYS, count_of, fault_of, ids, line, start_box, write_ply
from vantrel_test import I8


METHODS = ["GetState", "Run", "InsertEvent", "InsertEvent2", "UpdateEvent", "UpdateEvent2", "GetEvent",
           "DeleteEvent", "DeleteEvents", "DeleteEvents2", "ListPlaylists", "LoadPlaylist", "SavePlaylist",
           "ClosePlaylist", "AppendPlaylist", "Take", "TakeN", "Preview", "LibList", "GetEvents", "GetEvents2",
           "SearchEvent", "AbsentList", "ErrorFlagList", "Fallback", "TrimPadEvent", "ResetEventsTC", "SnapshotLoad",
           "SnapshotSave", "SnapshotNew", "SnapshotDestroy", "SnapshotCurr", "SnapshotGetEvent", "SnapshotAddEvent"]


class Control(unittest.TestCase):
    def setUp(self):
        self._tmp = tempfile.TemporaryDirectory(prefix="vantrel-boxctl-")
        self.addCleanup(self._tmp.cleanup)
        self.tmp = self._tmp.name

    def bus_dir(self, name, lines=None):
        d = os.path.join(self.tmp, name)
        os.makedirs(d, exist_ok=True)
        if lines is not None:
            write_ply(os.path.join(d, "current.ply"), lines)
        return d

    def box_with(self, lines):
        d = self.bus_dir("d", lines)
        svc = start_box(self, ["--add-bus", "--path=%s" % d, "--current=current.ply"],
                        tmpdir=self.bus_dir("svc"))
        return svc, svc.box()

    def test_state_of_an_empty_bus_and_refused_buses(self):
        svc, box = self.box_with(None)
        r = box.GetState(0)
        self.assertEqual(["result", "state"], list(r))
        self.assertEqual(0, r["result"])
        st = r["state"]
        self.assertEqual(STATE_KEYS, list(st))
        self.assertEqual((0, 0, [0, 0, 0, 0, 0], "", ""),
                         (st["f_running"], st["count"], st["er"], st["curr_remain"], st["ply_remain"]))
        for bus in (1, -1, 17):
            self.assertEqual({"result": -22}, box.GetState(bus))
            self.assertEqual({"result": -22}, box.GetEvent(bus, 0))
            self.assertEqual({"result": -22}, box.GetEvents2(bus, ids([0])))

        # The search answers with a state also when it refuses the bus.
        r = box.SearchEvent(17, "x", -1, 1)
        self.assertEqual(["result", "state"], list(r))
        self.assertEqual(-22, r["result"])
        self.assertEqual(STATE_KEYS, list(r["state"]))
        for k, v in r["state"].items():
            self.assertIn(v, (0, "", [0, 0, 0, 0, 0]), k)
        # Every method is there, in the order of the table.
        names = [m for m in svc.rpc().system.listMethods() if m.startswith("VantrelBox.")]
        self.assertEqual(sorted("VantrelBox." + m for m in METHODS), sorted(names))

        # A request that does not decode is a fault and a log line; the
        # service runs on.
        f = fault_of(lambda: box.GetState("x"))
        self.assertIsNotNone(f)
        self.assertTrue(svc.wait_log("ctl_method_GetState: xmlrpc_decompose_value('bus idx') failed"))
        self.assertEqual({"result": -14}, box.GetEvents2(0, [0, 1]))  # items must be (I)
        self.assertTrue(svc.wait_log("ctl_method_GetEvents2: xmlrpc_decompose_value failed"))
        self.assertEqual(0, box.GetState(0)["result"])

    def test_names_no_relay_takes(self):
        svc, _ = self.box_with(None)
        rpc = svc.rpc()
        f = fault_of(lambda: rpc.VantrelSched.GetState())
        self.assertEqual((1, "ctl_method_default: method VantrelSched.GetState not bypassed"),
                         (f.faultCode, f.faultString))
        # Without a bus nothing is relayed, not even the library's names.
        bare = start_box(self, [], tmpdir=self.bus_dir("bare"))
        for call in (lambda: bare.rpc().VantrelLib.LibState(), lambda: bare.rpc().VantrelIO.GetStatus()):
            f = fault_of(call)
            self.assertEqual(1, f.faultCode)
            self.assertIn("not bypassed", f.faultString)

    def test_event_reads(self):
        svc, box = self.box_with([line("first event of two", dur="00:00:05:00"),
                                  line("second event of two", dur="00:00:07:00")])
        self.assertEqual(2, count_of(box))
        r = box.GetEvent(0, 1)
        self.assertEqual(["result", "event", "state"], list(r))
        fields = r["event"].split("\t")
        self.assertEqual(15, len(fields))
        self.assertEqual(("second event of two", "00:00:07:00"), (fields[7], fields[4]))
        er = r["state"]["er"]
        self.assertEqual((0, 1), (er[3], er[4]))
        self.assertNotEqual(0, er[1])  # the sys_id
        first = box.GetEvent(0, 0)["state"]["er"]
        self.assertEqual(5000, er[2] - first[2])  # starts follow the durations
        self.assertNotEqual(first[1], er[1])
        self.assertEqual({"result": -22}, box.GetEvent(0, -1))
        self.assertEqual({"result": -34}, box.GetEvent(0, 2))

        # GetEvents: up to the end, result 0; the state of the last read.
        r = box.GetEvents(0, 1, 10)
        self.assertEqual(["result", "events", "state"], list(r))
        self.assertEqual(0, r["result"])
        self.assertEqual([1], [e["index"] for e in r["events"]])
        self.assertEqual(["index", "event", "state"], list(r["events"][0]))
        self.assertEqual(1, r["state"]["er"][4])
        r = box.GetEvents(0, 5, 3)
        self.assertEqual((0, [], [0, 0, 0, 0, 0]), (r["result"], r["events"], r["state"]["er"]))

        # GetEvents2: the last index decides the result.
        self.assertEqual({"result": -34}, box.GetEvents2(0, ids([0, 1, 99])))
        r = box.GetEvents2(0, ids([99, 0, 1]))
        self.assertEqual(0, r["result"])
        self.assertEqual([0, 1], [e["index"] for e in r["events"]])
        self.assertEqual(["first event of two", "second event of two"],
                         [e["event"].split("\t")[7] for e in r["events"]])
        self.assertEqual(1, r["state"]["er"][4])
        self.assertEqual({"result": -22}, box.GetEvents2(0, ids([1, -1])))
        r = box.GetEvents2(0, ids([]))
        self.assertEqual((0, []), (r["result"], r["events"]))

    def test_events2_reply_stays_within_its_budget(self):
        n = 10000
        svc, box = self.box_with([line("short event %05d" % i, dur="00:00:01:00") for i in range(n)])
        self.assertEqual(n, count_of(box))
        # The raw body: its size is what a peer's client must accept.
        import http.client
        import xmlrpc.client
        body = xmlrpc.client.dumps((0, ids(range(n))), "VantrelBox.GetEvents2")
        conn = http.client.HTTPConnection("127.0.0.1", svc.port, timeout=120)
        conn.request("POST", "/RPC2", body, {"Content-Type": "text/xml"})
        raw = conn.getresponse().read()
        conn.close()
        self.assertLess(len(raw), 600 * 1024)
        (r,), _ = xmlrpc.client.loads(raw)
        self.assertEqual(0, r["result"])
        got = [e["index"] for e in r["events"]]
        self.assertGreater(len(got), 100)
        self.assertLess(len(got), n)
        self.assertEqual(list(range(len(got))), got)  # a prefix of the indexes asked
        # The client asks again from the first index left out.
        r = box.GetEvents2(0, ids(range(len(got), n)))
        self.assertEqual(len(got), r["events"][0]["index"])


if __name__ == "__main__":
    unittest.main()
