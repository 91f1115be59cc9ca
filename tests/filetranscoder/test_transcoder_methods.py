"""VantrelFileTranscoder's six methods from an independent client, with an
idle pool (--lim=0): the wire form of requests, the list, the row writes of
restart and cancel, and the faults."""
import http.client
import os
import sqlite3
import stat
import unittest
import xmlrpc.client

from transcoder_rig import Rig
from vantrel_test import wait_for


class TranscoderMethods(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.rig = Rig(lim=0, first_id=1)
        os.remove(cls.rig.db_path)  # the service creates its own database
        cls.rig.start_lib().start()

    @classmethod
    def tearDownClass(cls):
        cls.rig.close()

    def setUp(self):
        with self.rig.rpc() as p:
            for it in p.VantrelFileTranscoder.RequestsList(-1, 0, 1000)["list"]:
                p.VantrelFileTranscoder.RequestDel(it["id"])

    def raw_call(self, body):
        c = http.client.HTTPConnection("127.0.0.1", self.rig.tc.port, timeout=30)
        c.request("POST", "/RPC2", body, {"Content-Type": "text/xml"})
        text = c.getresponse().read().decode()
        c.close()
        return text

    def test_add_get_and_wire_form(self):
        rid = self.rig.add("a.mov", "o.mov", profile="atsc_1080i_50/XDCAMHD422.mxf", timecode="10:00:00:00",
                           osd="TC", transfer_target="t1", transfer_f_delete=1, f_delete=1, audio_map="1032",
                           audio_conf=3)
        self.assertGreaterEqual(rid, 1)
        it = self.rig.get(rid)
        expect = {"id": rid, "f_delete": 1, "src_object": "a.mov", "src_local": "", "dst_object": "o.mov",
                  "dst_local": "", "in": "", "dur": "", "factory": "mlt", "profile": "atsc_1080i_50/XDCAMHD422.mxf",
                  "progress": 0, "state": 0, "error": "", "audio_map": "1032", "audio_conf": 3,
                  "timecode": "10:00:00:00", "osd": "TC", "transfer_target": "t1", "transfer_f_delete": 1}
        for k, v in expect.items():
            self.assertEqual(v, it[k], k)
        self.assertEqual(it["updated"], it["created"])
        self.assertEqual(list(it.keys())[:4], ["id", "updated", "created", "f_delete"])
        body = xmlrpc.client.dumps((rid,), "VantrelFileTranscoder.RequestGet")
        raw = self.raw_call(body)
        self.assertRegex(raw, r"<name>updated</name>\s*<value><i8>\d+</i8></value>")
        self.assertRegex(raw, r"<name>created</name>\s*<value><i8>\d+</i8></value>")

    def test_list_delete_and_limits(self):
        with self.rig.rpc() as p:
            self.assertEqual({"result": 0, "list": []}, p.VantrelFileTranscoder.RequestsList(-1, 0, 10))
            ids = [self.rig.add("s%d.mov" % i, "d%d.mov" % i) for i in range(3)]
            # Same second of creation: the newest id first.
            got = [it["id"] for it in p.VantrelFileTranscoder.RequestsList(-1, 0, 10)["list"]]
            self.assertEqual(sorted(ids, reverse=True), got)
            self.assertEqual(got[1:], [it["id"] for it in p.VantrelFileTranscoder.RequestsList(5, 1, 10)["list"]])
            self.assertEqual(got[:2], [it["id"] for it in p.VantrelFileTranscoder.RequestsList(0, 0, 2)["list"]])
            self.assertEqual([], p.VantrelFileTranscoder.RequestsList(3, 0, 10)["list"])
            self.assertEqual({"result": -22}, p.VantrelFileTranscoder.RequestsList(-1, 0, -1))
            # A huge limit reads what is there.
            self.assertEqual(3, len(p.VantrelFileTranscoder.RequestsList(-1, 0, 2 ** 31 - 1)["list"]))
            self.assertEqual({"result": 0}, p.VantrelFileTranscoder.RequestDel(ids[0]))
            self.assertEqual({"result": -2}, p.VantrelFileTranscoder.RequestGet(ids[0]))
            # An id without a row.
            for m in ("RequestDel", "RequestRestart", "RequestCancel"):
                self.assertEqual({"result": 0}, getattr(p.VantrelFileTranscoder, m)(999999), m)

    def test_restart_and_cancel_write_the_row(self):
        rid = self.rig.add("a.mov", "o.mov")
        with sqlite3.connect(self.rig.db_path) as c:
            c.execute("UPDATE requests SET state = 3, error = 'boom' WHERE id = ?", (rid,))
        with self.rig.rpc() as p:
            self.assertEqual({"result": 0}, p.VantrelFileTranscoder.RequestRestart(rid))
            it = self.rig.get(rid)
            self.assertEqual((0, ""), (it["state"], it["error"]))
            self.assertEqual({"result": 0}, p.VantrelFileTranscoder.RequestCancel(rid))
            self.assertEqual(4, self.rig.get(rid)["state"])

    def test_faults_and_database_file(self):
        with self.rig.rpc() as p:
            with self.assertRaises(xmlrpc.client.Fault) as f:
                p.VantrelFileTranscoder.Nope()
            self.assertEqual(-506, f.exception.faultCode)
            with self.assertRaises(xmlrpc.client.Fault):
                p.VantrelFileTranscoder.RequestAdd("a.mov", "", "")
            with self.assertRaises(xmlrpc.client.Fault):
                p.VantrelFileTranscoder.RequestGet("x")
        # The log writer runs on its own: wait for the line, not for the reply.
        line = "ctl_method_RequestAdd: xmlrpc_decompose_value"
        wait_for(lambda: line in self.rig.tc.log_text(), 30, 0.05)
        self.assertIn(line, self.rig.tc.log_text())
        self.assertEqual(0o600, stat.S_IMODE(os.stat(self.rig.db_path).st_mode))
        # Long texts are cut to their field.
        rid = self.rig.add("x" * 5000, "o.mov")
        self.assertEqual(4095, len(self.rig.get(rid)["src_object"]))


if __name__ == "__main__":
    unittest.main()
