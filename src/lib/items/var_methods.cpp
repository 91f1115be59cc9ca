// The variables of one item, and its cue counters kept among them; every
// change is saved to vars.txt under the library lock.
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>

#include "item_files.h"
#include "item_rpc.h"
#include "lib_ctl.h"
#include "lib_item_methods.h"
#include "log.h"
#include "xr.h"

namespace {

// The second parameter names a variable by key or by index.
struct var_ref {
  // Filled only when by_key is true; otherwise it stays empty and idx counts.
  std::string key;
  // Stays -1 when the variable is named by key, so the handlers have to look at by_key before they
  // use it.
  int idx = -1;
  bool by_key = false;
};

// Decodes (item, key) or (item, idx); false after a fault.
bool decode_item_and_ref(xmlrpc_env* env, xmlrpc_value* params, const char* line, std::string& item, var_ref& ref) {
  // The type of the second parameter is not known beforehand, so it is first taken as a raw value
  // ("V") and decoded in a second step by what it turns out to be.
  XrStr it;
  XrValue second;
  xmlrpc_value* second_out = nullptr;
  if (!xr_decompose(env, params, "(sV*)", it.out(), &second_out)) {
    item_decode_failed(env, line);
    return false;
  }
  // "V" hands out a reference that has to be dropped again; the holder keeps it for the rest of
  // the function.
  second = XrValue(second_out);
  item = it.str();
  // The XML-RPC type decides, not the text: the string "3" is the key "3", while the integer 3 is
  // an index. A type that is neither faults in the integer decode.
  if (xmlrpc_value_type(second.get()) == XMLRPC_TYPE_STRING) {
    XrStr key;
    xr_decompose(env, second.get(), "s", key.out());
    ref.key = key.str();
    ref.by_key = true;
  } else {
    xr_decompose(env, second.get(), "i", &ref.idx);
  }
  // Covers the decode of both branches, so a true result means that ref holds either a key or an
  // index.
  return !item_decode_failed(env, line);
}

// "_CUE_CNT" and "_CUE_DATE" as decimal numbers, 0 when absent.
long var_number(lib_ctx* ctx, meta_item* it, const char* key) {
  // Text that does not start with a number counts as 0 too, and trailing text is dropped: "12x"
  // reads as 12.
  int i = var_find(ctx, it, key);
  return i >= 0 ? strtol(it->vars[static_cast<size_t>(i)].val.c_str(), nullptr, 10) : 0;
}

}  // namespace

xmlrpc_value* ctl_method_LibRegisterVar(xmlrpc_env* env, xmlrpc_value* params, void* server_data, void*) {
  auto* ctx = static_cast<lib_ctx*>(server_data);
  XrStr item, key, val;
  if (!xr_decompose(env, params, "(sss)", item.out(), key.out(), val.out()) &&
      item_decode_failed(env, "ctl_method_LibRegisterVar: xmlrpc_decompose_value('item', 'key', 'val') failed"))
    return nullptr;
  // The value is stored as text; the "(sss)" format makes a number sent as an integer a fault.
  return item_call(env, ctx, item.str(),
                   [&](meta_item* it) { return item_reply(env, var_set(ctx, it, key.c_str(), val.c_str())); });
}

xmlrpc_value* ctl_method_LibDeleteVar(xmlrpc_env* env, xmlrpc_value* params, void* server_data, void*) {
  auto* ctx = static_cast<lib_ctx*>(server_data);
  std::string item;
  var_ref ref;
  if (!decode_item_and_ref(env, params, "ctl_method_LibDeleteVar: xmlrpc_decompose_value('item', 'key') failed", item,
                           ref))
    return nullptr;
  // The key is turned into an index inside the callback, next to the deletion, so the index
  // belongs to the same list that var_delete then changes.
  return item_call(env, ctx, item, [&](meta_item* it) {
    int idx = ref.idx;
    if (ref.by_key) {
      idx = var_find(ctx, it, ref.key.c_str());
      // An unknown key ends here with -22, whereas LibVarItem answers -2 for the same case.
      if (idx < 0) return item_reply(env, -22);
    }
    return item_reply(env, var_delete(ctx, it, idx));
  });
}

xmlrpc_value* ctl_method_LibListVars(xmlrpc_env* env, xmlrpc_value* params, void* server_data, void*) {
  auto* ctx = static_cast<lib_ctx*>(server_data);
  XrStr item;
  if (!xr_decompose(env, params, "(s*)", item.out()) &&
      item_decode_failed(env, "ctl_method_LibListVars: xmlrpc_decompose_value('item') failed"))
    return nullptr;
  return item_call(env, ctx, item.str(), [&](meta_item* it) {
    xmlrpc_value* list = xmlrpc_array_new(env);
    // The cue counters are ordinary entries of vars, so once a cue has been registered they appear
    // in this list as well.
    for (const meta_var& v : it->vars) {
      xmlrpc_value* s = xmlrpc_struct_new(env);
      xr_struct_set_string(env, s, "key", v.key, "ctl_method_LibListVars");
      xr_struct_set_string(env, s, "val", v.val, "ctl_method_LibListVars");
      xr_array_append(env, list, s);
    }
    return item_list_reply(env, list);
  });
}

xmlrpc_value* ctl_method_LibVarItem(xmlrpc_env* env, xmlrpc_value* params, void* server_data, void*) {
  auto* ctx = static_cast<lib_ctx*>(server_data);
  std::string item;
  var_ref ref;
  if (!decode_item_and_ref(env, params, "ctl_method_LibVarItem: xmlrpc_decompose_value('item', 'key') failed", item,
                           ref))
    return nullptr;
  return item_call(env, ctx, item, [&](meta_item* it) {
    // A failed look-up by key gives a negative index, so the range check below answers for unknown
    // keys and bad indices alike.
    int idx = ref.by_key ? var_find(ctx, it, ref.key.c_str()) : ref.idx;
    // The negative test comes before the cast to an unsigned type. With three variables, 0 to 2
    // pass, while 3 and -1 get -2.
    if (idx < 0 || static_cast<size_t>(idx) >= it->vars.size()) return item_reply(env, -2, ITEM_NOT_FOUND);
    const meta_var& v = it->vars[static_cast<size_t>(idx)];
    xmlrpc_value* s = xmlrpc_struct_new(env);
    xr_struct_set_string(env, s, "key", v.key, "ctl_method_LibVarItem");
    xr_struct_set_string(env, s, "val", v.val, "ctl_method_LibVarItem");
    // The result is the variable's index and not a plain 0, so a client asking by key learns the
    // position too: the third variable answers 2.
    xmlrpc_value* r = item_reply(env, idx);
    xr_struct_set(env, r, "item", s);
    return r;
  });
}

// A nonzero second parameter turns the call into a plain query that answers the stored counters
// and changes nothing.
xmlrpc_value* ctl_method_LibRegisterCue(xmlrpc_env* env, xmlrpc_value* params, void* server_data, void*) {
  auto* ctx = static_cast<lib_ctx*>(server_data);
  int n = item_param_count(env, params, "ctl_method_LibRegisterCue");
  if (env->fault_occurred) return nullptr;
  XrStr item;
  int ignore_update = 0;
  if (n >= 2) {
    xr_decompose(env, params, "(si*)", item.out(), &ignore_update);
  } else {
    xr_decompose(env, params, "(s*)", item.out());
  }
  if (item_decode_failed(env, "ctl_method_LibRegisterCue: xmlrpc_decompose_value('item') failed")) return nullptr;
  return item_call(env, ctx, item.str(), [&](meta_item* it) {
    long cnt = var_number(ctx, it, "_CUE_CNT");
    long date = var_number(ctx, it, "_CUE_DATE");
    // The first cue of an item finds no counter, starts from 0 and answers 1 with the current time
    // in seconds.
    if (!ignore_update) {
      ++cnt;
      date = static_cast<long>(time(nullptr));
      std::string cnt_text = std::to_string(cnt);
      std::string date_text = std::to_string(date);
      // The count is answered even when vars.txt cannot be written; the log
      // keeps the failure visible, and the counters in memory stay those of
      // the file.
      int r = vars_set(ctx, it, {meta_var{"_CUE_CNT", cnt_text}, meta_var{"_CUE_DATE", date_text}});
      // Both variables go through a single vars_set call, so one r stands for the two and is
      // logged once for each.
      if (r) {
        log_msg(LOG_ERROR, "ctl_method_LibRegisterCue: var_set(%s, _CUE_CNT) failed, r=%d", item.c_str(), r);
        log_msg(LOG_ERROR, "ctl_method_LibRegisterCue: var_set(%s, _CUE_DATE) failed, r=%d", item.c_str(), r);
      }
    }
    xmlrpc_value* r = item_reply(env, 0);
    // Sent as 64-bit integers, since the standard XML-RPC int has only 32 bits.
    xr_struct_set_i8(env, r, "cue_cnt", static_cast<int64_t>(cnt));
    xr_struct_set_i8(env, r, "cue_date", static_cast<int64_t>(date));
    return r;
  });
}
