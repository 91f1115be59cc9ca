// XML-RPC clients whose replies pass the request screen (xml_screen.h)
// before xmlrpc-c parses them: a peer answering with an unreadable <i8> or
// a deeply nested value would otherwise crash the caller inside the
// library. The transport is the library's own curl transport; only the
// finished reply is looked at, and a refused one becomes fault -503. A
// reply is read only up to the XML size limit (xr_set_xml_limit): a peer
// that sends more, or without end, fails the call with the limit's fault
// (-509) instead of being buffered whole.
#pragma once
#include <xmlrpc-c/client.h>

// Like xmlrpc_client_create(env, XMLRPC_CLIENT_NO_FLAGS, name, version,
// nullptr, 0, &client). xmlrpc_client_setup_global_const must have run.
xmlrpc_client* screened_client_create(xmlrpc_env* env, const char* name, const char* version);
// Destroys a client made by screened_client_create, and its transport.
void screened_client_destroy(xmlrpc_client* client);
