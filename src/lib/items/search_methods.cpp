// Keyword and duration searches; the store's snapshot takes the library
// lock itself, only while it copies the registered set.
#include <string>

#include "item_rpc.h"
#include "lib_item_methods.h"
#include "log.h"
#include "meta_search.h"
#include "xr.h"

namespace {

// A negative result sends an empty "item", whatever text the search may have left in found; zero
// and up send found as it is.
xmlrpc_value* search_reply(xmlrpc_env* env, int result, const std::string& found, const char* who) {
  xmlrpc_value* r = item_reply(env, result);
  xr_struct_set_string(env, r, "item", result >= 0 ? found : std::string(), who);
  return r;
}

}  // namespace

// The search's own return value becomes the reply's result, so a negative code reaches the client
// as an ordinary reply and not as a fault.
xmlrpc_value* ctl_method_LibSearchItem(xmlrpc_env* env, xmlrpc_value* params, void* server_data, void*) {
  auto* ctx = static_cast<lib_ctx*>(server_data);
  int start_idx = -1;
  XrStr start_item, keyword;
  // Both tests must hold before the call is given up; nullptr then leaves the fault in env to be
  // the answer.
  if (!xr_decompose(env, params, "(iss)", &start_idx, start_item.out(), keyword.out()) &&
      item_decode_failed(env, "ctl_method_LibSearchItem: xmlrpc_decompose_value('start_idx', 'start_item', "
                              "'keyword') failed"))
    return nullptr;
  std::string found;
  int r = meta_search_keyword(ctx, start_idx, start_item.c_str(), keyword.c_str(), found);
  return search_reply(env, r, found, "ctl_method_LibSearchItem");
}

// Differs from the keyword search in its two double bounds, which travel as XML-RPC doubles
// ("dd"), and in logging them before the search starts.
xmlrpc_value* ctl_method_LibSearchItemDurRange(xmlrpc_env* env, xmlrpc_value* params, void* server_data, void*) {
  auto* ctx = static_cast<lib_ctx*>(server_data);
  int start_idx = -1;
  XrStr start_item;
  double dur_a = 0, dur_b = 0;
  if (!xr_decompose(env, params, "(isdd)", &start_idx, start_item.out(), &dur_a, &dur_b) &&
      item_decode_failed(env,
                         "ctl_method_LibSearchItemDurRange: xmlrpc_decompose_value('start_idx', 'start_item', "
                         "'dur_a', 'dur_b') failed"))
    return nullptr;
  log_msg(LOG_INFO, "%s: dur_a=[%lf], dur_b=[%lf]", "ctl_method_LibSearchItemDurRange", dur_a, dur_b);
  // Filled by the search through a reference, so it has to outlive the call and is read only
  // afterwards by search_reply.
  std::string found;
  int r = meta_search_duration(ctx, start_idx, start_item.c_str(), found, dur_a, dur_b);
  return search_reply(env, r, found, "ctl_method_LibSearchItemDurRange");
}
