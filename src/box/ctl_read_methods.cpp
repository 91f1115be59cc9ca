// Handlers of the event reads: GetEvent, GetEvents and GetEvents2.
#include <cerrno>
#include <algorithm>
#include <climits>
#include <cstdint>
#include <iterator>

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

// The encoded size of an item can never be less than this: an item with an
// empty line, index 0 and an all-zero state, less a margin.
size_t item_size_floor() {
  static const size_t floor = [] {
    XrEnv env;
    XrValue item(event_item(env.get(), 0, "", vantrelbox_state{}));
    size_t n = item ? encoded_size(env.get(), item.get()) : 0;
    return n > 64 ? n - 64 : 0;
  }();
  return floor;
}

// {"result": 0, "events": the reads, each with the batch's state and its
// own er, "state": that of the last one (all zero for none)}. With a budget
// only the items whose encoded sizes fit in it go in, a prefix of them.
xmlrpc_value* events_reply(xmlrpc_env* env, const std::vector<bus_event_read>& reads, const vantrelbox_state& base,
                           size_t budget) {
  XrValue events(xmlrpc_array_new(env));
  vantrelbox_state last{};
  size_t used = 0;
  for (const bus_event_read& read : reads) {
    if (env->fault_occurred) return nullptr;
    vantrelbox_state st = base;
    std::copy(std::begin(read.er), std::end(read.er), st.er);
    XrValue item(event_item(env, read.index, read.line, st));
    if (budget) {
      size_t size = item ? encoded_size(env, item.get()) : 0;
      if (used + size > budget) break;
      used += size;
    }
    xr_array_append(env, events.get(), item.release());
    last = st;
  }
  XrValue reply(xr_result_struct(env, 0));
  xmlrpc_value* out = ctl_reply_add(env, reply.release(), "events", events.release());
  return ctl_reply_add(env, out, "state", vantrelbox_state_build(env, &last));
}

xmlrpc_value* ctl_method_GetEvents(xmlrpc_env* env, xmlrpc_value* params, void* data, void*) {
  int idx = 0, start = 0, count = 0;
  if (!xr_decompose(env, params, "(iii)", &idx, &start, &count)) return ctl_decode_failed(__func__, "'bus idx','idx'");
  bus* b = ctl_bus(data, idx);
  if (!b) return xr_result_struct(env, -22);
  // From start on, up to the end: an index below 0 ends it at once.
  int have = 0;
  {
    BusGuard g(b->mutex);
    have = b->ply_->count();
  }
  std::vector<int64_t> indexes;
  int64_t end = std::min<int64_t>(static_cast<int64_t>(start) + std::max(count, 0), have);
  for (int64_t i = start; i < end; ++i) {
    indexes.push_back(i);
    if (i < 0) break;
  }
  std::vector<bus_event_read> reads;
  vantrelbox_state base{};
  bus_ply_get_events(b, indexes, SIZE_MAX, 0, true, &reads, &base);
  return events_reply(env, reads, base, 0);
}

xmlrpc_value* ctl_method_GetEvents2(xmlrpc_env* env, xmlrpc_value* params, void* data, void*) {
  int idx = 0;
  XrValue array;
  if (!xr_decompose(env, params, "(iA)", &idx, array.out())) return ctl_decode_failed(__func__, "'bus idx','idxs'");
  bus* b = ctl_bus(data, idx);
  if (!b) return xr_result_struct(env, -22);
  std::vector<int64_t> indexes;
  if (ctl_read_i8_list(array.get(), __func__, &indexes) < 0) return xr_result_struct(env, -EFAULT);
  // The last index decides the result; once the reply is full the rest
  // are only checked.
  std::vector<bus_event_read> reads;
  vantrelbox_state base{};
  int r = bus_ply_get_events(b, indexes, kEventsBudget, item_size_floor(), false, &reads, &base);
  if (r < 0) return xr_result_struct(env, r);
  return events_reply(env, reads, base, kEventsBudget);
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
