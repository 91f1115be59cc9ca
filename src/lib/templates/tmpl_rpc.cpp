/*
 * Turns decoded XML-RPC requests into calls on the template store, the builder and the font
 * listings, and wraps what they return. Two kinds of failure stay apart: a fault in env makes the
 * handler return NULL, while a failed operation is an ordinary reply with a negative result.
 * Handlers that return data build it first and attach it under "list" or "value". Objects under
 * construction sit in XrValue holders, so an early return drops them, and release() hands them on
 * only at the end.
 */
#include "beneath.h"
#include "log.h"
#include "tmpl_build.h"
#include "tmpl_fonts.h"
#include "tmpl_rpc.h"
#include "tmpl_store.h"
#include "tmpl_vars.h"
#include "xr.h"

namespace {

// {result, <key>: value}; value is consumed.
xmlrpc_value* result_with(xmlrpc_env* env, int result, const char* key, xmlrpc_value* value) {
  // Held at once, so that value is not leaked when the result struct cannot be built.
  XrValue held(value);
  XrValue st(xr_result_struct(env, result));
  if (env->fault_occurred) return nullptr;
  xr_struct_set(env, st.get(), key, held.release());
  return env->fault_occurred ? nullptr : st.release();
}

// Decodes a request of exactly one string; name is written only on success.
bool decode_name(xmlrpc_env* env, xmlrpc_value* params, const char* who, std::string* name) {
  XrStr s;
  if (!xr_decompose(env, params, "(s)", s.out())) {
    log_msg(LOG_ERROR, "%s: xmlrpc_decompose_value('tmpl') failed", who);
    return false;
  }
  *name = s.str();
  return true;
}

// Decodes two strings in wire order. The caller gives the order its meaning: source then target
// for clone and rename, but target then source for replace.
bool decode_pair(xmlrpc_env* env, xmlrpc_value* params, const char* who, std::string* a, std::string* b) {
  XrStr s1, s2;
  if (!xr_decompose(env, params, "(ss)", s1.out(), s2.out())) {
    log_msg(LOG_ERROR, "%s: xmlrpc_decompose_value('tmpl') failed", who);
    return false;
  }
  *a = s1.str();
  *b = s2.str();
  return true;
}

// Insists on an empty parameter list, so a request with stray arguments is faulted rather than
// ignored.
bool decode_none(xmlrpc_env* env, xmlrpc_value* params, const char* who) {
  if (xr_decompose(env, params, "()")) return true;
  log_msg(LOG_ERROR, "%s: xmlrpc_decompose_value('') failed", who);
  return false;
}

}  // namespace

xmlrpc_value* tmpl_rpc_get(xmlrpc_env* env, xmlrpc_value* params, const tmpl_rpc_config& cfg) {
  std::string name;
  if (!decode_name(env, params, "ctl_method_LibTemplateGet", &name)) return nullptr;
  XrValue list(xmlrpc_array_new(env));
  if (env->fault_occurred) return nullptr;
  // A template that cannot be opened does not fault env: the reply then has the negative code as
  // its result and an empty list beside it.
  int r = tmpl_get_chunks(env, cfg.templates, name, list.get());
  if (env->fault_occurred) return nullptr;
  return result_with(env, r, "list", list.release());
}

// Decodes its own parameters because the second one is an array, whose elements are left for
// xmlrpc_template_set to decode.
xmlrpc_value* tmpl_rpc_set(xmlrpc_env* env, xmlrpc_value* params, const tmpl_rpc_config& cfg) {
  XrStr name;
  XrValue chunks;
  if (!xr_decompose(env, params, "(sA)", name.out(), chunks.out())) {
    log_msg(LOG_ERROR, "%s: xmlrpc_decompose_value('tmpl') failed", "ctl_method_LibTemplateSet");
    return nullptr;
  }
  int r = xmlrpc_template_set(env, cfg.templates, name.str(), chunks.get());
  // The fault is tested rather than r, since a negative r without a fault is a store error that
  // the caller must receive as a result.
  if (env->fault_occurred) {
    log_msg(LOG_ERROR, "%s: xmlrpc_template_set failed", "ctl_method_LibTemplateSet");
    return nullptr;
  }
  return xr_result_struct(env, r);
}

// The answer is the bare result struct, as for the other handlers that change the store without
// returning data.
xmlrpc_value* tmpl_rpc_add(xmlrpc_env* env, xmlrpc_value* params, const tmpl_rpc_config& cfg) {
  std::string name;
  if (!decode_name(env, params, "ctl_method_LibTemplateAdd", &name)) return nullptr;
  return xr_result_struct(env, tmpl_add(cfg.templates, name));
}

xmlrpc_value* tmpl_rpc_del(xmlrpc_env* env, xmlrpc_value* params, const tmpl_rpc_config& cfg) {
  std::string name;
  if (!decode_name(env, params, "ctl_method_LibTemplateDel", &name)) return nullptr;
  return xr_result_struct(env, tmpl_del(cfg.templates, name));
}

xmlrpc_value* tmpl_rpc_clone(xmlrpc_env* env, xmlrpc_value* params, const tmpl_rpc_config& cfg) {
  std::string src, dst;
  if (!decode_pair(env, params, "ctl_method_LibTemplateClone", &src, &dst)) return nullptr;
  // A positive result is the number of non-empty chunks copied, so 0 is also a success, for a
  // template without content.
  return xr_result_struct(env, tmpl_clone(cfg.templates, src, dst));
}

xmlrpc_value* tmpl_rpc_rename(xmlrpc_env* env, xmlrpc_value* params, const tmpl_rpc_config& cfg) {
  std::string src, dst;
  if (!decode_pair(env, params, "ctl_method_LibTemplateRename", &src, &dst)) return nullptr;
  return xr_result_struct(env, tmpl_rename(cfg.templates, src, dst));
}

// The first name is the template to overwrite, the second the one whose content it takes.
xmlrpc_value* tmpl_rpc_replace(xmlrpc_env* env, xmlrpc_value* params, const tmpl_rpc_config& cfg) {
  std::string tmpl, with;
  if (!decode_pair(env, params, "ctl_method_LibTemplateReplace", &tmpl, &with)) return nullptr;
  return xr_result_struct(env, tmpl_replace(cfg.templates, tmpl, with));
}

// Runs the builder for a decoded request and returns its document under "value". Both the refusal
// and the normal path carry that member, so a client can read it whatever the result is.
xmlrpc_value* tmpl_rpc_build(xmlrpc_env* env, xmlrpc_value* params, const tmpl_rpc_config& cfg) {
  tmpl_build_request req;
  if (tmpl_build_request_decode(env, params, &req) != 0) return nullptr;
  // The clip names a library item, which never lies above the library root.
  if (beneath_name_check(req.clip) != 0) {
    log_msg(LOG_ERROR, "%s: forbidden access to upper dir, src=[%s]", "ctl_method_LibTemplateBuild", req.clip.c_str());
    // A refused clip is answered as a normal reply with -13, not as a fault, and the builder is
    // not started.
    XrValue st(xr_result_struct(env, -13));
    if (env->fault_occurred) return nullptr;
    xr_struct_set_string(env, st.get(), "value", "", "ctl_method_LibTemplateBuild");
    return env->fault_occurred ? nullptr : st.release();
  }
  tmpl_build_config bc{cfg.builder.empty() ? tmpl_builder_path() : cfg.builder, "127.0.0.1:" + std::to_string(cfg.port), cfg.templates,
                       tmpl_temp_dir()};
  std::string document;
  int r = tmpl_build_run(bc, req, &document);
  XrValue st(xr_result_struct(env, r));
  if (env->fault_occurred) return nullptr;
  // Set even when r reports a failure, with whatever document then holds.
  xr_struct_set_string(env, st.get(), "value", document, "ctl_method_LibTemplateBuild");
  return env->fault_occurred ? nullptr : st.release();
}

// The parameters are not looked at, so a request with arguments is answered too. The result is 0,
// not the number of names.
xmlrpc_value* tmpl_rpc_list(xmlrpc_env* env, xmlrpc_value*, const tmpl_rpc_config& cfg) {
  XrValue list(xmlrpc_array_new(env));
  if (env->fault_occurred) return nullptr;
  tmpl_append_name_rows(env, list.get(), tmpl_list(cfg.templates));
  if (env->fault_occurred) return nullptr;
  return result_with(env, 0, "list", list.release());
}

xmlrpc_value* tmpl_rpc_list_vars(xmlrpc_env* env, xmlrpc_value* params, const tmpl_rpc_config& cfg) {
  std::string name;
  if (!decode_name(env, params, "ctl_method_LibListTemplateVars", &name)) return nullptr;
  std::vector<std::string> names;
  // r counts the placeholders found, while rows are added only for names that are valid UTF-8, so
  // r can exceed the length of the list.
  int r = tmpl_list_vars(cfg.templates, name, &names);
  XrValue list(xmlrpc_array_new(env));
  if (env->fault_occurred) return nullptr;
  tmpl_append_name_rows(env, list.get(), names);
  if (env->fault_occurred) return nullptr;
  return result_with(env, r, "list", list.release());
}

xmlrpc_value* tmpl_rpc_fonts(xmlrpc_env* env, xmlrpc_value* params, const tmpl_rpc_config& cfg) {
  if (!decode_none(env, params, "ctl_method_LibTemplateFonts")) return nullptr;
  XrValue list(xmlrpc_array_new(env));
  if (env->fault_occurred) return nullptr;
  // cfg.fonts is the path prefix to match. When fontconfig cannot start, the reply holds -71 and
  // an empty list.
  int r = xmlrpc_template_fonts(env, cfg.fonts, list.get());
  if (env->fault_occurred) return nullptr;
  return result_with(env, r, "list", list.release());
}

// Needs no settings, as Pango's listing is not limited to a directory. Rows have the same two
// members as the other font method, but the style is three numbers instead of a name.
xmlrpc_value* tmpl_rpc_fonts2(xmlrpc_env* env, xmlrpc_value* params, const tmpl_rpc_config&) {
  if (!decode_none(env, params, "ctl_method_LibTemplateFonts2")) return nullptr;
  XrValue list(xmlrpc_array_new(env));
  if (env->fault_occurred) return nullptr;
  int r = fonts_pango_list(env, list.get());
  if (env->fault_occurred) return nullptr;
  return result_with(env, r, "list", list.release());
}
