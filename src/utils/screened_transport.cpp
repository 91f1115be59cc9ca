#include "screened_transport.h"

#include <xmlrpc-c/transport.h>

#include <map>
#include <mutex>
#include <string>

#include "xml_screen.h"

namespace {

std::mutex g_lock;
// Each screened client's transport, destroyed after its client.
std::map<xmlrpc_client*, xmlrpc_client_transport*> g_transports;

void screened_call(xmlrpc_env* env, xmlrpc_client_transport* transport, const xmlrpc_server_info* server,
                   xmlrpc_mem_block* call_xml, xmlrpc_mem_block** response) {
  xmlrpc_curl_transport_ops.call(env, transport, server, call_xml, response);
  if (env->fault_occurred || !response || !*response) return;
  std::string why;
  if (xml_screen(XMLRPC_MEMBLOCK_CONTENTS(char, *response), XMLRPC_MEMBLOCK_SIZE(char, *response),
                 xml_screen_max_depth(), &why) != 0) {
    XMLRPC_MEMBLOCK_FREE(char, *response);
    *response = nullptr;
    xmlrpc_env_set_fault_formatted(env, XML_SCREEN_FAULT, "Response XML not a proper XML-RPC response.  %s",
                                   why.c_str());
  }
}

const xmlrpc_client_transport_ops& screened_ops() {
  static const xmlrpc_client_transport_ops ops = [] {
    xmlrpc_client_transport_ops o = xmlrpc_curl_transport_ops;
    o.call = screened_call;
    return o;
  }();
  return ops;
}

}  // namespace

xmlrpc_client* screened_client_create(xmlrpc_env* env, const char* name, const char* version) {
  xmlrpc_client_transport* transport = nullptr;
  xmlrpc_curl_transport_ops.create(env, 0, name, version, nullptr, 0, &transport);
  if (env->fault_occurred) return nullptr;
  struct xmlrpc_clientparms parms = {};
  parms.transportOpsP = &screened_ops();
  parms.transportP = transport;
  xmlrpc_client* client = nullptr;
  xmlrpc_client_create(env, XMLRPC_CLIENT_NO_FLAGS, name, version, &parms, XMLRPC_CPSIZE(transportP), &client);
  if (env->fault_occurred) {
    xmlrpc_curl_transport_ops.destroy(transport);
    return nullptr;
  }
  std::lock_guard<std::mutex> g(g_lock);
  g_transports[client] = transport;
  return client;
}

void screened_client_destroy(xmlrpc_client* client) {
  if (!client) return;
  xmlrpc_client_transport* transport = nullptr;
  {
    std::lock_guard<std::mutex> g(g_lock);
    auto it = g_transports.find(client);
    if (it != g_transports.end()) {
      transport = it->second;
      g_transports.erase(it);
    }
  }
  xmlrpc_client_destroy(client);
  if (transport) xmlrpc_curl_transport_ops.destroy(transport);
}
