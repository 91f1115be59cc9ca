// The control server of VantrelBox1: the VantrelBox.* methods on "/RPC2",
// and the relay of the library's and the engine's namespaces to bus 0.
#include <cstring>
#include <mutex>
#include <new>
#include <string>

#include "ctl_internal.h"
#include "global_client.h"
#include "log.h"

namespace {

// The methods in the order peers see them registered.
constexpr const char* kMethods[] = {
    "GetState",      "Run",          "InsertEvent",     "InsertEvent2",    "UpdateEvent",    "UpdateEvent2",
    "GetEvent",      "DeleteEvent",  "DeleteEvents",    "DeleteEvents2",   "ListPlaylists",  "LoadPlaylist",
    "SavePlaylist",  "ClosePlaylist", "AppendPlaylist", "Take",            "TakeN",          "Preview",
    "LibList",       "GetEvents",    "GetEvents2",      "SearchEvent",     "AbsentList",     "ErrorFlagList",
    "Fallback",      "TrimPadEvent", "ResetEventsTC",   "SnapshotLoad",    "SnapshotSave",   "SnapshotNew",
    "SnapshotDestroy", "SnapshotCurr", "SnapshotGetEvent", "SnapshotAddEvent",
};

// The signal thread stops the server while the main thread may be creating
// or releasing it.
std::mutex g_ctl_lock;

// Every handler's full name, made once: the registry keeps the pointers.
const std::vector<rpc_method>& method_table() {
  static const std::vector<rpc_method> table = [] {
    std::vector<rpc_method> handlers;
    ctl_bus_handlers(&handlers);
    ctl_read_handlers(&handlers);
    ctl_edit_handlers(&handlers);
    ctl_playlist_handlers(&handlers);
    ctl_snapshot_handlers(&handlers);
    ctl_view_handlers(&handlers);
    static std::vector<std::string> names;
    for (const char* m : kMethods) names.push_back(std::string("VantrelBox.") + m);
    std::vector<rpc_method> out;
    for (size_t i = 0; i < names.size(); ++i) {
      for (const rpc_method& h : handlers)
        if (strcmp(h.name, kMethods[i]) == 0) out.push_back({names[i].c_str(), h.fn});
    }
    return out;
  }();
  return table;
}

}  // namespace

bus* ctl_bus(void* data, int index) {
  box_ctx* ctx = static_cast<box_ctx*>(data);
  if (!ctx || index < 0 || index >= ctx->bus_count) return nullptr;
  return ctx->buses[static_cast<size_t>(index)];
}

xmlrpc_value* ctl_reply_state(xmlrpc_env* env, int r, const vantrelbox_state& st) {
  XrValue reply(xr_result_struct(env, r));
  if (env->fault_occurred) return nullptr;
  xmlrpc_value* s = vantrelbox_state_build(env, &st);
  if (env->fault_occurred) return nullptr;
  xr_struct_set(env, reply.get(), "state", s);
  if (env->fault_occurred) return nullptr;
  return reply.release();
}

xmlrpc_value* ctl_reply(xmlrpc_env* env, int r, const vantrelbox_state& st) {
  if (r < 0) return xr_result_struct(env, r);
  return ctl_reply_state(env, r, st);
}

xmlrpc_value* ctl_reply_event(xmlrpc_env* env, int r, const std::string& line, const vantrelbox_state& st) {
  XrValue reply(xr_result_struct(env, r));
  if (env->fault_occurred) return nullptr;
  xr_struct_set_string(env, reply.get(), "event", line, "ctl_reply_event");
  return ctl_reply_add(env, reply.release(), "state", vantrelbox_state_build(env, &st));
}

xmlrpc_value* ctl_reply_add(xmlrpc_env* env, xmlrpc_value* reply, const char* key, xmlrpc_value* v) {
  XrValue owned(reply);
  if (env->fault_occurred || !reply) {
    if (v) xmlrpc_DECREF(v);
    return nullptr;
  }
  xr_struct_set(env, reply, key, v);
  if (env->fault_occurred) return nullptr;
  return owned.release();
}

xmlrpc_value* ctl_decode_failed(const char* handler, const char* what) {
  log_msg(LOG_ERROR, "%s: xmlrpc_decompose_value(%s) failed", handler, what);
  return nullptr;
}

xmlrpc_value* ctl_method_default(xmlrpc_env* env, const char*, const char* method, xmlrpc_value* params,
                                 void* server_data) {
  bus* b = ctl_bus(server_data, 0);
  const std::string* target = nullptr;
  if (b && strncmp(method, "VantrelLib.", 11) == 0) target = &b->lib_url;
  if (b && strncmp(method, "VantrelIO.", 10) == 0) target = &b->io_url;
  if (!target) {
    xmlrpc_env_set_fault_formatted(env, 1, "%s: method %s not bypassed", "ctl_method_default", method);
    return nullptr;
  }
  // The peer's answer or fault goes back unchanged; no bus lock is held.
  return global_client_relay(env, *target, method, params);
}

int ctl_init(box_ctx* ctx) {
  if (!ctx) return -22;
  RpcServer* server = new (std::nothrow) RpcServer();
  if (!server) return -12;
  std::lock_guard<std::mutex> lk(g_ctl_lock);
  ctx->control = server;
  rpc_server_config cfg;
  cfg.port = ctx->port;
  cfg.server_data = ctx;
  cfg.methods = method_table();
  cfg.default_method = ctl_method_default;
  // Many pollers stay connected (keep-alive) while a slow reader holds its
  // connection for long: with every slot taken, the server accepts nothing
  // until its oldest connection ends, and a reconnecting poller waits
  // seconds. As many slots as the library has.
  cfg.max_conn = 128;
  cfg.max_conn_backlog = 128;
  if (server->init(cfg) != 0) return -14;
  std::string err;
  if (global_client_start(BOX_PROGRAM, BOX_VERSION, &err) != 0) {
    log_msg(LOG_ERROR, "ctl_init: xmlrpc_client_init2 failed");
    log_msg(LOG_ERROR, "ctl_init: %s", err.c_str());
    return -14;
  }
  return 0;
}

int ctl_run(box_ctx* ctx) {
  RpcServer* server = nullptr;
  {
    std::lock_guard<std::mutex> lk(g_ctl_lock);
    if (!ctx || !ctx->control) return -22;
    server = ctx->control;
  }
  // The XML size limit is the process's, set once at the start of main.
  return server->run();
}

int ctl_stop(box_ctx* ctx) {
  std::lock_guard<std::mutex> lk(g_ctl_lock);
  if (!ctx || !ctx->control) return -22;
  ctx->control->stop();
  return 0;
}

int ctl_release(box_ctx* ctx) {
  std::lock_guard<std::mutex> lk(g_ctl_lock);
  if (!ctx || !ctx->control) return -22;
  RpcServer* server = ctx->control;
  ctx->control = nullptr;
  server->release();
  delete server;
  global_client_stop();
  return 0;
}
