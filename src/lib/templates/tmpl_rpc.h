// The library's template, build and font methods on the wire. The service's
// handlers pass their request and these settings through; each function
// answers the reply value, or NULL with env faulted for a request whose
// parameters cannot be decoded (logged with the handler's name).
#pragma once
#include <xmlrpc-c/base.h>

#include <string>

struct tmpl_rpc_config {
  std::string templates;  // --templates
  std::string fonts;      // --fonts
  int port = 0;           // the library's own --port, for the builder's call back
  std::string builder;    // empty: the script beside the running executable
};

xmlrpc_value* tmpl_rpc_get(xmlrpc_env* env, xmlrpc_value* params, const tmpl_rpc_config& cfg);
xmlrpc_value* tmpl_rpc_set(xmlrpc_env* env, xmlrpc_value* params, const tmpl_rpc_config& cfg);
xmlrpc_value* tmpl_rpc_add(xmlrpc_env* env, xmlrpc_value* params, const tmpl_rpc_config& cfg);
xmlrpc_value* tmpl_rpc_del(xmlrpc_env* env, xmlrpc_value* params, const tmpl_rpc_config& cfg);
xmlrpc_value* tmpl_rpc_clone(xmlrpc_env* env, xmlrpc_value* params, const tmpl_rpc_config& cfg);
xmlrpc_value* tmpl_rpc_rename(xmlrpc_env* env, xmlrpc_value* params, const tmpl_rpc_config& cfg);
xmlrpc_value* tmpl_rpc_replace(xmlrpc_env* env, xmlrpc_value* params, const tmpl_rpc_config& cfg);
xmlrpc_value* tmpl_rpc_build(xmlrpc_env* env, xmlrpc_value* params, const tmpl_rpc_config& cfg);
xmlrpc_value* tmpl_rpc_list(xmlrpc_env* env, xmlrpc_value* params, const tmpl_rpc_config& cfg);
xmlrpc_value* tmpl_rpc_list_vars(xmlrpc_env* env, xmlrpc_value* params, const tmpl_rpc_config& cfg);
xmlrpc_value* tmpl_rpc_fonts(xmlrpc_env* env, xmlrpc_value* params, const tmpl_rpc_config& cfg);
xmlrpc_value* tmpl_rpc_fonts2(xmlrpc_env* env, xmlrpc_value* params, const tmpl_rpc_config& cfg);
