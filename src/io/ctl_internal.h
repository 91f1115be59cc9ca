// Shared pieces of the engine's method handlers: the clip struct decoder,
// replies, cue registration and the handler tables of each file.
#pragma once
#include <xmlrpc-c/base.h>

#include <string>
#include <vector>

#include "core_types.h"
#include "ctl.h"
#include "io_ctx.h"

// Decodes a clip struct ("name", "in", "dur", "overlay_name", "overlay_pos",
// "cookie", "amap", all required); texts are cut to IO_TEXT_MAX bytes.
// 0, or -14 after logging the decoding failure. env is left clean.
int xmlrpc_value_TO_vantrel_io_clip_t(xmlrpc_value* value, vantrel_io_clip_t* clip);

// Registers a played cue with the library after an insertion; the result is
// ignored (the library counts plays, the engine does not depend on it).
void ctl_register_cue(io_ctx* ctx, const std::string& name);

// Milliseconds since `start_ms` for the "finished in" line.
long long ctl_elapsed_ms(long long start_ms);
// Logs "%s: finished in %lld milisec" and answers {"result": r}.
xmlrpc_value* ctl_finish(xmlrpc_env* env, const char* fn, long long start_ms, int r);

// The caller's IPv4 address and port as "ip:port" ("" when unknown).
std::string ctl_caller(void* call_info);

// A text cut to IO_TEXT_MAX bytes without splitting a character.
std::string ctl_cut(const char* s);

// Handler tables of each group.
void ctl_engine_methods(std::vector<rpc_method>* out);
void ctl_settings_methods(std::vector<rpc_method>* out);
void ctl_template_methods(std::vector<rpc_method>* out);
void ctl_relay_methods(std::vector<rpc_method>* out);

// The default method: relays of the library's and its relayed services'
// prefixes, a fault for anything else.
xmlrpc_value* ctl_method_default(xmlrpc_env* env, const char* call_info, const char* method, xmlrpc_value* params,
                                 void* server_data);
