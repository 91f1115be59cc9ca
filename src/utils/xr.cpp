/*
 * Builds xmlrpc-c values and puts them into structs and arrays. The setters take over the
 * reference to the new value and drop it on success and on fault, since the container holds its
 * own. Once env carries a fault nothing more is added, so calls can be chained and env checked at
 * the end.
 */
#include "xr.h"

#include "log.h"
#include "utf8.h"

void xr_set_xml_limit(size_t bytes) { xmlrpc_limit_set(XMLRPC_XML_SIZE_LIMIT_ID, bytes); }

xmlrpc_value* xr_string_new(xmlrpc_env* env, const std::string& s, const char* who) {
  if (utf8_valid(s.data(), s.size(), true)) return xmlrpc_string_new_lp(env, s.size(), s.data());
  size_t bad = 0;
  std::string fixed = utf8_repair(s.data(), s.size(), &bad, true);
  log_msg(LOG_ERROR, "%s: invalid UTF-8 in [%s], %zu byte(s) replaced by '?'", who, fixed.c_str(), bad);
  return xmlrpc_string_new_lp(env, fixed.size(), fixed.data());
}

void xr_struct_set(xmlrpc_env* env, xmlrpc_value* st, const char* key, xmlrpc_value* v) {
  if (!v) return;
  if (!env->fault_occurred) xmlrpc_struct_set_value(env, st, key, v);
  xmlrpc_DECREF(v);
}

void xr_struct_set_int(xmlrpc_env* env, xmlrpc_value* st, const char* key, int v) {
  // Tested before the value is built, as xmlrpc-c constructors expect an env without a fault.
  if (env->fault_occurred) return;
  xr_struct_set(env, st, key, xmlrpc_int_new(env, v));
}

void xr_struct_set_i8(xmlrpc_env* env, xmlrpc_value* st, const char* key, int64_t v) {
  if (env->fault_occurred) return;
  xr_struct_set(env, st, key, xmlrpc_i8_new(env, v));
}

void xr_struct_set_string(xmlrpc_env* env, xmlrpc_value* st, const char* key, const std::string& v,
                          const char* who) {
  if (env->fault_occurred) return;
  xr_struct_set(env, st, key, xr_string_new(env, v, who));
}

void xr_array_append(xmlrpc_env* env, xmlrpc_value* arr, xmlrpc_value* v) {
  if (!v) return;
  if (!env->fault_occurred) xmlrpc_array_append_item(env, arr, v);
  xmlrpc_DECREF(v);
}

xmlrpc_value* xr_result_struct(xmlrpc_env* env, int result) {
  xmlrpc_value* st = xmlrpc_struct_new(env);
  if (env->fault_occurred) return nullptr;
  // A fault here still returns st, which the caller must release; env tells of the failure.
  xr_struct_set_int(env, st, "result", result);
  return st;
}
