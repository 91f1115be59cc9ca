#include "screened_transport.h"

#include <xmlrpc-c/transport.h>

#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "xml_screen.h"

namespace {

// One screened client's transport and what its calls share.
struct Screened {
  xmlrpc_client_transport* transport = nullptr;
  // One call at a time on a transport, as the library's own synchronous
  // call has it; the interrupt flag below belongs to that one call.
  std::mutex call_lock;
  // Set while a reply runs over the XML size limit: the curl transport
  // then aborts the transfer at its next progress report.
  int interrupt = 0;
};

std::mutex g_lock;
// Each screened client's state by its client (for the destruction) and by
// its transport (for the calls), destroyed after its client.
std::map<xmlrpc_client*, Screened*> g_clients;
std::map<xmlrpc_client_transport*, Screened*> g_transports;

// The state of one call carried through the transport's asynchronous
// interface: there only does it report the reply's bytes as they arrive.
struct CallState {
  Screened* screened = nullptr;
  size_t limit = 0;
  bool done = false;
  bool over = false;
  double got = 0;
  xmlrpc_env fault;
  xmlrpc_mem_block* response = nullptr;
};

void on_progress(struct xmlrpc_call_info* info, struct xmlrpc_progress_data data) {
  auto* s = reinterpret_cast<CallState*>(info);
  // Replies are parsed whole and refused above the limit anyway: a peer
  // that keeps sending is cut off here instead of being buffered.
  if (data.response.now > static_cast<double>(s->limit)) {
    s->over = true;
    s->got = data.response.now;
    s->screened->interrupt = 1;
  }
}

void on_complete(struct xmlrpc_call_info* info, xmlrpc_mem_block* response, xmlrpc_env env) {
  auto* s = reinterpret_cast<CallState*>(info);
  s->done = true;
  if (s->over) return;
  if (env.fault_occurred) {
    xmlrpc_env_set_fault(&s->fault, env.fault_code, env.fault_string ? env.fault_string : "");
    return;
  }
  if (!response) return;
  // The transport frees its block after this callback; the caller of a
  // synchronous call owns the one it is given.
  size_t n = XMLRPC_MEMBLOCK_SIZE(char, response);
  s->response = XMLRPC_MEMBLOCK_NEW(char, &s->fault, n);
  if (s->fault.fault_occurred) {
    s->response = nullptr;
    return;
  }
  if (n) memcpy(XMLRPC_MEMBLOCK_CONTENTS(char, s->response), XMLRPC_MEMBLOCK_CONTENTS(char, response), n);
}

Screened* screened_of(xmlrpc_client_transport* transport) {
  std::lock_guard<std::mutex> g(g_lock);
  auto it = g_transports.find(transport);
  return it == g_transports.end() ? nullptr : it->second;
}

// The transfer, stopped once the reply passes the XML size limit; a reply
// within it comes back as the library's synchronous call gives it.
void bounded_call(xmlrpc_env* env, xmlrpc_client_transport* transport, const xmlrpc_server_info* server,
                  xmlrpc_mem_block* call_xml, xmlrpc_mem_block** response) {
  Screened* screened = screened_of(transport);
  if (!screened) {
    xmlrpc_curl_transport_ops.call(env, transport, server, call_xml, response);
    return;
  }
  std::lock_guard<std::mutex> g(screened->call_lock);
  CallState s;
  s.screened = screened;
  s.limit = xmlrpc_limit_get(XMLRPC_XML_SIZE_LIMIT_ID);
  xmlrpc_env_init(&s.fault);
  screened->interrupt = 0;
  xmlrpc_curl_transport_ops.send_request(env, transport, server, call_xml, on_complete, on_progress,
                                         reinterpret_cast<struct xmlrpc_call_info*>(&s));
  if (env->fault_occurred) {
    xmlrpc_env_clean(&s.fault);
    return;
  }
  // The transfer is finished before s goes: an interrupted wait returns
  // with the aborted transfer still to be collected.
  while (!s.done) {
    xmlrpc_curl_transport_ops.finish_asynch(transport, timeout_no, 0);
    screened->interrupt = 0;
  }
  if (s.over) {
    xmlrpc_env_set_fault_formatted(env, XMLRPC_LIMIT_EXCEEDED_ERROR,
                                   "Unable to make sense of XML-RPC response from server.  XML-RPC response too "
                                   "large.  Our limit is %zu characters.  We stopped reading at %.0f characters",
                                   s.limit, s.got);
  } else if (s.fault.fault_occurred) {
    xmlrpc_env_set_fault(env, s.fault.fault_code, s.fault.fault_string);
  } else {
    *response = s.response;
    s.response = nullptr;
  }
  if (s.response) XMLRPC_MEMBLOCK_FREE(char, s.response);
  xmlrpc_env_clean(&s.fault);
}

void screened_call(xmlrpc_env* env, xmlrpc_client_transport* transport, const xmlrpc_server_info* server,
                   xmlrpc_mem_block* call_xml, xmlrpc_mem_block** response) {
  bounded_call(env, transport, server, call_xml, response);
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
  auto* screened = new Screened();
  screened->transport = transport;
  xmlrpc_curl_transport_ops.set_interrupt(transport, &screened->interrupt);
  {
    // Known before the client exists, so no call can miss it.
    std::lock_guard<std::mutex> g(g_lock);
    g_transports[transport] = screened;
  }
  struct xmlrpc_clientparms parms = {};
  parms.transportOpsP = &screened_ops();
  parms.transportP = transport;
  xmlrpc_client* client = nullptr;
  xmlrpc_client_create(env, XMLRPC_CLIENT_NO_FLAGS, name, version, &parms, XMLRPC_CPSIZE(transportP), &client);
  std::lock_guard<std::mutex> g(g_lock);
  if (env->fault_occurred) {
    g_transports.erase(transport);
    xmlrpc_curl_transport_ops.destroy(transport);
    delete screened;
    return nullptr;
  }
  g_clients[client] = screened;
  return client;
}

void screened_client_destroy(xmlrpc_client* client) {
  if (!client) return;
  Screened* screened = nullptr;
  {
    std::lock_guard<std::mutex> g(g_lock);
    auto it = g_clients.find(client);
    if (it != g_clients.end()) {
      screened = it->second;
      g_clients.erase(it);
    }
  }
  xmlrpc_client_destroy(client);
  if (!screened) return;
  {
    std::lock_guard<std::mutex> g(g_lock);
    g_transports.erase(screened->transport);
  }
  xmlrpc_curl_transport_ops.destroy(screened->transport);
  delete screened;
}
