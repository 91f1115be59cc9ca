"""A scripted stand-in for the library service on 127.0.0.1: the recording
stub server answering as the engine expects the library to."""
import os
import xmlrpc.client

from recording_stub import RecordingStub
from vantrel_test import I8


class LibStub(RecordingStub):
    """Answers: LibTemplateBuild writes a document into `docdir` (or answers
    `template_result` when set); `sleep` maps a method to seconds to wait;
    "VantrelLib.Fail" faults; every other name echoes its parameters."""

    def __init__(self, docdir):
        super().__init__()
        self.docdir = docdir
        self.template_result = 0
        self.template_reply = None  # a whole reply (or a Fault to raise) instead of a built document
        self.template_document = None  # the text of every built document, instead of a red colour clip
        self.items = {}     # media name -> file path
        # Recordings: with a root set, an unknown name answers -2 with the
        # path a new item would get there (root/name.ext), as the library does.
        self.record_root = None
        self.overlays = {}  # overlay name -> file path

    def answer(self, method, params):
        if method == "VantrelLib.Fail":
            raise xmlrpc.client.Fault(-7, "stub refused %s" % (list(params),))
        if method == "VantrelLib.LibTemplateBuild" and self.template_reply is not None:
            if isinstance(self.template_reply, xmlrpc.client.Fault):
                raise self.template_reply
            return self.template_reply
        if method == "VantrelLib.LibTemplateBuild":
            if self.template_result < 0:
                return {"result": self.template_result}
            path = os.path.join(self.docdir, "tmpl-%d.mlt" % len(self.calls))
            with open(path, "w") as f:
                f.write(self.template_document or
                        '<?xml version="1.0"?>\n<mlt><producer id="p"><property name="mlt_service">colour'
                        '</property><property name="resource">red</property><property name="length">50'
                        '</property></producer><playlist id="main"><entry producer="p" in="0" out="49"/>'
                        '</playlist></mlt>\n')
            return {"result": 0, "value": path}
        name = params[0] if params and isinstance(params[0], str) else None
        if method == "VantrelLib.LibBasenameItem" and name in self.items:
            return {"result": 0, "value": self.items[name], "object": name, "cache_shm_id": I8(-1)}
        if method == "VantrelLib.LibBasenameItem" and name is not None and self.record_root:
            ext = params[1] if len(params) > 1 and params[1] else ""
            value = os.path.join(self.record_root, name + ("." + ext if ext else ""))
            return {"result": -2, "value": value, "object": name, "cache_shm_id": I8(-1)}
        if method == "VantrelLib.LibMetaItem" and name in self.items:
            return {"result": 0, "item": {"name": name, "timecode": "00:00:00:00", "st_ino": I8(1), "st_size": I8(0),
                                          "st_mtime": I8(0), "st_ctime": I8(0), "st_atime": I8(0),
                                          "format_name": "mxf", "subclips": 0}}
        if method == "VantrelLib.LibBasenameOverlay" and name in self.overlays:
            return {"result": 0, "value": self.overlays[name]}
        if method == "VantrelLib.LibRegisterCue":
            return {"result": 0, "cue_cnt": I8(1), "cue_date": I8(0)}
        return {"result": 0, "method": method, "params": list(params)}
