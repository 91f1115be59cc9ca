/*
 * Adapts the XML-RPC server's handler form to the tmpl_rpc functions. Each handler builds a
 * tmpl_rpc_config from its server data and passes env and params on untouched, so decoding the
 * arguments, raising faults and making the reply belong to the tmpl_rpc function it calls. The
 * handlers keep no state between calls. lib_template_methods ties them to the names clients use,
 * and lib_templates_release stands apart from the requests, for shutdown.
 */
#include "lib_ctx.h"
#include "lib_tmpl_methods.h"
#include "tmpl_fonts.h"
#include "tmpl_rpc.h"

namespace {

// The settings are fixed once the options are read, so they are read
// without the library lock.
tmpl_rpc_config config_of(void* server_data) {
  // The cast is unchecked, so these handlers must be registered with a lib_ctx as their server
  // data and nothing else.
  auto* ctx = static_cast<lib_ctx*>(server_data);
  // Every handler gets its config here, so a setting that a tmpl_rpc function newly needs is
  // filled in once, in this function.
  tmpl_rpc_config cfg;
  cfg.templates = ctx->templates;
  cfg.fonts = ctx->fonts;
  cfg.port = ctx->port;
  return cfg;
}

}  // namespace

// The unnamed last parameter is xmlrpc-c's per-call information. None of the handlers use it, but
// it has to stay for the signature to fit the method table.
xmlrpc_value* ctl_method_LibTemplateBuild(xmlrpc_env* env, xmlrpc_value* params, void* server_data, void*) {
  return tmpl_rpc_build(env, params, config_of(server_data));
}

xmlrpc_value* ctl_method_LibListTemplates(xmlrpc_env* env, xmlrpc_value* params, void* server_data, void*) {
  return tmpl_rpc_list(env, params, config_of(server_data));
}

xmlrpc_value* ctl_method_LibListTemplateVars(xmlrpc_env* env, xmlrpc_value* params, void* server_data, void*) {
  return tmpl_rpc_list_vars(env, params, config_of(server_data));
}

xmlrpc_value* ctl_method_LibTemplateGet(xmlrpc_env* env, xmlrpc_value* params, void* server_data, void*) {
  return tmpl_rpc_get(env, params, config_of(server_data));
}

xmlrpc_value* ctl_method_LibTemplateSet(xmlrpc_env* env, xmlrpc_value* params, void* server_data, void*) {
  return tmpl_rpc_set(env, params, config_of(server_data));
}

xmlrpc_value* ctl_method_LibTemplateAdd(xmlrpc_env* env, xmlrpc_value* params, void* server_data, void*) {
  return tmpl_rpc_add(env, params, config_of(server_data));
}

xmlrpc_value* ctl_method_LibTemplateDel(xmlrpc_env* env, xmlrpc_value* params, void* server_data, void*) {
  return tmpl_rpc_del(env, params, config_of(server_data));
}

xmlrpc_value* ctl_method_LibTemplateFonts(xmlrpc_env* env, xmlrpc_value* params, void* server_data, void*) {
  return tmpl_rpc_fonts(env, params, config_of(server_data));
}

xmlrpc_value* ctl_method_LibTemplateFonts2(xmlrpc_env* env, xmlrpc_value* params, void* server_data, void*) {
  return tmpl_rpc_fonts2(env, params, config_of(server_data));
}

xmlrpc_value* ctl_method_LibTemplateClone(xmlrpc_env* env, xmlrpc_value* params, void* server_data, void*) {
  return tmpl_rpc_clone(env, params, config_of(server_data));
}

xmlrpc_value* ctl_method_LibTemplateRename(xmlrpc_env* env, xmlrpc_value* params, void* server_data, void*) {
  return tmpl_rpc_rename(env, params, config_of(server_data));
}

xmlrpc_value* ctl_method_LibTemplateReplace(xmlrpc_env* env, xmlrpc_value* params, void* server_data, void*) {
  return tmpl_rpc_replace(env, params, config_of(server_data));
}

// The strings are what clients send, so changing one breaks its callers, while renaming a C++
// handler does not. A handler without a row here still compiles but is not offered under any name
// by this table.
std::vector<rpc_method> lib_template_methods() {
  return {
      {"VantrelLib.LibTemplateBuild", ctl_method_LibTemplateBuild},
      {"VantrelLib.LibListTemplates", ctl_method_LibListTemplates},
      {"VantrelLib.LibListTemplateVars", ctl_method_LibListTemplateVars},
      {"VantrelLib.LibTemplateGet", ctl_method_LibTemplateGet},
      {"VantrelLib.LibTemplateSet", ctl_method_LibTemplateSet},
      {"VantrelLib.LibTemplateAdd", ctl_method_LibTemplateAdd},
      {"VantrelLib.LibTemplateDel", ctl_method_LibTemplateDel},
      {"VantrelLib.LibTemplateFonts", ctl_method_LibTemplateFonts},
      {"VantrelLib.LibTemplateFonts2", ctl_method_LibTemplateFonts2},
      {"VantrelLib.LibTemplateClone", ctl_method_LibTemplateClone},
      {"VantrelLib.LibTemplateRename", ctl_method_LibTemplateRename},
      {"VantrelLib.LibTemplateReplace", ctl_method_LibTemplateReplace},
  };
}

// Font handlers run on the server, so one still in progress could be using what is released here.
void lib_templates_release() { tmpl_fonts_release(); }
