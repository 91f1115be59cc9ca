#include "rpc_server.h"

#include <arpa/inet.h>
#include <libxml/parser.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "log.h"
#include "xml_screen.h"
#include "xr.h"

int RpcServer::init(const rpc_server_config& cfg) {
  XrEnv env;
  xmlInitParser();
  max_depth_ = xml_screen_max_depth();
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
    created_ = ServerCreateSocket(&server_, "XmlRpcServer", socket_, nullptr, nullptr);
  } else {
    created_ = ServerCreate(&server_, "XmlRpcServer", static_cast<xmlrpc_uint16_t>(cfg.port), nullptr, nullptr);
  }
  if (!created_) {
    log_msg(LOG_ERROR, "ctl_init: xmlrpc_server_abyss_create failed");
    return -14;
  }
  // A peer that sends its request slowly or keeps its connection idle holds
  // one connection thread. The library gives a request's head the request
  // time-out from its first byte (each wait for more of a body too) and a
  // new or idle connection the keep-alive time-out for its next request;
  // with threads enough for many such peers, the others are still served.
  ServerSetMaxConn(&server_, std::max(cfg.max_conn, RPC_MIN_CONNECTIONS));
  ServerSetMaxConnBacklog(&server_, std::max(cfg.max_conn_backlog, RPC_MIN_CONNECTIONS));
  ServerSetTimeout(&server_, cfg.request_timeout_s);
  ServerSetKeepaliveTimeout(&server_, cfg.keepalive_timeout_s);
  // Our own processor on "/RPC2" screens each body, then hands it to the
  // registry exactly as the library's own handler would.
  xmlrpc_server_abyss_handler_parms hp = {};
  hp.xml_processor = &RpcServer::process_call;
  hp.xml_processor_arg = this;
  hp.xml_processor_max_stack = xmlrpc_registry_max_stackSize(registry_);
  hp.uri_path = "/RPC2";
  hp.chunk_response = false;
  hp.allow_origin = nullptr;
  xmlrpc_server_abyss_set_handler3(env.get(), &server_, &hp, XMLRPC_AHPSIZE(allow_origin));
  if (env.failed()) {
    log_msg(LOG_ERROR, "ctl_init: xmlrpc_server_abyss_create failed");
    log_msg(LOG_ERROR, "ctl_init: %s (%d)", env.text(), env.code());
    return -14;
  }
  // Any other URI answers 404; no file is ever served.
  xmlrpc_server_abyss_set_default_handler(&server_);
  const char* error = nullptr;
  ServerInit2(&server_, &error);
  if (error) {
    log_msg(LOG_ERROR, "ctl_init: xmlrpc_server_abyss_create failed");
    log_msg(LOG_ERROR, "ctl_init: %s", error);
    free(const_cast<char*>(error));
    return -14;
  }
  inited_ = true;
  // xmlrpc_server_abyss_setup_sig is deliberately not called: its SIGCHLD
  // reaper would steal the children our own waits are for.
  return 0;
}

void RpcServer::process_call(xmlrpc_env* env, void* arg, const char* xml, size_t len, TSession* session,
                             xmlrpc_mem_block** response) {
  auto* self = static_cast<RpcServer*>(arg);
  std::string why;
  if (xml_screen(xml, len, self->max_depth_, &why) == 0) {
    xmlrpc_registry_process_call2(env, self->registry_, xml, len, session, response);
    return;
  }
  log_msg(LOG_ERROR, "ctl_server: request of %zu bytes refused: %s", len, why.c_str());
  XrEnv fault;
  xmlrpc_env_set_fault_formatted(fault.get(), XML_SCREEN_FAULT, "Call XML not a proper XML-RPC call.  %s",
                                 why.c_str());
  xmlrpc_mem_block* out = XMLRPC_MEMBLOCK_NEW(char, env, 0);
  if (env->fault_occurred) return;
  xmlrpc_serialize_fault(env, out, fault.get());
  if (env->fault_occurred) {
    XMLRPC_MEMBLOCK_FREE(char, out);
    return;
  }
  *response = out;
}

int RpcServer::run() {
  if (!inited_) return -22;
  ServerRun(&server_);
  log_msg(LOG_INFO, "ctl_run: xmlrpc_server_abyss_run_server finished");
  return 0;
}

int RpcServer::stop() {
  if (!inited_) return -22;
  ServerTerminate(&server_);
  return 0;
}

void RpcServer::release() {
  if (created_) {
    ServerFree(&server_);
    server_ = {};
    created_ = false;
    inited_ = false;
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
