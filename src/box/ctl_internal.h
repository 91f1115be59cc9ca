// What the VantrelBox.* handlers share: the bus of a request, the replies
// led by "result" then "state", and the handler table of ctl_init.
#pragma once
#include <xmlrpc-c/base.h>

#include <string>
#include <vector>

#include "box_ctx.h"
#include "rpc_server.h"
#include "vantrelbox.h"

// The bus of a request, or NULL for an index outside 0..count-1.
bus* ctl_bus(void* data, int index);

// {"result": r, "state": st}.
xmlrpc_value* ctl_reply_state(xmlrpc_env* env, int r, const vantrelbox_state& st);
// The same for r >= 0; {"result": r} alone for a negative r.
xmlrpc_value* ctl_reply(xmlrpc_env* env, int r, const vantrelbox_state& st);
// {"result": r, "event": line, "state": st}.
xmlrpc_value* ctl_reply_event(xmlrpc_env* env, int r, const std::string& line, const vantrelbox_state& st);
// Adds key: v (consumed) to a reply; the reply, or NULL after a fault.
xmlrpc_value* ctl_reply_add(xmlrpc_env* env, xmlrpc_value* reply, const char* key, xmlrpc_value* v);
// Logs "<handler>: xmlrpc_decompose_value(<what>) failed" (error); NULL,
// the fault stays in env for the caller.
xmlrpc_value* ctl_decode_failed(const char* handler, const char* what);

// The (i) methods: decode the bus index (logging "<handler>: ... 'bus idx'"
// on failure), run the operation, reply. log_call writes "<handler>: i=%d".
using ctl_bus_op = int (*)(bus* b, vantrelbox_state* st);
xmlrpc_value* ctl_bus_only(xmlrpc_env* env, xmlrpc_value* params, void* data, ctl_bus_op op, const char* handler,
                           bool log_call = false);
// The (is) methods with a playlist name: the name becomes "<path>/<name>.ply"
// inside the bus path (a refused name answers its code), then the
// operation runs on it. what is the decode failure's text.
using ctl_file_op = int (*)(bus* b, const std::string& path, vantrelbox_state* st);
xmlrpc_value* ctl_named(xmlrpc_env* env, xmlrpc_value* params, void* data, ctl_file_op op, const char* handler,
                        const char* what = "'bus idx', 'playlist name'");

// The handler groups, each adding its methods to the table by name.
void ctl_bus_handlers(std::vector<rpc_method>* out);
void ctl_read_handlers(std::vector<rpc_method>* out);
void ctl_edit_handlers(std::vector<rpc_method>* out);
void ctl_playlist_handlers(std::vector<rpc_method>* out);
void ctl_snapshot_handlers(std::vector<rpc_method>* out);
void ctl_view_handlers(std::vector<rpc_method>* out);

// The relay of the library's and the engine's namespaces to bus 0.
xmlrpc_value* ctl_method_default(xmlrpc_env* env, const char* host, const char* method, xmlrpc_value* params,
                                 void* server_data);

// Reads an array of one-element arrays "(I)" into values; the count, or
// -14 after logging "<who>: xmlrpc_array_size failed: ..." (or the item's
// read or decode failure). who is the handler's log name.
int ctl_read_i8_list(xmlrpc_value* array, const char* who, std::vector<int64_t>* values);
