// The one XML-RPC server shell behind every service's ctl_init, ctl_run,
// ctl_stop and ctl_release: a method registry with the service instance as
// server data, an optional default method, and an Abyss server on the port.
// Every request body passes xml_screen() before the registry parses it.
#pragma once
#include <xmlrpc-c/server.h>
#include <xmlrpc-c/server_abyss.h>

#include <string>
#include <vector>

struct rpc_method {
  const char* name;
  xmlrpc_method2 fn;
};

constexpr unsigned int RPC_MIN_CONNECTIONS = 256;
constexpr unsigned int RPC_REQUEST_TIMEOUT_S = 5;
constexpr unsigned int RPC_KEEPALIVE_TIMEOUT_S = 5;

struct rpc_server_config {
  unsigned int port = 0;
  // Bind 127.0.0.1 and an ephemeral port instead of every address on
  // `port` (in-process test stubs); bound_port() tells the port.
  bool loopback_any_port = false;
  // Connections served at once (each its own thread) and waiting to be
  // accepted. Either is raised to RPC_MIN_CONNECTIONS: a peer that holds
  // connections open (slow senders, idle keep-alive clients) must not take
  // every slot, and 200 clients at once are all served.
  unsigned int max_conn = RPC_MIN_CONNECTIONS;
  unsigned int max_conn_backlog = RPC_MIN_CONNECTIONS;
  // Seconds a connection has to deliver a request's head (and each part
  // of its body) once it has begun, and seconds an idle connection is kept
  // waiting for its next request.
  unsigned int request_timeout_s = RPC_REQUEST_TIMEOUT_S;
  unsigned int keepalive_timeout_s = RPC_KEEPALIVE_TIMEOUT_S;
  // Stack of each connection thread's method call: handlers reach deep
  // into media libraries, and sanitizer builds need several times more.
  size_t method_stack_size = 1u << 20;
  void* server_data = nullptr;
  std::vector<rpc_method> methods;
  xmlrpc_default_method default_method = nullptr;
  void* default_data = nullptr;
};

class RpcServer {
 public:
  RpcServer() = default;
  ~RpcServer() { release(); }
  RpcServer(const RpcServer&) = delete;
  RpcServer& operator=(const RpcServer&) = delete;

  // 0, or -14 after logging the failed step ("ctl_init: ... failed").
  int init(const rpc_server_config& cfg);
  // Serves in the calling thread until stop(); 0, or -22 without a server.
  int run();
  int stop();
  void release();
  unsigned int bound_port() const { return bound_port_; }

 private:
  static void process_call(xmlrpc_env* env, void* arg, const char* xml, size_t len, TSession* session,
                           xmlrpc_mem_block** response);
  xmlrpc_registry* registry_ = nullptr;
  TServer server_ = {};
  bool created_ = false;  // server_ holds an Abyss server
  bool inited_ = false;   // and it is listening
  size_t max_depth_ = 0;
  int socket_ = -1;
  unsigned int bound_port_ = 0;
  bool global_init_ = false;
};
