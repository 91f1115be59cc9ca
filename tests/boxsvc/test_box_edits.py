"""Editing a bus over the wire: insert, the refusal of a line that does not
parse, deletes by sys_id with gaps, named playlists (load, append, save,
close, bad names), and the last change reaching the current playlist at a
stop."""
import os
import signal
import tempfile
import unittest

from box_rig import count_of, ids, line, start_box, titles, write_ply
from vantrel_test import I8, wait_for


class Edits(unittest.TestCase):
    def setUp(self):
        self._tmp = tempfile.TemporaryDirectory(prefix="vantrel-boxedit-")
        self.addCleanup(self._tmp.cleanup)
        self.tmp = self._tmp.name
        self.d = os.path.join(self.tmp, "d")
        os.makedirs(self.d)
        os.makedirs(os.path.join(self.tmp, "svc"))

    def start(self, events=0):
        if events:
            write_ply(os.path.join(self.d, "current.ply"), [line("event number %d" % i) for i in range(events)])
        self.svc = start_box(self, ["--add-bus", "--path=%s" % self.d, "--current=current.ply"],
                             tmpdir=os.path.join(self.tmp, "svc"))
        return self.svc.box()

    def test_insert_and_read_back(self):
        box = self.start(3)
        self.assertEqual({"result": -84}, box.InsertEvent(0, line("cut short", fields=13), I8(-1)))
        self.assertEqual(3, count_of(box))
        text = line("inserted past the end", dur="00:00:04:00", start="11:11:11:11")
        r = box.InsertEvent(0, text, I8(7))
        self.assertEqual((0, 4), (r["result"], r["state"]["count"]))
        r = box.GetEvent(0, 3)
        self.assertEqual(3, r["state"]["er"][4])
        got, sent = r["event"].split("\t"), text.split("\t")
        self.assertEqual(sent[1:], got[1:])
        self.assertNotEqual("11:11:11:11", got[0])  # rewritten from the start the bus gave it
        before = box.GetEvent(0, 2)["state"]["er"][2]
        self.assertEqual(before + 2000, r["state"]["er"][2])
        # Inserted by sys_id before the first event; an unknown one is -2.
        first = box.GetEvent(0, 0)["state"]["er"][1]
        self.assertEqual(0, box.InsertEvent2(0, line("now the first one"), I8(first))["result"])
        self.assertEqual({"result": -2}, box.InsertEvent2(0, line("nowhere to go"), I8(999999999)))
        self.assertEqual("now the first one", titles(box)[0])
        # Update in place; a line that does not parse changes nothing.
        self.assertEqual(0, box.UpdateEvent(0, line("updated first"), I8(0))["result"])
        self.assertEqual(0, box.UpdateEvent(0, "not a line", I8(0))["result"])
        self.assertEqual(["updated first", "event number 0", "event number 1", "event number 2",
                          "inserted past the end"], titles(box))
        self.assertEqual(0, box.DeleteEvent(0, I8(0))["result"])
        self.assertEqual(0, box.DeleteEvents(0, ids([0, 3]))["result"])
        self.assertEqual(["event number 1", "event number 2"], titles(box))

    def test_delete_with_gaps(self):
        box = self.start(7)
        sys = [box.GetEvent(0, i)["state"]["er"][1] for i in range(7)]
        self.assertEqual(7, len(set(sys)))
        r = box.DeleteEvents2(0, ids([sys[0], sys[2], -1, -1, sys[5]]))
        self.assertEqual((0, 2), (r["result"], r["state"]["count"]))
        self.assertEqual(["event number 1", "event number 6"], titles(box))
        self.assertEqual({"result": -22}, box.DeleteEvents2(1, ids([sys[1]])))
        self.assertEqual({"result": -14}, box.DeleteEvents2(0, [sys[1]]))  # items must be (I)
        self.assertTrue(self.svc.wait_log("helper_iA/ctl_method_DeleteEvents2: xmlrpc_decompose_value failed"))
        self.assertEqual(2, count_of(box))

    def test_named_playlists(self):
        box = self.start()
        write_ply(os.path.join(self.d, "news.ply"), [line("news item %d of three" % i) for i in range(3)])
        self.assertEqual({"result": -2}, box.AppendPlaylist(0, "news"))
        self.assertEqual({"result": -2}, box.LoadPlaylist(0, "missing"))
        for name, code in (("../news", -13), ("a/b", -22), ("", -22)):
            self.assertEqual({"result": code}, box.LoadPlaylist(0, name))
            self.assertEqual({"result": code}, box.SavePlaylist(0, name))
        r = box.LoadPlaylist(0, "news")
        self.assertEqual((3, 3, 0), (r["result"], r["state"]["count"], r["state"]["f_running"]))
        self.assertEqual({"result": -17}, box.LoadPlaylist(0, "news"))
        self.assertEqual(3, box.AppendPlaylist(0, "news")["result"])
        self.assertEqual(6, box.SavePlaylist(0, "six")["result"])
        names = box.ListPlaylists(0)
        self.assertEqual(["result", "state", "list"], list(names))
        self.assertEqual(["news", "six"], sorted(n[0] for n in names["list"]))
        self.assertEqual({"result": 0}, {"result": box.ClosePlaylist(0)["result"]})
        self.assertEqual(0, count_of(box))
        self.assertEqual(6, box.LoadPlaylist(0, "six")["result"])
        self.assertEqual(1, box.Run(0, 1)["state"]["f_running"])

    def test_snapshot_slots(self):
        box = self.start(2)
        self.assertEqual(list(range(8)), [box.SnapshotNew(0)["result"] for _ in range(8)])
        self.assertEqual({"result": -12}, box.SnapshotNew(0))
        self.assertEqual(0, box.SnapshotDestroy(0, 3)["result"])
        self.assertEqual({"result": -22}, box.SnapshotDestroy(0, 3))
        self.assertEqual(3, box.SnapshotNew(0)["result"])
        for slot in range(8):
            box.SnapshotDestroy(0, slot)
        # A copy of the current playlist, read back and saved as a file.
        slot = box.SnapshotCurr(0)["result"]
        self.assertEqual(0, slot)
        self.assertEqual("event number 1", box.SnapshotGetEvent(0, slot, 1)["event"].split("\t")[7])
        self.assertEqual({"result": -34}, box.SnapshotGetEvent(0, slot, 2))
        text = line("added to the slot")
        r = box.SnapshotAddEvent(0, slot, text)
        self.assertEqual((0, text), (r["result"], r["event"]))
        self.assertEqual(3, box.SnapshotSave(0, slot, "copy")["result"])
        self.assertEqual({"result": -13}, box.SnapshotSave(0, slot, "../copy"))
        self.assertEqual(1, box.SnapshotLoad(0, "copy")["result"])
        self.assertEqual(2, count_of(box))  # the bus itself is untouched

    def test_last_change_reaches_the_current_playlist_at_stop(self):
        box = self.start(2)
        self.assertEqual(0, box.InsertEvent(0, line("inserted just before the stop"), I8(-1))["result"])
        self.svc.send_signal(signal.SIGTERM)
        self.assertEqual(0, self.svc.proc.wait(10))
        self.assertIn("Bye!", self.svc.log_text())
        with open(os.path.join(self.d, "current.ply")) as f:
            self.assertEqual(["event number 0", "event number 1", "inserted just before the stop"],
                             [t.split("\t")[7] for t in f.read().splitlines()])


if __name__ == "__main__":
    unittest.main()
