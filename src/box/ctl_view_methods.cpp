// Handlers of the views of a bus: library lists, absent and error-flag
// lists, the search and the trim or pad of the first event.
#include "bus_views.h"
#include "ctl_internal.h"
#include "log.h"

namespace {

// {"result": n, "state", "list": items built by item()}.
template <class T, class F>
xmlrpc_value* list_reply(xmlrpc_env* env, int r, const vantrelbox_state& st, const std::vector<T>& items, F item) {
  // Common end of the list views. The caller hands over the result unchecked, and a negative one
  // is answered alone, without the list or the state.
  if (r < 0) return xr_result_struct(env, r);
  XrValue list(xmlrpc_array_new(env));
  for (const T& it : items) {
    // Stops at the first failure in env, including one from creating the list, so no further items
    // are built.
    if (env->fault_occurred) return nullptr;
    XrValue s(xmlrpc_struct_new(env));
    // The callback only adds members to the struct; creating and appending it stay here, so the
    // views differ just in their keys.
    item(s.get(), it);
    xr_array_append(env, list.get(), s.release());
  }
  // "result" is the operation's own value, not items.size(). With no items and no error the reply
  // still has "list", as an empty array.
  return ctl_reply_add(env, ctl_reply_state(env, r, st), "list", list.release());
}

xmlrpc_value* ctl_method_LibList(xmlrpc_env* env, xmlrpc_value* params, void* data, void*) {
  int idx = 0, which = 0;
  if (!xr_decompose(env, params, "(ii)", &idx, &which)) return ctl_decode_failed(__func__, "'bus idx', 'lib src'");
  bus* b = ctl_bus(data, idx);
  if (!b) return xr_result_struct(env, -22);
  vantrelbox_state st{};
  std::vector<bus_liblist_item> items;
  int r = bus_lib_list(b, which, &items, &st);
  // The callback captures the env pointer and runs before list_reply returns, so nothing outlives
  // the call. The handler name is written out because __func__ inside a lambda names the lambda's
  // own operator.
  return list_reply(env, r, st, items, [env](xmlrpc_value* s, const bus_liblist_item& it) {
    xr_struct_set_string(env, s, "origin", it.origin, "ctl_method_LibList");
    xr_struct_set_string(env, s, "object", it.object, "ctl_method_LibList");
    xr_struct_set_int(env, s, "ref", it.ref);
  });
}

xmlrpc_value* ctl_method_AbsentList(xmlrpc_env* env, xmlrpc_value* params, void* data, void*) {
  int idx = 0;
  if (!xr_decompose(env, params, "(i)", &idx)) return ctl_decode_failed(__func__, "'bus idx'");
  bus* b = ctl_bus(data, idx);
  if (!b) return xr_result_struct(env, -22);
  vantrelbox_state st{};
  std::vector<bus_absent_item> items;
  int r = bus_absent_list(b, &items, &st);
  return list_reply(env, r, st, items, [env](xmlrpc_value* s, const bus_absent_item& it) {
    xr_struct_set_string(env, s, "media_id", it.media_id, "ctl_method_AbsentList");
    xr_struct_set_string(env, s, "start_time", it.start_time, "ctl_method_AbsentList");
    // "start" goes out as a 64-bit integer next to the text in "start_time", so clients need the
    // i8 extension to read it.
    xr_struct_set_i8(env, s, "start", it.start);
  });
}

xmlrpc_value* ctl_method_ErrorFlagList(xmlrpc_env* env, xmlrpc_value* params, void* data, void*) {
  int idx = 0, mask = 0;
  if (!xr_decompose(env, params, "(ii)", &idx, &mask)) return ctl_decode_failed(__func__, "'bus idx'");
  bus* b = ctl_bus(data, idx);
  if (!b) return xr_result_struct(env, -22);
  vantrelbox_state st{};
  std::vector<bus_errorflag_item> items;
  // The mask is handed to bus_errorflag_list unchanged, and the selection happens there.
  int r = bus_errorflag_list(b, mask, &items, &st);
  return list_reply(env, r, st, items, [env](xmlrpc_value* s, const bus_errorflag_item& it) {
    xr_struct_set_string(env, s, "comment", it.comment, "ctl_method_ErrorFlagList");
    xr_struct_set_string(env, s, "media_id", it.media_id, "ctl_method_ErrorFlagList");
    xr_struct_set_string(env, s, "start_time", it.start_time, "ctl_method_ErrorFlagList");
    xr_struct_set_i8(env, s, "sys_id", it.sys_id);
    // XML-RPC integers are signed, hence the cast. Like sys_id, the flags travel as 64 bits.
    xr_struct_set_i8(env, s, "flags", static_cast<int64_t>(it.flags));
    xr_struct_set_i8(env, s, "start", it.start);
  });
}

xmlrpc_value* ctl_method_SearchEvent(xmlrpc_env* env, xmlrpc_value* params, void* data, void*) {
  int idx = 0, start = 0, flags = 0;
  XrStr pattern;
  // The pattern sits between the bus and the two ints, so the variables must keep the order of
  // "(isii)".
  if (!xr_decompose(env, params, "(isii)", &idx, pattern.out(), &start, &flags))
    return ctl_decode_failed(__func__, "'bus_idx', 'key', 'start_idx', 'flags'");
  // Every answer of the search carries a state, a refused bus an all-zero one.
  vantrelbox_state st{};
  bus* b = ctl_bus(data, idx);
  // No early return for a missing bus, unlike the other handlers: -22 takes the same way out as a
  // search result.
  int r = b ? bus_ply_search(b, pattern.str(), start, flags, &st) : -22;
  // ctl_reply would drop the state for a negative r, so this one calls ctl_reply_state. Swapping
  // them would change the reply for failed searches.
  return ctl_reply_state(env, r, st);
}

xmlrpc_value* ctl_method_TrimPadEvent(xmlrpc_env* env, xmlrpc_value* params, void* data, void*) {
  int idx = 0, frames = 0;
  if (!xr_decompose(env, params, "(ii)", &idx, &frames)) return ctl_decode_failed(__func__, "'bus idx', 'value'");
  // Logged before the bus is looked up, so a request for an unknown bus leaves a trace too.
  log_msg(LOG_INFO, "%s: i=%d, v=%d", __func__, idx, frames);
  bus* b = ctl_bus(data, idx);
  if (!b) return xr_result_struct(env, -22);
  vantrelbox_state st{};
  // The frame count keeps its sign on the way to bus_ply_trimpad.
  int r = bus_ply_trimpad(b, frames, &st);
  return ctl_reply(env, r, st);
}

}  // namespace

// The table takes the bare method name, without the ctl_method_ prefix that appears in the logs.
void ctl_view_handlers(std::vector<rpc_method>* out) {
  out->push_back({"LibList", ctl_method_LibList});
  out->push_back({"SearchEvent", ctl_method_SearchEvent});
  out->push_back({"AbsentList", ctl_method_AbsentList});
  out->push_back({"ErrorFlagList", ctl_method_ErrorFlagList});
  out->push_back({"TrimPadEvent", ctl_method_TrimPadEvent});
}
