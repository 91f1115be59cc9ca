// Handlers of the event reads: GetEvent, GetEvents and GetEvents2.
#include <cerrno>
#include <climits>

#include "bus_reads.h"
#include "ctl_internal.h"
#include "log.h"

namespace {

// GetEvents2 keeps its reply within half of what a peer's client accepted
// at 1 MiB: every item's encoded size counts, its state struct included.
constexpr size_t kEventsBudget = 524288;

// {"index", "event", "state"}: one item of "events".
xmlrpc_value* event_item(xmlrpc_env* env, int index, const std::string& line, const vantrelbox_state& st) {
  XrValue item(xmlrpc_struct_new(env));
  if (env->fault_occurred) return nullptr;
  xr_struct_set_int(env, item.get(), "index", index);
  xr_struct_set_string(env, item.get(), "event", line, "ctl_event_item");
  xr_struct_set(env, item.get(), "state", vantrelbox_state_build(env, &st));
  if (env->fault_occurred) return nullptr;
  return item.release();
}

// Bytes the value takes in a reply.
size_t encoded_size(xmlrpc_env* env, xmlrpc_value* v) {
  xmlrpc_mem_block* block = XMLRPC_MEMBLOCK_NEW(char, env, 0);
  if (env->fault_occurred) return 0;
  xmlrpc_serialize_value(env, block, v);
  size_t n = XMLRPC_MEMBLOCK_SIZE(char, block);
  XMLRPC_MEMBLOCK_FREE(char, block);
  return n;
}

xmlrpc_value* ctl_method_GetEvent(xmlrpc_env* env, xmlrpc_value* params, void* data, void*) {
  int idx = 0, index = 0;
  if (!xr_decompose(env, params, "(ii)", &idx, &index)) return ctl_decode_failed(__func__, "'bus idx','idx'");
  bus* b = ctl_bus(data, idx);
  if (!b) return xr_result_struct(env, -22);
  vantrelbox_state st{};
  std::string line;
  int r = bus_ply_get_event(b, index, &line, &st);
  if (r < 0) return xr_result_struct(env, r);
  return ctl_reply_event(env, 0, line, st);
}

xmlrpc_value* ctl_method_GetEvents(xmlrpc_env* env, xmlrpc_value* params, void* data, void*) {
  int idx = 0, start = 0, count = 0;
  if (!xr_decompose(env, params, "(iii)", &idx, &start, &count)) return ctl_decode_failed(__func__, "'bus idx','idx'");
  bus* b = ctl_bus(data, idx);
  if (!b) return xr_result_struct(env, -22);
  XrValue events(xmlrpc_array_new(env));
  vantrelbox_state last{};
  std::string line;
  for (int i = 0; i < count && !env->fault_occurred; ++i) {
    vantrelbox_state st{};
    if (bus_ply_get_event(b, start + i, &line, &st) < 0) break;
    xr_array_append(env, events.get(), event_item(env, start + i, line, st));
    last = st;
  }
  XrValue reply(xr_result_struct(env, 0));
  xmlrpc_value* r = ctl_reply_add(env, reply.release(), "events", events.release());
  return ctl_reply_add(env, r, "state", vantrelbox_state_build(env, &last));
}

xmlrpc_value* ctl_method_GetEvents2(xmlrpc_env* env, xmlrpc_value* params, void* data, void*) {
  int idx = 0;
  XrValue array;
  if (!xr_decompose(env, params, "(iA)", &idx, array.out())) return ctl_decode_failed(__func__, "'bus idx','idxs'");
  bus* b = ctl_bus(data, idx);
  if (!b) return xr_result_struct(env, -22);
  std::vector<int64_t> indexes;
  if (ctl_read_i8_list(array.get(), __func__, &indexes) < 0) return xr_result_struct(env, -EFAULT);
  XrValue events(xmlrpc_array_new(env));
  vantrelbox_state last{};
  std::string line;
  size_t used = 0;
  bool full = false;
  int r = 0;
  for (int64_t index : indexes) {
    if (env->fault_occurred) return nullptr;
    // An index beyond int reads as out of range, never as another event.
    int i = index > INT_MAX ? INT_MAX : index < INT_MIN ? INT_MIN : static_cast<int>(index);
    vantrelbox_state st{};
    // Once the reply is full only the codes are read: the last one is the
    // result.
    r = bus_ply_get_event(b, i, full ? nullptr : &line, full ? nullptr : &st);
    if (r < 0 || full) continue;
    XrValue item(event_item(env, i, line, st));
    size_t size = item ? encoded_size(env, item.get()) : 0;
    if (used + size > kEventsBudget) {
      full = true;
      continue;
    }
    used += size;
    xr_array_append(env, events.get(), item.release());
    last = st;
  }
  if (r < 0) return xr_result_struct(env, r);
  XrValue reply(xr_result_struct(env, 0));
  xmlrpc_value* out = ctl_reply_add(env, reply.release(), "events", events.release());
  return ctl_reply_add(env, out, "state", vantrelbox_state_build(env, &last));
}

}  // namespace

int ctl_read_i8_list(xmlrpc_value* array, const char* who, std::vector<int64_t>* values) {
  values->clear();
  XrEnv local;
  int n = xmlrpc_array_size(local.get(), array);
  if (local.failed()) {
    log_msg(LOG_ERROR, "%s: xmlrpc_array_size failed: %s (%d)", who, local.text(), local.code());
    return -EFAULT;
  }
  values->reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    XrValue item;
    xmlrpc_array_read_item(local.get(), array, i, item.out());
    if (local.failed()) {
      log_msg(LOG_ERROR, "%s: xmlrpc_array_read_item failed: %s (%d)", who, local.text(), local.code());
      return -EFAULT;
    }
    xmlrpc_int64 v = 0;
    if (!xr_decompose(local.get(), item.get(), "(I)", &v)) {
      log_msg(LOG_ERROR, "%s: xmlrpc_decompose_value failed: %s (%d)", who, local.text(), local.code());
      return -EFAULT;
    }
    values->push_back(v);
  }
  return n;
}

void ctl_read_handlers(std::vector<rpc_method>* out) {
  out->push_back({"GetEvent", ctl_method_GetEvent});
  out->push_back({"GetEvents", ctl_method_GetEvents});
  out->push_back({"GetEvents2", ctl_method_GetEvents2});
}
