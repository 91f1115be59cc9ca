// Options of the recording scheduler.
#include <cstdlib>

#include "reqsvc.h"
#include "sched_ctx.h"

namespace {

// Each code ties a row of kRows to its case in p.on_option.
enum { OPT_STATE_SAVE = 137, OPT_IO = 138, OPT_PORT = 139 };

const opt_row kRows[] = {
    {"state-save", OPT_VALUE, OPT_STATE_SAVE, ""},
    {"io", OPT_VALUE, OPT_IO, ""},
    {"port", OPT_VALUE, OPT_PORT, ""},
};

void usage(FILE* f) {
  opts_usage_frame(f, SCHED_PROGRAM,
                   "    --state-save=<dir>           State filename\n"
                   "    --io=<host:port>             IO host:port\n"
                   "    --port=<port>                XMLRPC service port\n");
}

}  // namespace

// The handlers write straight into ctx while p.parse runs, so a failed parse can leave some fields
// already changed.
int opts_parse(sched_context* ctx, int argc, char** argv) {
  OptionParser p(SCHED_PROGRAM, SCHED_VERSION, &ctx->common);
  for (const auto& r : kRows) p.add(r);
  p.add_common_rows();
  p.usage = usage;
  // Every pass, the options files included, starts from the default log
  // file name and rotation interval.
  p.on_pass_start = [ctx] {
    ctx->common.log_file_name = std::string(SCHED_PROGRAM) + ".log";
    ctx->common.log_rotate_interval = 86400;
  };
  p.on_option = [ctx](int code, const char* v) {
    switch (code) {
      case OPT_STATE_SAVE: ctx->state_dir = std::string(v).substr(0, 4095); break;
      case OPT_IO:
        ctx->io = std::string(v).substr(0, 4095);
        ctx->io_url = "http://" + ctx->io + "/RPC2";
        break;
      case OPT_PORT: ctx->port = static_cast<unsigned>(atoi(v)); break;
      default: break;
    }
    return 0;
  };
  // Names one missing option at a time, the state directory before the engine address. An empty
  // value counts as missing, and --port is not required.
  p.first_missing = [ctx]() -> std::string {
    if (ctx->state_dir.empty()) return "--state-save";
    if (ctx->io.empty()) return "--io";
    return "";
  };
  int r = p.parse(argc, argv);
  // Recorded whatever parse returned.
  ctx->options_file = p.last_options_file();
  return r;
}
