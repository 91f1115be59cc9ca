// The process-wide XML-RPC client: started once, by a service's ctl_init or
// by the client library's single-client build, and the relay helper that
// forwards a call unchanged through it.
#pragma once
#include <xmlrpc-c/client.h>

#include <string>

// 0; -17 when it already runs; -14 when xmlrpc-c refused (err holds the
// library's text and code when given).
int global_client_start(const char* name, const char* version, std::string* err = nullptr);
void global_client_stop();
// The client, or nullptr before start / after stop.
xmlrpc_client* global_client();

// Calls url with the same method name and parameter array and returns the
// answer unchanged; a peer's fault is left in env with the peer's own code
// and text (without xmlrpc-c's "RPC failed at server." words), a transport
// error as xmlrpc-c gives it.
xmlrpc_value* global_client_relay(xmlrpc_env* env, const std::string& url, const char* method,
                                  xmlrpc_value* params);
