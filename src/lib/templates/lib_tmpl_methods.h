// The library service's template, build and font methods, as handlers of
// its XML-RPC server (server data: the service's lib_ctx).
#pragma once
#include <xmlrpc-c/base.h>

#include <vector>

#include "rpc_server.h"

xmlrpc_value* ctl_method_LibTemplateBuild(xmlrpc_env* env, xmlrpc_value* params, void* server_data, void*);
xmlrpc_value* ctl_method_LibListTemplates(xmlrpc_env* env, xmlrpc_value* params, void* server_data, void*);
xmlrpc_value* ctl_method_LibListTemplateVars(xmlrpc_env* env, xmlrpc_value* params, void* server_data, void*);
xmlrpc_value* ctl_method_LibTemplateGet(xmlrpc_env* env, xmlrpc_value* params, void* server_data, void*);
xmlrpc_value* ctl_method_LibTemplateSet(xmlrpc_env* env, xmlrpc_value* params, void* server_data, void*);
xmlrpc_value* ctl_method_LibTemplateAdd(xmlrpc_env* env, xmlrpc_value* params, void* server_data, void*);
xmlrpc_value* ctl_method_LibTemplateDel(xmlrpc_env* env, xmlrpc_value* params, void* server_data, void*);
xmlrpc_value* ctl_method_LibTemplateClone(xmlrpc_env* env, xmlrpc_value* params, void* server_data, void*);
xmlrpc_value* ctl_method_LibTemplateRename(xmlrpc_env* env, xmlrpc_value* params, void* server_data, void*);
xmlrpc_value* ctl_method_LibTemplateReplace(xmlrpc_env* env, xmlrpc_value* params, void* server_data, void*);
xmlrpc_value* ctl_method_LibTemplateFonts(xmlrpc_env* env, xmlrpc_value* params, void* server_data, void*);
xmlrpc_value* ctl_method_LibTemplateFonts2(xmlrpc_env* env, xmlrpc_value* params, void* server_data, void*);

// The rows for the library's method table, in its order.
std::vector<rpc_method> lib_template_methods();
// Releases what the font listings keep for the process; call once at exit,
// after the server has stopped.
void lib_templates_release();
