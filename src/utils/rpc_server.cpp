#include "rpc_server.h"

#include <arpa/inet.h>
#include <libxml/parser.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "log.h"
#include "xr.h"

int RpcServer::init(const rpc_server_config& cfg) {
  XrEnv env;
  xmlInitParser();
  registry_ = xmlrpc_registry_new(env.get());
  if (env.failed()) {
    log_msg(LOG_ERROR, "ctl_init: xmlrpc_registry_new failed");
    return -14;
  }
  for (const auto& m : cfg.methods) {
    struct xmlrpc_method_info3 info = {};
    info.methodName = m.name;
    info.methodFunction = m.fn;
    info.serverInfo = cfg.server_data;
    info.stackSize = cfg.method_stack_size;
    xmlrpc_registry_add_method3(env.get(), registry_, &info);
    if (env.failed()) {
      log_msg(LOG_ERROR, "ctl_init: xmlrpc_registry_add_method3(%s) failed: %s (%d)", m.name, env.text(), env.code());
      return -14;
    }
  }
  if (cfg.default_method) {
    xmlrpc_registry_set_default_method(env.get(), registry_, cfg.default_method,
                                       cfg.default_data ? cfg.default_data : cfg.server_data);
  }
  // The registry's own system.shutdown stays disabled (no shutdown function).
  xmlrpc_server_abyss_global_init(env.get());
  if (env.failed()) {
    log_msg(LOG_ERROR, "ctl_init: xmlrpc_server_abyss_global_init failed");
    return -14;
  }
  global_init_ = true;

  xmlrpc_server_abyss_parms parms = {};
  parms.config_file_name = nullptr;
  parms.registryP = registry_;
  parms.port_number = cfg.port;
  parms.log_file_name = nullptr;
  parms.max_conn = cfg.max_conn;
  parms.max_conn_backlog = cfg.max_conn_backlog;
  bound_port_ = cfg.port;
  if (cfg.loopback_any_port) {
    socket_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = 0;
    socklen_t len = sizeof sa;
    if (socket_ < 0 || bind(socket_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        getsockname(socket_, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
      log_msg(LOG_ERROR, "ctl_init: xmlrpc_server_abyss_create failed");
      return -14;
    }
    bound_port_ = ntohs(sa.sin_port);
    parms.socket_bound = true;
    parms.socket_handle = socket_;
  }
  xmlrpc_server_abyss_create(env.get(), &parms, XMLRPC_APSIZE(max_conn_backlog), &server_);
  if (env.failed()) {
    log_msg(LOG_ERROR, "ctl_init: xmlrpc_server_abyss_create failed");
    server_ = nullptr;
    return -14;
  }
  // xmlrpc_server_abyss_setup_sig is deliberately not called: its SIGCHLD
  // reaper would steal the children our own waits are for.
  return 0;
}

int RpcServer::run() {
  if (!server_) return -22;
  XrEnv env;
  xmlrpc_server_abyss_run_server(env.get(), server_);
  if (env.failed()) {
    log_msg(LOG_ERROR, "ctl_run: xmlrpc_server_abyss_run_server failed: %s (%d)", env.text(), env.code());
  } else {
    log_msg(LOG_INFO, "ctl_run: xmlrpc_server_abyss_run_server finished");
  }
  return 0;
}

int RpcServer::stop() {
  if (!server_) return -22;
  XrEnv env;
  xmlrpc_server_abyss_terminate(env.get(), server_);
  return 0;
}

void RpcServer::release() {
  if (server_) {
    xmlrpc_server_abyss_destroy(server_);
    server_ = nullptr;
  }
  if (global_init_) {
    xmlrpc_server_abyss_global_term();
    global_init_ = false;
  }
  if (registry_) {
    xmlrpc_registry_free(registry_);
    registry_ = nullptr;
  }
  if (socket_ >= 0) {
    close(socket_);
    socket_ = -1;
  }
}
