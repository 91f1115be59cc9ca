#!/usr/bin/env python3
"""A second, independent encoder of VantrelBox replies for the box client
tests: Python's own XML-RPC server on 127.0.0.1 (port 0), 64-bit values as
<i8>. Prints its port, then serves until its standard input closes."""
import sys
import threading
from xmlrpc.server import SimpleXMLRPCServer

from vantrel_test import I8

LINE = "10:00:00:%02d\tF\t\t\t\tL\tclip%d\ttitle %d\t\t\t\t\t\t\t"


def state(er, **extra):
    s = {
        "f_running": 1,
        "amend": I8(1 << 33),
        "count": I8(4),
        "time": "12:00:00:00",
        "er": [I8(v) for v in er],
        "curr_remain": "",
        "ply_remain": "00:10:00:00",
        "lib_queued_count": 1,
        "lib_absent_count": 2,
        "lib_present_count": 3,
        "ply_stat_flag_range": 4,
        "ply_stat_flag_subclip": 5,
    }
    s.update(extra)
    return s


def get_state(bus):
    return {"result": 0, "state": state([11, 12, 13], future_key="ignored")}


def get_events2(bus, idxs):
    # Four items whatever was asked: the client must keep to its arrays.
    items = [{"index": i, "event": LINE % (i, i, i), "state": state([2, 100 + i, 5000 + i, 0, 10 + i])}
             for i in range(4)]
    return {"result": 0, "events": items, "state": state([9, 9, 9, 9, 9])}


def list_playlists(bus):
    return {"result": 2, "state": state([]), "list": [["news"], ["sport"]]}


def main():
    server = SimpleXMLRPCServer(("127.0.0.1", 0), logRequests=False, allow_none=False)
    server.register_function(get_state, "VantrelBox.GetState")
    server.register_function(get_events2, "VantrelBox.GetEvents2")
    server.register_function(list_playlists, "VantrelBox.ListPlaylists")
    threading.Thread(target=server.serve_forever, daemon=True).start()
    print(server.server_address[1], flush=True)
    sys.stdin.read()
    server.shutdown()


if __name__ == "__main__":
    main()
