/*
 * Fills the instance's library, engine, serial and root settings from the command line. Each table
 * row ties an option to a code, on_option stores the value by that code, and first_missing names a
 * required option that was not given. Endpoints are kept both as given and as the URL built from
 * them.
 */
#include "vdcp_opts.h"

namespace {

enum { OPT_LIB = 1, OPT_IO, OPT_SERIAL, OPT_ROOT };

const opt_row kRows[] = {
    {"lib", OPT_VALUE, OPT_LIB, "  --lib=<host:port>            VantrelLib endpoint (required)"},
    {"io", OPT_VALUE, OPT_IO, "  --io=<host:port>             VantrelIO endpoint of the next VDCP port (required, up to 4)"},
    {"serial", OPT_VALUE, OPT_SERIAL, "  --serial=<device>            Serial device of the next VDCP line (required, up to 4)"},
    {"root", OPT_VALUE, OPT_ROOT, "  --root=<path>                Media root of the IDs inside the library"},
};

std::string bounded(const char* v) { return opts_text(v); }

}  // namespace

std::string vdcp_url(const std::string& endpoint) { return "http://" + endpoint + "/RPC2"; }

int vdcp_opts_parse(vdcp_instance* inst, int argc, char** argv) {
  // Set before the parse, since setting them afterwards would overwrite whatever the parse stored
  // there.
  inst->common.log_file_name = VDCP_PROGRAM ".log";
  inst->common.log_rotate_interval = 86400;
  OptionParser p(VDCP_PROGRAM, VDCP_VERSION, &inst->common);
  for (const auto& r : kRows) p.add(r);
  p.add_common_rows();
  p.on_option = [inst](int code, const char* v) {
    switch (code) {
      case OPT_LIB:
        inst->lib = bounded(v);
        inst->lib_url = vdcp_url(inst->lib);
        break;
      case OPT_IO:
        // Four engine ports at most; later ones are ignored.
        if (inst->io_count < VDCP_PORTS_MAX) {
          // io_count is both the number stored and the next free index, so it goes up only after
          // both arrays are filled: the second --io lands in io[1] and io_url[1].
          inst->io[inst->io_count] = bounded(v);
          inst->io_url[inst->io_count] = vdcp_url(inst->io[inst->io_count]);
          ++inst->io_count;
        }
        break;
      case OPT_SERIAL:
        if (inst->serial_count < VDCP_PORTS_MAX) inst->serial[inst->serial_count++] = bounded(v);
        break;
      case OPT_ROOT: inst->root = bounded(v); break;
      default: break;
    }
    return 0;
  };
  // An empty result means nothing is missing.
  p.first_missing = [inst]() -> std::string {
    if (inst->serial_count == 0) return "--serial";
    if (inst->lib.empty()) return "--lib";
    if (inst->io_count == 0) return "--io";
    return "";
  };
  int r = p.parse(argc, argv);
  inst->options_file = p.last_options_file();
  return r;
}
