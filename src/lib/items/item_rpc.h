// Pieces every item method shares: replies, decoding failures and the
// lookup of the registered item a request names.
#pragma once
#include <xmlrpc-c/base.h>

#include <mutex>
#include <string>

#include "lib_ctl.h"
#include "lib_ctx.h"

constexpr const char* ITEM_NOT_FOUND = "item not found";
constexpr const char* ITEM_UPPER_DIR = "forbidden access to upper dir";

// {result} or {result, description}.
xmlrpc_value* item_reply(xmlrpc_env* env, int result, const char* description = nullptr);
// {result 0, list}.
xmlrpc_value* item_list_reply(xmlrpc_env* env, xmlrpc_value* list);
// True (and the line logged) when decoding the request raised a fault.
bool item_decode_failed(xmlrpc_env* env, const char* line);
// Number of request parameters; a request that is not an array is a fault.
int item_param_count(xmlrpc_env* env, xmlrpc_value* params, const char* method);
// The registered item of that name, or nullptr. Callers hold lib_lock.
meta_item* item_find(lib_ctx* ctx, const std::string& name);

// Answers body(item) for the registered item a request names, under
// lib_lock: a name reaching above the library is -13 "forbidden access to
// upper dir", one not registered -2 "item not found".
template <class F>
xmlrpc_value* item_call(xmlrpc_env* env, lib_ctx* ctx, const std::string& name, F body) {
  if (ctl_name_check(name)) return item_reply(env, -13, ITEM_UPPER_DIR);
  std::lock_guard<std::recursive_mutex> g(ctx->lib_lock);
  meta_item* it = item_find(ctx, name);
  if (!it) return item_reply(env, -2, ITEM_NOT_FOUND);
  return body(it);
}
