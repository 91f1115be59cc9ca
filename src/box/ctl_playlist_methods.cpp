// Handlers of the named playlists: list, load (with the peer copies),
// save, close and append.
#include "bus_peer.h"
#include "bus_ply_ops.h"
#include "ctl_internal.h"
#include "log.h"

// Turns a playlist name into a path once for all callers, so the operations passed as op deal with
// paths only. The bus must be found first, because the path depends on it.
xmlrpc_value* ctl_named(xmlrpc_env* env, xmlrpc_value* params, void* data, ctl_file_op op, const char* handler,
                        const char* what) {
  int idx = 0;
  XrStr name;
  if (!xr_decompose(env, params, "(is)", &idx, name.out())) return ctl_decode_failed(handler, what);
  bus* b = ctl_bus(data, idx);
  if (!b) return xr_result_struct(env, -22);
  std::string path;
  int r = bus_ply_name_path(b, name.str(), &path);
  // A refused name ends the call with the code of bus_ply_name_path, before op can touch a file or
  // the playlist.
  if (r < 0) return xr_result_struct(env, r);
  vantrelbox_state st{};
  r = op(b, path, &st);
  return ctl_reply(env, r, st);
}

namespace {

// A reserved name of a configured peer first copies that peer's current
// playlist to its file; the file (new, or the older copy) is then loaded
// like any other.
int load_named(bus* b, const std::string& path, vantrelbox_state* st) {
  // The reserved names go through the same path builder as the requested one, so comparing whole
  // paths is enough to recognise them.
  std::string master, slave;
  bus_ply_name_path(b, "peer_master", &master);
  bus_ply_name_path(b, "peer_slave", &slave);
  // Without a configured URL the name is an ordinary playlist and no copy is tried. The copy has
  // to come before the load, which reads the same path.
  if (path == master && !b->peer_master_url.empty())
    bus_peer_download(b->peer_master_url, b->peer_master_bus, path);
  else if (path == slave && !b->peer_slave_url.empty())
    bus_peer_download(b->peer_slave_url, b->peer_slave_bus, path);
  return bus_ply_load(b, path, st);
}

xmlrpc_value* ctl_method_LoadPlaylist(xmlrpc_env* env, xmlrpc_value* params, void* data, void*) {
  // load_named has the signature of ctl_file_op, so the peer copy fits in without a change to
  // ctl_named.
  return ctl_named(env, params, data, load_named, __func__);
}

xmlrpc_value* ctl_method_SavePlaylist(xmlrpc_env* env, xmlrpc_value* params, void* data, void*) {
  return ctl_named(env, params, data, bus_ply_save, __func__);
}

xmlrpc_value* ctl_method_AppendPlaylist(xmlrpc_env* env, xmlrpc_value* params, void* data, void*) {
  return ctl_named(env, params, data, bus_ply_append, __func__);
}

xmlrpc_value* ctl_method_ClosePlaylist(xmlrpc_env* env, xmlrpc_value* params, void* data, void*) {
  // Closing needs no name, so this goes through the helper that takes only a bus index.
  return ctl_bus_only(env, params, data, bus_ply_close, __func__);
}

xmlrpc_value* ctl_method_ListPlaylists(xmlrpc_env* env, xmlrpc_value* params, void* data, void*) {
  int idx = 0;
  if (!xr_decompose(env, params, "(i)", &idx)) return ctl_decode_failed(__func__, "'bus idx'");
  bus* b = ctl_bus(data, idx);
  if (!b) return xr_result_struct(env, -22);
  vantrelbox_state st{};
  std::vector<std::string> names;
  int r = bus_ply_list(b, &names, &st);
  // A failed listing answers its code alone, without "list" or "state".
  if (r < 0) return xr_result_struct(env, r);
  XrValue list(xmlrpc_array_new(env));
  for (const std::string& n : names) {
    // Catches a fault from creating the list or from the previous pass, before more values are
    // built on it.
    if (env->fault_occurred) return nullptr;
    // Each name is wrapped in an array of its own: the names a and b go out as [["a"],["b"]].
    // Clients that index into the rows depend on this shape.
    XrValue one(xmlrpc_array_new(env));
    xr_array_append(env, one.get(), xr_string_new(env, n, __func__));
    xr_array_append(env, list.get(), one.release());
  }
  // "result" is the value of bus_ply_list. A fault raised by the last name is not seen by the
  // loop; ctl_reply_add turns it into NULL.
  return ctl_reply_add(env, ctl_reply_state(env, r, st), "list", list.release());
}

}  // namespace

// A new playlist method needs its line here, or clients cannot call it.
void ctl_playlist_handlers(std::vector<rpc_method>* out) {
  out->push_back({"ListPlaylists", ctl_method_ListPlaylists});
  out->push_back({"LoadPlaylist", ctl_method_LoadPlaylist});
  out->push_back({"SavePlaylist", ctl_method_SavePlaylist});
  out->push_back({"ClosePlaylist", ctl_method_ClosePlaylist});
  out->push_back({"AppendPlaylist", ctl_method_AppendPlaylist});
}
