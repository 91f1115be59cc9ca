// The VantrelFileTransfer.* methods and the service's default method.
#pragma once
#include <xmlrpc-c/base.h>

#include <vector>

#include "rpc_server.h"
#include "vantrel_sched.h"

// The reply structs of a request and of a target (its password masked);
// nullptr, logged, when the struct cannot be built.
xmlrpc_value* req2xmlrpc(const vantrel_transfer_request& r);
xmlrpc_value* target2xmlrpc(const vantrel_transfer_target& t);

std::vector<rpc_method> transfer_methods();
// "VantrelLib." calls go to --lib unchanged; any other name gets fault 1.
xmlrpc_value* ctl_method_default(xmlrpc_env* env, const char* host, const char* method, xmlrpc_value* params,
                                 void* server_data);
