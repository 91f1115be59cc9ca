// Handlers of the snapshot slots.
#include "bus_ply_ops.h"
#include "bus_snapshot.h"
#include "ctl_internal.h"

namespace {

// Takes only a bus index; the slot is not chosen by the caller. The same holds for SnapshotCurr.
xmlrpc_value* ctl_method_SnapshotNew(xmlrpc_env* env, xmlrpc_value* params, void* data, void*) {
  return ctl_bus_only(env, params, data, bus_snapshot_new, __func__);
}

xmlrpc_value* ctl_method_SnapshotCurr(xmlrpc_env* env, xmlrpc_value* params, void* data, void*) {
  return ctl_bus_only(env, params, data, bus_snapshot_curr, __func__);
}

xmlrpc_value* ctl_method_SnapshotLoad(xmlrpc_env* env, xmlrpc_value* params, void* data, void*) {
  // Shares the name handling of the playlist methods, so bus_snapshot_load receives a finished
  // path and a refused name never reaches it.
  return ctl_named(env, params, data, bus_snapshot_load, __func__, "'bus idx', 'snapshot idx', 'playlist name'");
}

xmlrpc_value* ctl_method_SnapshotSave(xmlrpc_env* env, xmlrpc_value* params, void* data, void*) {
  // ctl_named decodes only a bus and a name. The slot number between them is why this handler
  // repeats its steps: decode, find the bus, build the path, run.
  int idx = 0, slot = 0;
  XrStr name;
  if (!xr_decompose(env, params, "(iis)", &idx, &slot, name.out()))
    return ctl_decode_failed(__func__, "'bus idx', 'snapshot idx', 'playlist name'");
  bus* b = ctl_bus(data, idx);
  if (!b) return xr_result_struct(env, -22);
  std::string path;
  int r = bus_ply_name_path(b, name.str(), &path);
  // Must stay ahead of the save: after a refusal there is no usable path to write to.
  if (r < 0) return xr_result_struct(env, r);
  vantrelbox_state st{};
  // r is reused, so from here on it holds the result of the save and no longer that of the name
  // check.
  r = bus_snapshot_save(b, slot, path, &st);
  return ctl_reply(env, r, st);
}

xmlrpc_value* ctl_method_SnapshotDestroy(xmlrpc_env* env, xmlrpc_value* params, void* data, void*) {
  int idx = 0, slot = 0;
  if (!xr_decompose(env, params, "(ii)", &idx, &slot)) return ctl_decode_failed(__func__, "'bus idx', 'snapshot idx'");
  bus* b = ctl_bus(data, idx);
  if (!b) return xr_result_struct(env, -22);
  vantrelbox_state st{};
  // The slot number is passed on as it came, and a negative result is answered without a state.
  int r = bus_snapshot_destroy(b, slot, &st);
  return ctl_reply(env, r, st);
}

xmlrpc_value* ctl_method_SnapshotGetEvent(xmlrpc_env* env, xmlrpc_value* params, void* data, void*) {
  // Three plain ints: the bus, the slot in it, and the event's position in that slot.
  int idx = 0, slot = 0, index = 0;
  if (!xr_decompose(env, params, "(iii)", &idx, &slot, &index)) return ctl_decode_failed(__func__, "'bus idx','idx'");
  bus* b = ctl_bus(data, idx);
  if (!b) return xr_result_struct(env, -22);
  vantrelbox_state st{};
  std::string line;
  int r = bus_snapshot_get_event(b, slot, index, &line, &st);
  // ctl_reply_event adds the line and the state whatever r is, so failures have to leave before
  // it. Otherwise a client would get an empty event next to an error code.
  if (r < 0) return xr_result_struct(env, r);
  // A result above 0 is kept in the reply, whereas GetEvent answers 0 for every success.
  return ctl_reply_event(env, r, line, st);
}

xmlrpc_value* ctl_method_SnapshotAddEvent(xmlrpc_env* env, xmlrpc_value* params, void* data, void*) {
  int idx = 0, slot = 0;
  XrStr text;
  if (!xr_decompose(env, params, "(iis)", &idx, &slot, text.out()))
    return ctl_decode_failed(__func__, "'bus idx','idx','event body'");
  bus* b = ctl_bus(data, idx);
  if (!b) return xr_result_struct(env, -22);
  vantrelbox_state st{};
  int r = bus_snapshot_add_event(b, slot, text.str(), &st);
  // As in SnapshotGetEvent, a failure carries the code alone; the text is echoed only once the
  // slot has taken it.
  if (r < 0) return xr_result_struct(env, r);
  // The line goes back as it came.
  return ctl_reply_event(env, r, text.str(), st);
}

}  // namespace

// The order of the entries differs from that of the handlers above. Each entry pairs its own name
// and function, so the two orders need not match.
void ctl_snapshot_handlers(std::vector<rpc_method>* out) {
  out->push_back({"SnapshotLoad", ctl_method_SnapshotLoad});
  out->push_back({"SnapshotSave", ctl_method_SnapshotSave});
  out->push_back({"SnapshotNew", ctl_method_SnapshotNew});
  out->push_back({"SnapshotDestroy", ctl_method_SnapshotDestroy});
  out->push_back({"SnapshotCurr", ctl_method_SnapshotCurr});
  out->push_back({"SnapshotGetEvent", ctl_method_SnapshotGetEvent});
  out->push_back({"SnapshotAddEvent", ctl_method_SnapshotAddEvent});
}
