// Handlers of the edits: running, inserting, updating and deleting events,
// clearing marks and the preview on another engine.
#include "bus_ply_ops.h"
#include "ctl_internal.h"
#include "log.h"

namespace {

// The (isI) methods: bus index, event line, index or sys_id.
xmlrpc_value* helper_isI(xmlrpc_env* env, xmlrpc_value* params, void* data, bus_ply_line_op op, const char* handler) {
  // Shared body of the insert and update handlers, which differ only in the op they pass in.
  // Decoding comes first, then the bus lookup, then the operation, so op runs only with a complete
  // request and an existing bus.
  int idx = 0;
  XrStr text;
  xmlrpc_int64 where = 0;
  // The format letters must match the variables: "i" fills an int, "I" a 64-bit integer. A
  // mismatch in the request returns NULL and leaves the fault in env, so the client gets an
  // XML-RPC fault and no result struct.
  if (!xr_decompose(env, params, "(isI)", &idx, text.out(), &where)) {
    log_msg(LOG_ERROR, "%s/%s: xmlrpc_decompose_value('bus idx','event body','idx') failed", "helper_isI", handler);
    return nullptr;
  }
  bus* b = ctl_bus(data, idx);
  // An unknown bus is an ordinary reply with result -22, not a fault. It carries no state, as no
  // bus was there to fill one.
  if (!b) return xr_result_struct(env, -22);
  // Zeroed first, so fields that op leaves alone don't hold stack garbage. ctl_reply sends the
  // state only when r is 0 or more.
  vantrelbox_state st{};
  int r = op(b, text.str(), where, &st);
  return ctl_reply(env, r, st);
}

// The (iA) methods: bus index, an array of one-element arrays "(I)".
xmlrpc_value* helper_iA(xmlrpc_env* env, xmlrpc_value* params, void* data, bus_ply_list_op op, const char* handler) {
  // Shared body of the handlers that work on many events in one call. The whole list is read
  // before op runs, so a malformed item anywhere in it means that no event is touched.
  int idx = 0;
  XrValue array;
  if (!xr_decompose(env, params, "(iA)", &idx, array.out())) {
    log_msg(LOG_ERROR, "%s/%s: xmlrpc_decompose_value('bus idx','sys_id's array') failed", "helper_iA", handler);
    return nullptr;
  }
  bus* b = ctl_bus(data, idx);
  // Checked before the list is read: a wrong bus answers -22 even when the list is malformed too.
  if (!b) return xr_result_struct(env, -22);
  std::vector<int64_t> values;
  // Names both the helper and the handler in the list reader's log lines, as in
  // "helper_iA/ctl_method_DeleteEvents".
  std::string who = std::string("helper_iA/") + handler;
  // [[5],[9]] gives the values 5 and 9, while the flat [5,9] is refused with -14. The reader keeps
  // its faults in an environment of its own, so the client sees a result here and not a fault.
  if (ctl_read_i8_list(array.get(), who.c_str(), &values) < 0) return xr_result_struct(env, -14);
  vantrelbox_state st{};
  // An empty array still reaches op, with a count of 0 and a data pointer that may be null.
  int r = op(b, static_cast<int>(values.size()), values.data(), &st);
  return ctl_reply(env, r, st);
}

xmlrpc_value* ctl_method_Run(xmlrpc_env* env, xmlrpc_value* params, void* data, void*) {
  int idx = 0, running = 0;
  if (!xr_decompose(env, params, "(ii)", &idx, &running)) return ctl_decode_failed(__func__, "'bus idx','f_running'");
  bus* b = ctl_bus(data, idx);
  if (!b) return xr_result_struct(env, -22);
  vantrelbox_state st{};
  // The flag goes on as the int that came, so its meaning is settled in bus_run.
  int r = bus_run(b, running, &st);
  return ctl_reply(env, r, st);
}

xmlrpc_value* ctl_method_InsertEvent(xmlrpc_env* env, xmlrpc_value* params, void* data, void*) {
  // __func__ is expanded here and not in the helper, so a decode failure is logged under this
  // handler's name.
  return helper_isI(env, params, data, bus_ply_insert_event_by_idx, __func__);
}

xmlrpc_value* ctl_method_InsertEvent2(xmlrpc_env* env, xmlrpc_value* params, void* data, void*) {
  return helper_isI(env, params, data, bus_ply_insert_event2, __func__);
}

xmlrpc_value* ctl_method_UpdateEvent(xmlrpc_env* env, xmlrpc_value* params, void* data, void*) {
  return helper_isI(env, params, data, bus_ply_update_event, __func__);
}

xmlrpc_value* ctl_method_UpdateEvent2(xmlrpc_env* env, xmlrpc_value* params, void* data, void*) {
  return helper_isI(env, params, data, bus_ply_update_event2, __func__);
}

xmlrpc_value* ctl_method_DeleteEvent(xmlrpc_env* env, xmlrpc_value* params, void* data, void*) {
  int idx = 0;
  xmlrpc_int64 index = 0;
  // Decoded here because helper_isI expects an event line between the two numbers. The index is 64
  // bits wide, as in the list methods.
  if (!xr_decompose(env, params, "(iI)", &idx, &index)) return ctl_decode_failed(__func__, "'bus idx','idx'");
  bus* b = ctl_bus(data, idx);
  if (!b) return xr_result_struct(env, -22);
  vantrelbox_state st{};
  int r = bus_ply_delete_event(b, index, &st);
  return ctl_reply(env, r, st);
}

xmlrpc_value* ctl_method_DeleteEvents(xmlrpc_env* env, xmlrpc_value* params, void* data, void*) {
  return helper_iA(env, params, data, bus_ply_delete_indexes, __func__);
}

xmlrpc_value* ctl_method_DeleteEvents2(xmlrpc_env* env, xmlrpc_value* params, void* data, void*) {
  return helper_iA(env, params, data, bus_ply_blind_region_restore, __func__);
}

xmlrpc_value* ctl_method_ResetEventsTC(xmlrpc_env* env, xmlrpc_value* params, void* data, void*) {
  return helper_iA(env, params, data, bus_ply_reset_tc, __func__);
}

xmlrpc_value* ctl_method_Preview(xmlrpc_env* env, xmlrpc_value* params, void* data, void*) {
  int idx = 0;
  xmlrpc_int64 which = 0;
  XrStr url;
  // The arguments are positional: bus, event, then the target URL. Changing the order breaks
  // existing callers.
  if (!xr_decompose(env, params, "(iIs)", &idx, &which, url.out()))
    return ctl_decode_failed(__func__, "'bus idx','idx','url'");
  bus* b = ctl_bus(data, idx);
  if (!b) return xr_result_struct(env, -22);
  vantrelbox_state st{};
  int r = bus_ply_preview(b, which, url.str(), &st);
  return ctl_reply(env, r, st);
}

}  // namespace

// Appends without clearing, so several groups can fill one table. The handlers are local to this
// source, which makes these entries the only way to reach them; the strings are the names that
// clients call.
void ctl_edit_handlers(std::vector<rpc_method>* out) {
  out->push_back({"Run", ctl_method_Run});
  out->push_back({"InsertEvent", ctl_method_InsertEvent});
  out->push_back({"InsertEvent2", ctl_method_InsertEvent2});
  out->push_back({"UpdateEvent", ctl_method_UpdateEvent});
  out->push_back({"UpdateEvent2", ctl_method_UpdateEvent2});
  out->push_back({"DeleteEvent", ctl_method_DeleteEvent});
  out->push_back({"DeleteEvents", ctl_method_DeleteEvents});
  out->push_back({"DeleteEvents2", ctl_method_DeleteEvents2});
  out->push_back({"ResetEventsTC", ctl_method_ResetEventsTC});
  out->push_back({"Preview", ctl_method_Preview});
}
