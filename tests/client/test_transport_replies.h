// Reply members as the services send them, shared by the client tests.
#pragma once
#include <string>
#include <vector>

#include "rpc_stub.h"

// {"result": result, member: [items...]}
inline XrValue list_of(int result, const std::vector<XrValue>& items, const char* member = "list") {
  // An empty items vector still sets the member, as an empty array, so a reply with no rows stays
  // distinct from a reply without the member.
  XrEnv env;
  XrValue arr(xmlrpc_array_new(env.get()));
  for (const auto& i : items) xmlrpc_array_append_item(env.get(), arr.get(), i.get());
  XrValue r = stub_value("{s:i}", "result", result);
  // xmlrpc-c adds its own reference to arr here, so the struct keeps the array after the local
  // handle goes.
  xmlrpc_struct_set_value(env.get(), r.get(), member, arr.get());
  return r;
}

// A schedule item; without_prefix leaves "prefix" out.
inline XrValue sched_item(int id, xmlrpc_int64 calc, bool without_prefix = false) {
  XrValue v = stub_value("{s:i,s:i,s:i,s:i,s:s,s:s,s:I,s:I,s:I,s:I,s:I,s:I,s:I,s:s,s:s,s:i,s:s}", "duration", 60, "tc",
                         1, "id", id, "enabled", 1, "path", "rec/news", "title", "News", "min", xmlrpc_int64(1), "hour",
                         xmlrpc_int64(2), "day", xmlrpc_int64(3), "weekday", xmlrpc_int64(4), "month", xmlrpc_int64(5),
                         "year", xmlrpc_int64(6), "calc", calc, "mode", "1080i50", "enc", "xdcam", "start_time", 30,
                         "transfer", "ftp1");
  if (!without_prefix) {
    XrEnv env;
    xr_struct_set_string(env.get(), v.get(), "prefix", "pre_");
  }
  return v;
}

// calc is one above start, so start 100 gives calc 101 and neither can pass for the other.
inline XrValue sched_log(xmlrpc_int64 start) {
  return stub_value("{s:I,s:I,s:i,s:i,s:i,s:i,s:s,s:s,s:s,s:s,s:s}", "start", start, "calc", start + 1, "status", 2,
                    "start_time", 3, "duration", 4, "tc", 5, "origin", "o", "mode", "m", "enc", "e", "transfer", "t",
                    "prefix", "p");
}

// All members are strings, even port, so a reader must not expect an integer there.
inline XrValue transfer_target(const std::string& id) {
  return stub_value("{s:s,s:s,s:s,s:s,s:s,s:s,s:s,s:s}", "id", id.c_str(), "type", "ftp", "title", "T", "host", "h",
                    "port", "21", "path", "/in", "login", "l", "passw", "****");
}

inline XrValue transfer_request(int id) {
  return stub_value("{s:i,s:s,s:i,s:i,s:s,s:s,s:i,s:i,s:s,s:I,s:I}", "id", id, "target", "ftp1", "f_import", 1,
                    "f_delete", 0, "object_local", "news/a", "object_remote", "a.mxf", "progress", 50, "state", 1,
                    "error", "", "updated", xmlrpc_int64(2), "created", xmlrpc_int64(1));
}

// in and dur travel as strings, while progress and state are integers.
inline XrValue transcode_request(int id) {
  XrValue v = stub_value("{s:i,s:I,s:I,s:i,s:s,s:s,s:s,s:s,s:s,s:s,s:s,s:s,s:i,s:i,s:s}", "id", id, "updated",
                         xmlrpc_int64(2), "created", xmlrpc_int64(1), "f_delete", 0, "src_object", "a", "src_local",
                         "/d/a", "dst_object", "b", "dst_local", "/d/b", "in", "0", "dur", "100", "factory", "f",
                         "profile", "p", "progress", 10, "state", 1, "error", "");
  XrEnv env;
  // These members are added by name after the format has built the struct. transfer_f_delete is 1
  // where f_delete is 0, so mixing them up shows, and osd is present but empty.
  xr_struct_set_string(env.get(), v.get(), "audio_map", "01");
  xr_struct_set_int(env.get(), v.get(), "audio_conf", 1);
  xr_struct_set_string(env.get(), v.get(), "timecode", "10:00:00:00");
  xr_struct_set_string(env.get(), v.get(), "osd", "");
  xr_struct_set_string(env.get(), v.get(), "transfer_target", "ftp1");
  xr_struct_set_int(env.get(), v.get(), "transfer_f_delete", 1);
  return v;
}
