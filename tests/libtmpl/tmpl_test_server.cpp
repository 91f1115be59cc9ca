// A server of the tests only: the library's template, build and font
// methods on the suite's server shell, so a second, independent client can
// check them on the wire before the library service registers them.
#include <string>

#include "log.h"
#include "opts.h"
#include "rpc_server.h"
#include "service_log.h"
#include "signals.h"
#include "tmpl_fonts.h"
#include "tmpl_rpc.h"
#include "xr.h"

namespace {

// Runs the template, build and font methods as a standalone XML-RPC server until a signal stops
// it. The command line fills one tmpl_rpc_config in main, which the server passes to each call as
// server_data, and a small template adapts the library functions to the callback signature.
// Signals are blocked first and the log is opened before the server starts; shutdown releases the
// server, then the handler, the fonts and last the log.
const char* kProgram = "VantrelTemplateTestServer";
const char* kVersion = "v1.2-1001-g93a5c2c";

enum { OPT_PORT = 1, OPT_TEMPLATES, OPT_FONTS, OPT_BUILDER };

using rpc_body = xmlrpc_value* (*)(xmlrpc_env*, xmlrpc_value*, const tmpl_rpc_config&);

// The function is a template argument, so each registered method gets its own plain function
// pointer. The cast relies on server_data pointing to the tmpl_rpc_config set in main.
template <rpc_body F>
xmlrpc_value* method(xmlrpc_env* env, xmlrpc_value* params, void* server_data, void*) {
  return F(env, params, *static_cast<tmpl_rpc_config*>(server_data));
}

// It is global because the signal callback captures nothing and so can reach only objects with
// static storage.
RpcServer g_server;

}  // namespace

int main(int argc, char** argv) {
  // Threads inherit the signal mask of their creator, so this has to come before any are started.
  sig_block_stop_signals();
  xr_set_xml_limit();
  common_opts common;
  common.log_file_name = std::string(kProgram) + ".log";
  tmpl_rpc_config cfg;
  long long port = 0;
  OptionParser p(kProgram, kVersion, &common);
  p.add({"port", OPT_VALUE, OPT_PORT, "  --port=<port>                XMLRPC service port"});
  p.add({"templates", OPT_VALUE, OPT_TEMPLATES, "  --templates=<dir>            template store"});
  p.add({"fonts", OPT_VALUE, OPT_FONTS, "  --fonts=<dir>                fonts directory"});
  p.add({"builder", OPT_VALUE, OPT_BUILDER, "  --builder=<path>             template builder"});
  p.add_common_rows();
  // Returning -1 rejects the option, which happens here for a port that is not a number. The paths
  // are taken as given.
  p.on_option = [&](int code, const char* v) {
    if (code == OPT_PORT && !opts_to_ll(v, &port)) return -1;
    if (code == OPT_TEMPLATES) cfg.templates = v;
    if (code == OPT_FONTS) cfg.fonts = v;
    if (code == OPT_BUILDER) cfg.builder = v;
    return 0;
  };
  // Zero stands for a port not given, so --port=0 is reported as missing too.
  p.first_missing = [&]() { return port ? std::string() : std::string("--port"); };
  int r = p.parse(argc, argv);
  if (r) return r;
  cfg.port = static_cast<int>(port);
  if (service_open_log(common, kProgram, kVersion)) return 1;
  sighandler_install([](int) { g_server.stop(); });

  rpc_server_config rc;
  rc.port = static_cast<unsigned>(port);
  // The server keeps a pointer to a local of main, which is valid because main does not return
  // before run() has ended and the server is released.
  rc.server_data = &cfg;
  rc.methods = {{"VantrelLib.LibTemplateGet", method<tmpl_rpc_get>},
                {"VantrelLib.LibTemplateSet", method<tmpl_rpc_set>},
                {"VantrelLib.LibTemplateAdd", method<tmpl_rpc_add>},
                {"VantrelLib.LibTemplateDel", method<tmpl_rpc_del>},
                {"VantrelLib.LibTemplateClone", method<tmpl_rpc_clone>},
                {"VantrelLib.LibTemplateRename", method<tmpl_rpc_rename>},
                {"VantrelLib.LibTemplateReplace", method<tmpl_rpc_replace>},
                {"VantrelLib.LibTemplateBuild", method<tmpl_rpc_build>},
                {"VantrelLib.LibListTemplates", method<tmpl_rpc_list>},
                {"VantrelLib.LibListTemplateVars", method<tmpl_rpc_list_vars>},
                {"VantrelLib.LibTemplateFonts", method<tmpl_rpc_fonts>},
                {"VantrelLib.LibTemplateFonts2", method<tmpl_rpc_fonts2>}};
  // If init fails, run() is skipped and the release steps below still follow.
  if (g_server.init(rc) == 0) g_server.run();
  g_server.release();
  sighandler_release();
  tmpl_fonts_release();
  service_close_log();
  return 0;
}
