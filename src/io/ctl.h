// The XML-RPC face of the engine: the registry, the Abyss server on --port
// and the process-wide client that reaches the library service.
#pragma once
#include <vector>

#include "io_ctx.h"
#include "rpc_server.h"

struct ctl_object {
  RpcServer server;
};

// The engine's methods and its default method (relays); the server data of
// every entry is the io_ctx.
std::vector<rpc_method> ctl_method_table();
xmlrpc_default_method ctl_default_method();

// -22 without a record, -12 when the control record cannot be allocated,
// -14 (logged) when a step fails.
int ctl_init(io_ctx* ctx);
int ctl_run(io_ctx* ctx);
int ctl_stop(io_ctx* ctx);
int ctl_release(io_ctx* ctx);
