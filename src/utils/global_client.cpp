/*
 * Keeps one XML-RPC client for the process behind a mutex and forwards calls through it. Starting
 * sets up the library's global state and then creates the client; stopping undoes both in reverse
 * order. A relay fetches the shared pointer, makes the call and restores the peer's own fault
 * text.
 */
#include "global_client.h"

#include <cstring>
#include <mutex>

#include "screened_transport.h"

namespace {
std::mutex g_lock;
xmlrpc_client* g_client = nullptr;
}  // namespace

int global_client_start(const char* name, const char* version, std::string* err) {
  std::lock_guard<std::mutex> g(g_lock);
  if (g_client) return -17;
  xmlrpc_env env;
  xmlrpc_env_init(&env);
  xmlrpc_client_setup_global_const(&env);
  if (!env.fault_occurred) {
    g_client = screened_client_create(&env, name, version);
    // Undoes the set-up when only the client failed, so a later start begins afresh.
    if (env.fault_occurred) xmlrpc_client_teardown_global_const();
  }
  int r = 0;
  if (env.fault_occurred) {
    if (err) *err = std::string(env.fault_string ? env.fault_string : "") + " (" + std::to_string(env.fault_code) + ")";
    g_client = nullptr;
    r = -14;
  }
  xmlrpc_env_clean(&env);
  return r;
}

void global_client_stop() {
  std::lock_guard<std::mutex> g(g_lock);
  if (!g_client) return;
  screened_client_destroy(g_client);
  g_client = nullptr;
  xmlrpc_client_teardown_global_const();
}

// The lock covers only the reading of the pointer: callers must be done with the client before
// global_client_stop() destroys it.
xmlrpc_client* global_client() {
  std::lock_guard<std::mutex> g(g_lock);
  return g_client;
}

xmlrpc_value* global_client_relay(xmlrpc_env* env, const std::string& url, const char* method,
                                  xmlrpc_value* params) {
  xmlrpc_client* c = global_client();
  if (!c) {
    xmlrpc_env_set_fault_formatted(env, -14, "%s: no XML-RPC client", "global_client_relay");
    return nullptr;
  }
  xmlrpc_server_info* server = xmlrpc_server_info_new(env, url.c_str());
  if (env->fault_occurred) return nullptr;
  xmlrpc_value* result = nullptr;
  xmlrpc_client_call2(env, c, server, method, params, &result);
  xmlrpc_server_info_free(server);
  // The caller owns the returned value and must release its reference.
  if (!env->fault_occurred) return result;
  // xmlrpc-c puts its own words in front of a peer's fault text; a relay
  // hands on the peer's code and text as they are.
  static const char kClientPrefix[] = "RPC failed at server.  ";
  if (env->fault_string && strncmp(env->fault_string, kClientPrefix, sizeof kClientPrefix - 1) == 0) {
    // Text and code are copied first because xmlrpc_env_clean frees the fault string. "RPC failed
    // at server.  No such item" becomes "No such item"; a fault without the prefix stays
    // untouched.
    std::string text = env->fault_string + sizeof kClientPrefix - 1;
    int code = env->fault_code;
    xmlrpc_env_clean(env);
    xmlrpc_env_init(env);
    xmlrpc_env_set_fault(env, code, text.c_str());
  }
  return nullptr;
}
