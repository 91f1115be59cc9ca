// The library's XML-RPC server: item and directory methods, the item
// record, and the relay of foreign namespaces.
#pragma once
#include <xmlrpc-c/base.h>

#include <string>
#include <vector>

#include "lib_ctx.h"
#include "rpc_server.h"

constexpr const char* LIB_PROGRAM = "VantrelLib";
constexpr const char* LIB_VERSION = "v1.2-1001-g93a5c2c";

// more: the rows of the method groups that live in their own libraries
// (items, overlays, subclips, variables, cues, searches; templates and fonts).
int ctl_init(lib_ctx* ctx, const std::vector<rpc_method>& more = {});
int ctl_run(lib_ctx* ctx);
int ctl_stop(lib_ctx* ctx);
void ctl_release(lib_ctx* ctx);
// A new vantrel_meta_item for a registered path, or nullptr.
xmlrpc_value* ctl_meta(lib_ctx* ctx, xmlrpc_env* env, const std::string& path);
// -13 when a "." or ".." component is left after dropping the sanitiser's
// characters, else 0.
int ctl_name_check(const std::string& name);
