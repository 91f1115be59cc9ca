"""Stand-ins for the peers of the library maintenance daemons, on the
recording stub server: a library (usage replies in turn, directories of
items, play counters, journal states, media paths) and a box (present
reference lists per bus)."""
import shutil
import xmlrpc.client

from recording_stub import RecordingStub
from vantrel_test import I8


def item_record(name, width=1920, height=1080, mtime=0, duration=10.0, rate="25/1"):
    """A library item record as VantrelLib sends it."""
    # Numbers other than the file's travel as texts, as the library sends them.
    return {"name": name, "st_ino": I8(1), "st_size": I8(1000), "st_mtime": I8(mtime), "st_atime": I8(mtime),
            "st_ctime": I8(mtime), "format_name": "mov,mp4,m4a,3gp,3g2,mj2", "duration": "%f" % duration,
            "nb_streams": "1", "width": str(width), "height": str(height), "display_aspect_ratio": "16:9",
            "sample_aspect_ratio": "1:1", "r_frame_rate": rate, "duration_v": "%f" % duration, "nb_frames": "250",
            "sample_fmt": "", "sample_rate": "", "channels": "", "duration_a": "", "timecode": "00:00:00:00",
            "subclips": 0}


class LibStub(RecordingStub):
    """usage: (used, total) or a Fault, in turn, the last kept. dirs: directory
    -> item records. cues: full name -> (count, date). media: name -> path."""

    def __init__(self):
        super().__init__()
        self.usage = [(90, 100)]
        self.dirs = {}
        self.cues = {}
        self.meta = {}
        self.media = {}
        self.states = [{"amend_idx": 0, "amend": []}]

    def answer(self, method, params):
        if method == "VantrelLib.LibDiskUsage":
            u = self.usage[0] if len(self.usage) == 1 else self.usage.pop(0)
            if isinstance(u, xmlrpc.client.Fault):
                raise u
            return {"result": 0, "free_space": I8(u[1] - u[0]), "total_space": I8(u[1]), "total_items": 1,
                    "used_space": I8(u[0])}
        if method == "VantrelLib.LibListItems":
            d, offset, limit = params[0], params[1], params[2]
            if d not in self.dirs:
                return {"result": -2, "description": "given path is not a directory"}
            page = self.dirs[d][offset:offset + limit]
            return {"result": len(page), "list": page}
        if method == "VantrelLib.LibRegisterCue":
            cnt, date = self.cues.get(params[0], (0, 0))
            return {"result": 0, "cue_cnt": I8(cnt), "cue_date": I8(date)}
        if method == "VantrelLib.LibState":
            s = self.states[0] if len(self.states) == 1 else self.states.pop(0)
            return {"result": 0, "amend_list": [[e] for e in s["amend"]], "free_space": I8(0),
                    "total_space": I8(100), "total_items": 0, "amend_idx": I8(s["amend_idx"])}
        if method == "VantrelLib.LibMetaItem":
            if params[0] not in self.meta:
                return {"result": -2, "description": "item not found"}
            return {"result": 0, "item": self.meta[params[0]]}
        if method == "VantrelLib.LibBasenameItem":
            if params[0] not in self.media:
                return {"result": -2, "value": "", "object": params[0], "cache": "", "cache_shm_id": I8(-1)}
            return {"result": 0, "value": self.media[params[0]], "object": params[0], "cache": "",
                    "cache_shm_id": I8(-1)}
        return {"result": 0}


def box_state():
    return {"f_running": 0, "amend": I8(0), "count": I8(0), "time": "", "er": [I8(0)] * 5, "curr_remain": "",
            "ply_remain": "", "lib_queued_count": 0, "lib_absent_count": 0, "lib_present_count": 0,
            "ply_stat_flag_range": 0, "ply_stat_flag_subclip": 0}


class BoxStub(RecordingStub):
    """refs: bus -> [(origin, object)] of the present list."""

    def __init__(self):
        super().__init__()
        self.refs = {}

    def answer(self, method, params):
        if method == "VantrelBox.LibList":
            items = [{"origin": o, "object": b, "ref": 1, "duration": "00:00:10:00"}
                     for o, b in self.refs.get(params[0], [])]
            return {"result": len(items), "list": items, "state": box_state()}
        return {"result": 0, "state": box_state()}


def absent_event(media_id, start, start_time="10:00:00:00"):
    return {"media_id": media_id, "start_time": start_time, "start": I8(start), "comment": "", "sys_id": I8(1),
            "flags": I8(128)}


class FeederBoxStub(BoxStub):
    """events: bus -> absent events (ErrorFlagList with mask 128)."""

    def __init__(self):
        super().__init__()
        self.events = {}

    def answer(self, method, params):
        if method == "VantrelBox.ErrorFlagList":
            items = self.events.get(params[0], [])
            return {"result": len(items), "list": items, "state": box_state()}
        return super().answer(method, params)


class TransferStub(RecordingStub):
    """remote: target -> names ProbeRemote finds; listings: (target, dir) ->
    names; library: objects the relayed LibBasenameItem finds; states: the
    states RequestGet answers in turn (the last kept)."""

    def __init__(self):
        super().__init__()
        self.remote = {}
        self.listings = {}
        self.library = set()
        self.states = [2]
        self.next_id = 1
        self.requests = {}

    def answer(self, method, params):
        if method == "VantrelFileTransfer.ProbeRemote":
            return {"result": 0 if params[1] in self.remote.get(params[0], ()) else -2}
        if method == "VantrelFileTransfer.ListRemote":
            names = self.listings.get((params[0], params[1]))
            if names is None:
                return {"result": -2}
            return {"result": len(names), "list": names}
        if method == "VantrelFileTransfer.RequestAdd":
            rid = self.next_id
            self.next_id += 1
            self.requests[rid] = params
            return {"result": rid}
        if method == "VantrelFileTransfer.RequestGet":
            state = self.states[0] if len(self.states) == 1 else self.states.pop(0)
            target, f_import, f_delete, local, remote = self.requests.get(params[0], ("", 0, 0, "", ""))
            return {"result": 0, "item": {"id": params[0], "target": target, "f_import": f_import,
                                          "f_delete": f_delete, "object_local": local, "object_remote": remote,
                                          "progress": 50,
                                          "state": state, "error": "", "updated": I8(0), "created": I8(0)}}
        if method == "VantrelLib.LibBasenameItem":
            found = params[0] in self.library
            return {"result": 0 if found else -2, "value": "", "object": params[0], "cache": "",
                    "cache_shm_id": I8(-1)}
        return {"result": 0}


# ---- the real peers of the end-to-end cases ----------------------------------

def testdeck_engine(test, lib_port):
    """VantrelIO on the testdeck card with its library at lib_port (the
    library relays the box's presence check to it); stopped at the end."""
    import tempfile
    from vantrel_test import Service, binary
    tmp = tempfile.mkdtemp(prefix="vantrel-io-")
    test.addCleanup(shutil.rmtree, tmp, True)
    io = Service(binary("src/io/VantrelIO"), ["--video-device=testdeck",
                                              "--external-register=%s" % binary("tests/io/libtestdeck.so"),
                                              "--settings=%s/settings.txt" % tmp,
                                              "--lib=127.0.0.1:%d" % lib_port], ready_timeout=30)
    io.start()
    test.addCleanup(io.close)
    return io


def bus_with_event(test, ply_dir, io_port, lib_port, media_id, methods):
    """VantrelBox1 with one bus on the engine and the library, holding one
    event for media_id; the test fails when the box lacks a method it needs.
    Returns the box service and its VantrelBox proxy."""
    from vantrel_test import Service, binary
    box = Service(binary("src/box/VantrelBox1"), ["--add-bus", "--path=%s" % ply_dir, "--io=127.0.0.1:%d" % io_port,
                                                  "--lib=127.0.0.1:%d" % lib_port], ready_timeout=30)
    box.start()
    test.addCleanup(box.close)
    proxy = box.rpc()
    test.addCleanup(proxy("close"))
    missing = {"VantrelBox.InsertEvent"} | {"VantrelBox.%s" % m for m in methods}
    missing -= set(proxy.system.listMethods())
    test.assertEqual(missing, set(), "VantrelBox1 does not serve these")
    rpc = proxy.VantrelBox
    # An event line (start time, mode, marks, duration, type, media id,
    # title, then empty fields), appended.
    line = "\t".join(["10:00:00:00", "F", "00:00:00:00", "00:00:02:00", "00:00:02:00", "L", media_id, "event",
                      "", "", "", "", "", "", ""])
    test.assertEqual(rpc.InsertEvent(0, line, I8(-1))["result"], 0)
    return box, rpc
