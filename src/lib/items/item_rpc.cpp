/*
 * Small helpers the item methods combine to build result structs, log decoding faults and turn a
 * requested name into its registered record.
 */
#include "item_rpc.h"

#include "log.h"
#include "meta_store.h"
#include "xr.h"

xmlrpc_value* item_reply(xmlrpc_env* env, int result, const char* description) {
  xmlrpc_value* r = xr_result_struct(env, result);
  if (description && r) xr_struct_set_string(env, r, "description", description);
  return r;
}

xmlrpc_value* item_list_reply(xmlrpc_env* env, xmlrpc_value* list) {
  xmlrpc_value* r = item_reply(env, 0);
  xr_struct_set(env, r, "list", list);
  return r;
}

bool item_decode_failed(xmlrpc_env* env, const char* line) {
  // The fault stays set in env, so the handler can return nullptr and the client receives the
  // fault.
  if (!env->fault_occurred) return false;
  log_msg(LOG_ERROR, "%s", line);
  return true;
}

int item_param_count(xmlrpc_env* env, xmlrpc_value* params, const char* method) {
  int n = xmlrpc_array_size(env, params);
  if (env->fault_occurred) log_msg(LOG_ERROR, "%s: parameters are not an array", method);
  return n;
}

meta_item* item_find(lib_ctx* ctx, const std::string& name) {
  // The lookup yields an index into registered; a negative one means no such item.
  int i = meta_item_lookup(ctx, name.c_str());
  return i >= 0 ? ctx->registered[static_cast<size_t>(i)] : nullptr;
}
