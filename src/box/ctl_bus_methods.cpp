// Handlers of the bus-wide requests: the state, running, take, take-N and
// fallback.
#include "ctl_internal.h"
#include "log.h"

namespace {

// Both pointers come from ctl_bus_only, which has already tested the bus, so the -EINVAL of
// bus_get_state is not reached this way.
int get_state(bus* b, vantrelbox_state* st) { return bus_get_state(b, st); }

xmlrpc_value* ctl_method_GetState(xmlrpc_env* env, xmlrpc_value* params, void* data, void*) {
  return ctl_bus_only(env, params, data, get_state, __func__);
}

xmlrpc_value* ctl_method_Take(xmlrpc_env* env, xmlrpc_value* params, void* data, void*) {
  return ctl_bus_only(env, params, data, bus_take, __func__, true);
}

xmlrpc_value* ctl_method_Fallback(xmlrpc_env* env, xmlrpc_value* params, void* data, void*) {
  return ctl_bus_only(env, params, data, bus_fallback, __func__, true);
}

xmlrpc_value* ctl_method_TakeN(xmlrpc_env* env, xmlrpc_value* params, void* data, void*) {
  int idx = 0, n = 0;
  if (!xr_decompose(env, params, "(ii)", &idx, &n)) return ctl_decode_failed(__func__, "'bus idx', 'ply idx'");
  log_msg(LOG_INFO, "%s: i=%d, idx=%d", __func__, idx, n);
  bus* b = ctl_bus(data, idx);
  // An index outside 0..bus_count-1 is answered with result -22 and no state, not with a fault; n
  // itself goes on untested.
  if (!b) return xr_result_struct(env, -22);
  vantrelbox_state st{};
  int r = bus_take_n(b, n, &st);
  return ctl_reply(env, r, st);
}

}  // namespace

// Names must equal an entry of kMethods, without the "VantrelBox." prefix: method_table drops a
// handler that matches none, and takes the order from kMethods, not from here.
void ctl_bus_handlers(std::vector<rpc_method>* out) {
  out->push_back({"GetState", ctl_method_GetState});
  out->push_back({"Take", ctl_method_Take});
  out->push_back({"TakeN", ctl_method_TakeN});
  out->push_back({"Fallback", ctl_method_Fallback});
}

// handler is the caller's __func__, so log lines name the method requested rather than this shared
// function.
xmlrpc_value* ctl_bus_only(xmlrpc_env* env, xmlrpc_value* params, void* data, ctl_bus_op op, const char* handler,
                           bool log_call) {
  int idx = 0;
  if (!xr_decompose(env, params, "(i)", &idx)) return ctl_decode_failed(handler, "'bus idx'");
  if (log_call) log_msg(LOG_INFO, "%s: i=%d", handler, idx);
  bus* b = ctl_bus(data, idx);
  if (!b) return xr_result_struct(env, -22);
  vantrelbox_state st{};
  int r = op(b, &st);
  // A negative r sends the result alone, and st is dropped even if op filled it.
  return ctl_reply(env, r, st);
}
