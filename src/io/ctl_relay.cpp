// The library pass-through: forwarders registered by name, the engine's own
// LibBasenameItem (which adds the recording extension) and the default
// method that relays the library's and its relayed services' prefixes.
// None of them takes the engine mutex: a slow library never holds up
// playout control.
#include <xmlrpc-c/base.h>

#include <cstring>

#include "ctl_internal.h"
#include "global_client.h"
#include "log.h"
#include "xr.h"

namespace {

io_ctx* ctx_of(void* data) { return static_cast<io_ctx*>(data); }

// Library methods reachable through the engine under two names each.
constexpr const char* kForwarded[] = {
    "LibBasenameItem", "LibDeleteSubclip", "LibListSubclips", "LibRegisterSubclip", "LibDeleteDir",
    "LibDeleteItem",   "LibListDirs",      "LibListItems",    "LibMetaItem",        "LibRegisterItem",
    "LibThumbItem",    "LibThumbOverlay",  "LibBasenameOverlay", "LibListOverlays", "LibListOverlays2",
    "LibRenameItem",   "LibState",
};
constexpr int kForwardedCount = sizeof kForwarded / sizeof kForwarded[0];

std::string lib_method(int i) { return std::string("VantrelLib.") + kForwarded[i]; }

// The reply or the fault of the library, unchanged.
xmlrpc_value* relay(xmlrpc_env* env, io_ctx* ctx, const char* method, xmlrpc_value* params) {
  return global_client_relay(env, ctx->lib_url, method, params);
}

// Both registered names of each library method, made once: the registry
// keeps only the pointers, for the life of the process.
const std::vector<std::string>& forwarder_names() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> v;
    for (int i = 0; i < kForwardedCount; ++i) {
      v.push_back(lib_method(i));
      v.push_back(i == 0 ? "VantrelFoobar.LibBasenameItem" : std::string("VantrelIO.") + kForwarded[i]);
    }
    return v;
  }();
  return names;
}

template <int I>
xmlrpc_value* ctl_method_lib_forward(xmlrpc_env* env, xmlrpc_value* params, void* data, void*) {
  return relay(env, ctx_of(data), forwarder_names()[2 * I].c_str(), params);
}

template <int... I>
void add_forwarders(std::vector<rpc_method>* out, std::integer_sequence<int, I...>) {
  const std::vector<std::string>& names = forwarder_names();
  const xmlrpc_method2 fns[] = {ctl_method_lib_forward<I>...};
  for (int i = 0; i < kForwardedCount; ++i) {
    out->push_back({names[2 * i + 1].c_str(), fns[i]});
    out->push_back({names[2 * i].c_str(), fns[i]});
  }
}

// The part of "enc" after its last point, the extension of recordings.
std::string enc_extension(io_ctx* ctx) {
  std::string enc = io_setting(ctx, "enc");
  size_t dot = enc.rfind('.');
  return dot == std::string::npos ? std::string() : enc.substr(dot + 1);
}

xmlrpc_value* ctl_method_LibBasenameItem(xmlrpc_env* env, xmlrpc_value* params, void* data, void*) {
  io_ctx* ctx = ctx_of(data);
  XrStr name;
  if (!xr_decompose(env, params, "(s)", name.out())) {
    log_msg(LOG_ERROR, "%s: xmlrpc_decompose_value(name) failed", __func__);
    return nullptr;
  }
  XrValue args(xmlrpc_build_value(env, "(ss)", name.c_str(), enc_extension(ctx).c_str()));
  if (env->fault_occurred) return nullptr;
  return relay(env, ctx, "VantrelLib.LibBasenameItem", args.get());
}

}  // namespace

xmlrpc_value* ctl_method_default(xmlrpc_env* env, const char*, const char* method, xmlrpc_value* params,
                                 void* server_data) {
  static const char* const prefixes[] = {"VantrelFileTranscoder.", "VantrelFileTransfer.", "VantrelLib."};
  for (const char* p : prefixes) {
    if (strncmp(method, p, strlen(p)) == 0) return relay(env, ctx_of(server_data), method, params);
  }
  xmlrpc_env_set_fault_formatted(env, 1, "%s: method %s not bypassed", __func__, method);
  return nullptr;
}

void ctl_relay_methods(std::vector<rpc_method>* out) {
  add_forwarders(out, std::make_integer_sequence<int, kForwardedCount>());
  out->push_back({"VantrelIO.LibBasenameItem", ctl_method_LibBasenameItem});
}
