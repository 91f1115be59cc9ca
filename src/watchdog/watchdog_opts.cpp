/*
 * Reads the command line and the options files into an instance. The parser calls back for each
 * option: a type option appends an app and makes it the current one, and the per-app options after
 * it fill in that app, so their order matters. Instance-wide options are stored directly, while
 * the common ones collect in a local structure and are copied over once parsing has ended.
 */
#include "watchdog_opts.h"

#include <unistd.h>

#include <cstdlib>

#include "opts.h"
#include "watchdog_types.h"

namespace {

enum {
  // Type row 3 has code 1003. The type codes must stay below OPT_ENV, so the table can hold no
  // more than 1000 rows.
  OPT_TYPE_BASE = 1000,  // + type row
  OPT_ENV = 2000,
  OPT_AUTORUN,
  OPT_RESPAWN,
  OPT_BIN_PATH,
  OPT_ALIAS,
  OPT_RAW,
  OPT_THUMB,
  OPT_INSTANCE_NAME,
  OPT_NUMA_BIND,
  OPT_WEB_AUTH_SECRET,
  OPT_PORT,
};

// A new option needs a code above, a row here and a case in app_option or in the on_option
// callback.
const opt_row kRows[] = {
    {"env", OPT_VALUE, OPT_ENV, ""},
    {"autorun", OPT_VALUE, OPT_AUTORUN, ""},
    {"respawn", OPT_VALUE, OPT_RESPAWN, ""},
    {"bin-path", OPT_VALUE, OPT_BIN_PATH, ""},
    {"alias", OPT_VALUE, OPT_ALIAS, ""},
    {"raw", OPT_VALUE, OPT_RAW, ""},
    {"thumb", OPT_VALUE, OPT_THUMB, ""},
    {"instance-name", OPT_VALUE, OPT_INSTANCE_NAME, ""},
    {"numa-bind", OPT_VALUE, OPT_NUMA_BIND, ""},
    {"web-auth-secret", OPT_VALUE, OPT_WEB_AUTH_SECRET, ""},
    {"port", OPT_VALUE, OPT_PORT, ""},
};

// Per-app options apply to the app opened last.
int app_option(instance* in, int code, const char* v) {
  watchdog_app* app = in->current;
  if (!app) {
    // Reports the misplaced option and returns 0, the same result as for an accepted one.
    fprintf(stderr, "Error! No app defined\n");
    return 0;
  }
  switch (code) {
    case OPT_ENV:
      // Env and raw lines accumulate, while the other per-app options keep the last value given.
      // Empty values and entries beyond the limit are dropped without a message.
      if (*v && app->env.size() < WATCHDOG_ENV_MAX) app->env.push_back(watchdog_text(v));
      break;
    // Text that is not a number reads as 0, which leaves the flag off.
    case OPT_AUTORUN: app->f_autorun = atoi(v); break;
    case OPT_RESPAWN: app->f_respawn = atoi(v); break;
    case OPT_BIN_PATH: app->bin_path = watchdog_text(v); break;
    case OPT_ALIAS: app->alias = watchdog_text(v); break;
    case OPT_RAW:
      if (*v && app->raw.size() < WATCHDOG_RAW_MAX) app->raw.push_back(watchdog_text(v));
      break;
    case OPT_THUMB: app->thumb = watchdog_text(v); break;
    case OPT_NUMA_BIND: app->numa_bind = watchdog_text(v); break;
    default: break;
  }
  return 0;
}

int type_option(instance* in, int row, const char* v) {
  // Row 0 cannot be chosen as an app type, which is why opts_parse registers options from row 1
  // on.
  if (row < 1 || row >= WATCHDOG_TYPES) {
    fprintf(stderr, "Error! Failed to find app index=[%d], value from table=[%s]\n", row,
            watchdog_type_option(row));
    return 0;
  }
  if (!instance_app_append(in, row, watchdog_text(v))) {
    fprintf(stderr, "%s: instance->apps.cnt=%d is maximal\n", "instance_opts", static_cast<int>(in->apps.size()));
  }
  return 0;
}

// The file is rewritten later, also after a detached start has moved to "/".
std::string absolute(const std::string& path) {
  // Must run before the working directory changes: "conf/a.conf" read in "/srv" becomes
  // "/srv/conf/a.conf". An empty path stays empty, and if getcwd fails the path stays relative.
  if (path.empty() || path[0] == '/') return path;
  char cwd[4096];
  if (!getcwd(cwd, sizeof cwd)) return path;
  return std::string(cwd) + "/" + path;
}

}  // namespace

void opts_usage(FILE* f) {
  fprintf(f, "%s-%s\nUsage:\n    %s [options] [options file ...]\n", WATCHDOG_PROGRAM, WATCHDOG_VERSION,
          WATCHDOG_PROGRAM);
  fprintf(f, "    --port=<port>               XMLRPC service port (default 9000)\n");
  fprintf(f, "    --demonize                  Become daemon on executing\n");
  fprintf(f, "    --log-file-name=<path>      Log file\n");
  fprintf(f, "    --log-rotate-interval=<s>   Log rotation interval in seconds\n");
  fprintf(f, "    -h, --help                  Show this help and usage\n");
}

int opts_parse(instance* in, int argc, char** argv) {
  common_opts common;
  // The parser gets a pointer to common and a callback below captures it by reference, so common
  // has to outlive the parser.
  OptionParser p(WATCHDOG_PROGRAM, WATCHDOG_VERSION, &common);
  for (int row = 1; row < WATCHDOG_TYPES; ++row) {
    p.add({watchdog_types[row].option, OPT_VALUE, OPT_TYPE_BASE + row, ""});
  }
  for (const auto& r : kRows) p.add(r);
  p.add_common_rows();
  p.usage = opts_usage;
  // Each pass (the command line, then each options file) starts from these
  // defaults: a file without --port serves on 9000.
  p.on_pass_start = [in, &common]() {
    common.log_file_name = "VantrelWatchdog.log";
    common.log_rotate_interval = 86400;
    // Of the instance's own settings only the port is reset here; apps, instance name and secret
    // carry over from one pass to the next.
    in->port = 9000;
  };
  p.on_option = [in](int code, const char* v) {
    // Undoes the offset from registration: code 1003 is row 3. Codes that are neither a type nor
    // one of the cases below fall through to app_option.
    if (code > OPT_TYPE_BASE && code < OPT_TYPE_BASE + WATCHDOG_TYPES) return type_option(in, code - OPT_TYPE_BASE, v);
    switch (code) {
      case OPT_INSTANCE_NAME: in->instance_name = watchdog_text(v); return 0;
      case OPT_WEB_AUTH_SECRET: in->web_auth_secret = watchdog_text(v); return 0;
      // Text without leading digits gives 0, which first_missing then treats as a missing --port.
      case OPT_PORT: in->port = static_cast<unsigned>(strtoul(v, nullptr, 10)); return 0;
      default: return app_option(in, code, v);
    }
  };
  p.first_missing = [in]() -> std::string { return in->port ? "" : "--port"; };
  int r = p.parse(argc, argv);
  // Copied whatever the result r is, so the instance also holds these settings when parsing
  // reports a failure.
  in->options_file = absolute(p.last_options_file());
  in->log_file_name = common.log_file_name;
  in->log_rotate_interval = static_cast<int>(common.log_rotate_interval);
  in->demonize = common.demonize;
  in->nodemonize = common.nodemonize;
  in->debug = common.debug;
  in->realtime_io = common.realtime_io;
  in->cpu_affinity = common.cpu_affinity;
  in->realtime_cpu = common.realtime_cpu;
  return r;
}
