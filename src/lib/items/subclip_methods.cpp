// The subclips of one item: append, replace, list and delete, each held
// under the library lock together with the save of subclips.txt.
#include <mutex>
#include <string>

#include "item_files.h"
#include "item_rpc.h"
#include "lib_ctl.h"
#include "lib_item_methods.h"
#include "xr.h"

// The number of parameters picks the operation: with four, the subclip is appended; with five or
// more, the fifth is the index of the subclip to replace.
xmlrpc_value* ctl_method_LibRegisterSubclip(xmlrpc_env* env, xmlrpc_value* params, void* server_data, void*) {
  auto* ctx = static_cast<lib_ctx*>(server_data);
  int n = item_param_count(env, params, "ctl_method_LibRegisterSubclip");
  // A fault raised while counting has to end the call here, before n is used to choose a decode
  // format.
  if (env->fault_occurred) return nullptr;
  XrStr item, title;
  subclip sc;
  int update_idx = -1;
  // The trailing "*" accepts further parameters, so a call with six values still decodes and the
  // sixth is ignored.
  if (n >= 5) {
    xr_decompose(env, params, "(siisi*)", item.out(), &sc.mark_in, &sc.duration, title.out(), &update_idx);
  } else {
    xr_decompose(env, params, "(siis*)", item.out(), &sc.mark_in, &sc.duration, title.out());
  }
  // One check serves both formats, because a failed decode leaves its fault in env whichever
  // branch ran.
  if (item_decode_failed(env,
                         "ctl_method_LibRegisterSubclip: xmlrpc_decompose_value('item', 'mark_in', 'duration', "
                         "'title') failed"))
    return nullptr;
  sc.title = title.str();
  // The lambda holds n, sc and update_idx by reference, so it may only run before this method
  // returns.
  return item_call(env, ctx, item.str(), [&](meta_item* it) {
    int r = n >= 5 ? subclip_update(ctx, it, update_idx, sc) : subclip_add(ctx, it, sc);
    return item_reply(env, r);
  });
}

xmlrpc_value* ctl_method_LibListSubclips(xmlrpc_env* env, xmlrpc_value* params, void* server_data, void*) {
  auto* ctx = static_cast<lib_ctx*>(server_data);
  XrStr item;
  if (!xr_decompose(env, params, "(s*)", item.out()) &&
      item_decode_failed(env, "ctl_method_LibListSubclips: xmlrpc_decompose_value('item') failed"))
    return nullptr;
  return item_call(env, ctx, item.str(), [&](meta_item* it) {
    xmlrpc_value* list = xmlrpc_array_new(env);
    // The structs follow the order of it->subclips, and an item without subclips gives an empty
    // array.
    for (const subclip& sc : it->subclips) {
      xmlrpc_value* s = xmlrpc_struct_new(env);
      xr_struct_set_int(env, s, "mark_in", sc.mark_in);
      xr_struct_set_int(env, s, "duration", sc.duration);
      xr_struct_set_string(env, s, "title", sc.title, "ctl_method_LibListSubclips");
      xr_array_append(env, list, s);
    }
    return item_list_reply(env, list);
  });
}

xmlrpc_value* ctl_method_LibDeleteSubclip(xmlrpc_env* env, xmlrpc_value* params, void* server_data, void*) {
  auto* ctx = static_cast<lib_ctx*>(server_data);
  XrStr item;
  int idx = -1;
  if (!xr_decompose(env, params, "(si)", item.out(), &idx) &&
      item_decode_failed(env, "ctl_method_LibDeleteSubclip: xmlrpc_decompose_value('item', 'idx') failed"))
    return nullptr;
  // The index is handed on as decoded, and what subclip_delete returns becomes the reply's result.
  return item_call(env, ctx, item.str(), [&](meta_item* it) { return item_reply(env, subclip_delete(ctx, it, idx)); });
}
