// The library service's thumbnail, overlay, subclip, variable, cue and
// search methods, as handlers of its XML-RPC server (server data: the
// service's lib_ctx).
#pragma once
#include <xmlrpc-c/base.h>

#include <vector>

#include "rpc_server.h"

xmlrpc_value* ctl_method_LibThumbItem(xmlrpc_env* env, xmlrpc_value* params, void* server_data, void*);
xmlrpc_value* ctl_method_LibBasenameOverlay(xmlrpc_env* env, xmlrpc_value* params, void* server_data, void*);
xmlrpc_value* ctl_method_LibThumbOverlay(xmlrpc_env* env, xmlrpc_value* params, void* server_data, void*);
xmlrpc_value* ctl_method_OverlaysList(xmlrpc_env* env, xmlrpc_value* params, void* server_data, void*);
xmlrpc_value* ctl_method_LibListOverlays2(xmlrpc_env* env, xmlrpc_value* params, void* server_data, void*);
xmlrpc_value* ctl_method_LibRegisterSubclip(xmlrpc_env* env, xmlrpc_value* params, void* server_data, void*);
xmlrpc_value* ctl_method_LibListSubclips(xmlrpc_env* env, xmlrpc_value* params, void* server_data, void*);
xmlrpc_value* ctl_method_LibDeleteSubclip(xmlrpc_env* env, xmlrpc_value* params, void* server_data, void*);
xmlrpc_value* ctl_method_LibSearchItem(xmlrpc_env* env, xmlrpc_value* params, void* server_data, void*);
xmlrpc_value* ctl_method_LibRegisterVar(xmlrpc_env* env, xmlrpc_value* params, void* server_data, void*);
xmlrpc_value* ctl_method_LibDeleteVar(xmlrpc_env* env, xmlrpc_value* params, void* server_data, void*);
xmlrpc_value* ctl_method_LibListVars(xmlrpc_env* env, xmlrpc_value* params, void* server_data, void*);
xmlrpc_value* ctl_method_LibVarItem(xmlrpc_env* env, xmlrpc_value* params, void* server_data, void*);
xmlrpc_value* ctl_method_LibRegisterCue(xmlrpc_env* env, xmlrpc_value* params, void* server_data, void*);
xmlrpc_value* ctl_method_LibSearchItemDurRange(xmlrpc_env* env, xmlrpc_value* params, void* server_data, void*);

// The rows for the library's method table, each with its table name. The
// table interleaves them with the other methods; these keep its order.
std::vector<rpc_method> lib_item_methods();
