// The 13 options of the request services: four of their own and the
// common ones.
#include <cstdlib>

#include "reqsvc.h"

namespace {

enum { OPT_DB = 137, OPT_LIB = 138, OPT_PORT = 139, OPT_LIM = 140, OPT_SSH_KNOWN_HOSTS = 141 };

const opt_row kRows[] = {
    {"db", OPT_VALUE, OPT_DB, ""},
    {"lib", OPT_VALUE, OPT_LIB, ""},
    {"port", OPT_VALUE, OPT_PORT, ""},
    {"lim", OPT_VALUE, OPT_LIM, ""},
};

}  // namespace

void opts_usage_frame(FILE* f, const char* program, const char* own_options) {
  // own_options goes in as an argument, not as part of the format, so a "%" in it prints as it
  // stands. It must end in its own newline, or the next option joins its last line.
  fprintf(f,
          "%s-%s\n"
          "Usage:\n"
          "    %s [args]\n"
          "Where args:\n"
          "%s"
          "    --demonize                   Become daemon on executing\n"
          "  Log file operation:\n"
          "    --log-file-name=<path>       log file name\n"
          "    --log-rotate-interval=<s>    log rotation interval in seconds\n"
          "    -h, --help                   Show this help and usage\n",
          program, REQSVC_VERSION, program, own_options);
}

void opts_usage(const reqsvc_program* program, FILE* f) {
  std::string own =
      "    --lib=<host:port>            VantrelLib connection\n"
      "    --db=<file>                  database filename\n"
      "    --port=<port>                XMLRPC service port\n";
  if (program->ssh_option) own += "    --ssh-known-hosts=<file>     SSH host keys of scp targets (~/.ssh/known_hosts)\n";
  opts_usage_frame(f, program->name, own.c_str());
}

int opts_parse(reqsvc_ctx* ctx, int argc, char** argv) {
  const reqsvc_program* program = ctx->program;
  OptionParser p(program->name, REQSVC_VERSION, &ctx->common);
  for (const auto& r : kRows) p.add(r);
  // Added under the same condition as the help line in opts_usage, so a program without ssh_option
  // neither shows nor registers it.
  if (program->ssh_option) p.add({"ssh-known-hosts", OPT_VALUE, OPT_SSH_KNOWN_HOSTS, ""});
  p.add_common_rows();
  p.usage = [program](FILE* f) { opts_usage(program, f); };
  p.on_option = [ctx](int code, const char* v) {
    switch (code) {
      case OPT_DB: ctx->db = std::string(v).substr(0, 4095); break;
      case OPT_LIB: reqsvc_set_lib(ctx, v); break;
      case OPT_SSH_KNOWN_HOSTS: ctx->ssh_known_hosts = std::string(v).substr(0, 4095); break;
      case OPT_PORT: ctx->port = static_cast<unsigned>(atoi(v)); break;
      case OPT_LIM:
        // atoi gives 0 for text that is no number, so "--lim=abc" leaves lim at 0, which
        // first_missing takes as not given.
        ctx->lim = atoi(v);
        // The slot table holds POOL_ITEMS_MAX jobs; more could never run.
        ctx->lim_capped = ctx->lim > POOL_ITEMS_MAX;
        // lim_capped is set before the cut; afterwards the comparison could not tell that a larger
        // value was asked for.
        if (ctx->lim_capped) ctx->lim = POOL_ITEMS_MAX;
        break;
      default: break;
    }
    return 0;
  };
  p.first_missing = [ctx]() -> std::string {
    // The order fixes which name is reported: with both db and lib empty the answer is "--db". An
    // empty string means nothing is missing.
    if (ctx->db.empty()) return "--db";
    if (ctx->lib.empty()) return "--lib";
    if (ctx->program->lim_required && ctx->lim == 0) return "--lim";
    return "";
  };
  int r = p.parse(argc, argv);
  ctx->options_file = p.last_options_file();
  return r;
}
