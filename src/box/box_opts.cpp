// VantrelBox1's command line and options files: program options, and bus
// options that apply to the bus added last by --add-bus.
#include <cstdlib>
#include <cstring>

#include "box_ctx.h"

namespace {

// The four WHOIS_ARG codes and the four LIVE codes must stay consecutive and in order: bus_option
// subtracts the first of the group to get the array index, so OPT_LIVE2 - OPT_LIVE0 selects
// live[2].
enum {
  OPT_PORT = 1,
  OPT_ADD_BUS,
  OPT_PATH,
  OPT_IO,
  OPT_LIB,
  OPT_CURRENT,
  OPT_DEFAULT_ASSET,
  OPT_ARL_EXT,
  OPT_WHOIS_METHOD,
  OPT_WHOIS_ARG0,
  OPT_WHOIS_ARG1,
  OPT_WHOIS_ARG2,
  OPT_WHOIS_ARG3,
  OPT_LIVE0,
  OPT_LIVE1,
  OPT_LIVE2,
  OPT_LIVE3,
  OPT_AUTO_APPEND,
  OPT_AUTO_APPEND_KEYWORD,
  OPT_AUTO_APPEND_TODAY,
  OPT_AUTO_APPEND_YESTERDAY,
  OPT_AUTO_APPEND_TOMORROW,
  OPT_AUTO_APPEND_TOMORROW_P1,
  OPT_AUTO_APPEND_TOMORROW_P2,
  OPT_PEER_MASTER_BOX,
  OPT_PEER_MASTER_BUS,
  OPT_PEER_SLAVE_BOX,
  OPT_PEER_SLAVE_BUS,
};

// The help column is empty because opts_usage prints the whole text. A new bus option needs a row
// here and a case in bus_option; with the row alone it would be accepted and dropped by the
// default case.
const opt_row kRows[] = {
    {"port", OPT_VALUE, OPT_PORT, ""},
    {"add-bus", OPT_NONE, OPT_ADD_BUS, ""},
    {"path", OPT_VALUE, OPT_PATH, ""},
    {"io", OPT_VALUE, OPT_IO, ""},
    {"lib", OPT_VALUE, OPT_LIB, ""},
    {"current", OPT_VALUE, OPT_CURRENT, ""},
    {"default-asset", OPT_VALUE, OPT_DEFAULT_ASSET, ""},
    {"arl-ext", OPT_VALUE, OPT_ARL_EXT, ""},
    {"whois-method", OPT_VALUE, OPT_WHOIS_METHOD, ""},
    {"whois-arg-0", OPT_VALUE, OPT_WHOIS_ARG0, ""},
    {"whois-arg-1", OPT_VALUE, OPT_WHOIS_ARG1, ""},
    {"whois-arg-2", OPT_VALUE, OPT_WHOIS_ARG2, ""},
    {"whois-arg-3", OPT_VALUE, OPT_WHOIS_ARG3, ""},
    {"live-0", OPT_VALUE, OPT_LIVE0, ""},
    {"live-1", OPT_VALUE, OPT_LIVE1, ""},
    {"live-2", OPT_VALUE, OPT_LIVE2, ""},
    {"live-3", OPT_VALUE, OPT_LIVE3, ""},
    {"auto-append", OPT_VALUE, OPT_AUTO_APPEND, ""},
    {"auto-append-filter-keyword", OPT_VALUE, OPT_AUTO_APPEND_KEYWORD, ""},
    {"auto-append-filter-today", OPT_NONE, OPT_AUTO_APPEND_TODAY, ""},
    {"auto-append-filter-yesterday", OPT_NONE, OPT_AUTO_APPEND_YESTERDAY, ""},
    {"auto-append-filter-tomorrow", OPT_NONE, OPT_AUTO_APPEND_TOMORROW, ""},
    {"auto-append-filter-tomorrow-p1", OPT_NONE, OPT_AUTO_APPEND_TOMORROW_P1, ""},
    {"auto-append-filter-tomorrow-p2", OPT_NONE, OPT_AUTO_APPEND_TOMORROW_P2, ""},
    {"peer-master-box", OPT_VALUE, OPT_PEER_MASTER_BOX, ""},
    {"peer-master-bus", OPT_VALUE, OPT_PEER_MASTER_BUS, ""},
    {"peer-slave-box", OPT_VALUE, OPT_PEER_SLAVE_BOX, ""},
    {"peer-slave-bus", OPT_VALUE, OPT_PEER_SLAVE_BUS, ""},
};

// Expects a bare host:port. Scheme and path are added here, so a value that already carried them
// would end up with both twice.
std::string url_of(const char* endpoint) { return opts_text(("http://" + opts_text(endpoint) + "/RPC2").c_str()); }

// Numbers are read as decimal, as they come.
int number(const char* v) { return static_cast<int>(strtol(v ? v : "", nullptr, 10)); }

// The new bus takes the next slot, and its index equals its position in buses. last is cleared
// first, so after an ignored or failed add no later option can reach the previous bus by mistake.
int add_bus(box_ctx* ctx, bus** last) {
  *last = nullptr;
  // A seventeenth bus is ignored, and so are the options that follow it.
  if (ctx->bus_count >= BUS_MAX) return 0;
  bus* b = nullptr;
  if (bus_new(&b) != 0) return -12;
  b->index = ctx->bus_count;
  // The count grows only after bus_new has succeeded, so box_ctx_free finds a bus in each slot it
  // walks.
  ctx->buses[static_cast<size_t>(ctx->bus_count++)] = b;
  *last = b;
  return 0;
}

// Only --default-asset can be refused here. Giving an option again replaces its earlier value,
// except that day filters add up and default assets are kept per event type.
int bus_option(bus* b, int code, const char* v) {
  switch (code) {
    case OPT_PATH: b->path = opts_text(v); return 0;
    case OPT_IO: b->io_url = url_of(v); return 0;
    case OPT_LIB: b->lib_url = url_of(v); return 0;
    case OPT_CURRENT: b->current = opts_text(v); return 0;
    case OPT_DEFAULT_ASSET:
      // The length test comes first so that v[1] is a character of the value. A:clip passes,
      // AB:clip does not, since the event type is a single character.
      if (!v || strlen(v) < 2 || v[1] != ':') {
        fprintf(stderr,
                "ERROR! wrong format for --default-asset. should be "
                "--default-asset=\"<event_type>:<asset>[+<asset>...]\"\n");
        return 1;
      }
      // A:clip1+clip2 stores clip1+clip2 under 65, the code of A in ASCII. The cast keeps the
      // index from going negative for bytes above 127 where char is signed.
      b->default_assets[static_cast<unsigned char>(v[0])] = opts_text(v + 2);
      return 0;
    case OPT_ARL_EXT: b->arl_ext = opts_text(v); return 0;
    // number stops at the first character that is no digit: 2x gives 2, and a plain word gives 0.
    case OPT_WHOIS_METHOD: b->lookup.method = number(v); return 0;
    case OPT_WHOIS_ARG0:
    case OPT_WHOIS_ARG1:
    case OPT_WHOIS_ARG2:
    case OPT_WHOIS_ARG3: b->lookup.arg[code - OPT_WHOIS_ARG0] = opts_text(v); return 0;
    case OPT_LIVE0:
    case OPT_LIVE1:
    case OPT_LIVE2:
    case OPT_LIVE3: b->live[static_cast<size_t>(code - OPT_LIVE0)] = opts_text(v); return 0;
    case OPT_AUTO_APPEND: b->append_dir = opts_text(v); return 0;
    case OPT_AUTO_APPEND_KEYWORD: b->append_keyword = opts_text(v); return 0;
    // The flags are combined with OR, so today and tomorrow can be asked for together, in either
    // order.
    case OPT_AUTO_APPEND_TODAY: b->append_days |= VANTRELBOX_DAY_TODAY; return 0;
    case OPT_AUTO_APPEND_YESTERDAY: b->append_days |= VANTRELBOX_DAY_YESTERDAY; return 0;
    case OPT_AUTO_APPEND_TOMORROW: b->append_days |= VANTRELBOX_DAY_TOMORROW; return 0;
    // The option counts from tomorrow and the flag from today, so p1 goes with PLUS2 and p2 with
    // PLUS3.
    case OPT_AUTO_APPEND_TOMORROW_P1: b->append_days |= VANTRELBOX_DAY_PLUS2; return 0;
    case OPT_AUTO_APPEND_TOMORROW_P2: b->append_days |= VANTRELBOX_DAY_PLUS3; return 0;
    case OPT_PEER_MASTER_BOX: b->peer_master_url = url_of(v); return 0;
    case OPT_PEER_MASTER_BUS: b->peer_master_bus = number(v); return 0;
    case OPT_PEER_SLAVE_BOX: b->peer_slave_url = url_of(v); return 0;
    case OPT_PEER_SLAVE_BUS: b->peer_slave_bus = number(v); return 0;
    default: return 0;
  }
}

}  // namespace

// The arguments must keep the order of the placeholders: program and version for the title,
// program again for the usage line, then the default port and BUS_MAX. A placeholder added in the
// text needs its argument at the same position.
void opts_usage(FILE* f) {
  fprintf(f,
          "%s-%s\n"
          "Usage:\n"
          "    %s [options] [options file ...]\n"
          "    --port=<port>                XML-RPC port (%u)\n"
          "    --add-bus                    Add a bus (up to %d); the bus options below apply to the bus\n"
          "                                 added last\n"
          "    --path=<dir>                 Bus directory: playlists, current playlist, fallback.ply,\n"
          "                                 peer copies and as-run logs\n"
          "    --io=<host:port>             Bus engine (VantrelIO)\n"
          "    --lib=<host:port>            Bus library; it must answer VantrelIO.LibBasenameItem (a\n"
          "                                 library started with --bypass-io, or an engine)\n"
          "    --current=<file>             Current playlist in --path, loaded at start and autosaved\n"
          "    --peer-master-box=<host:port> --peer-master-bus=<n>\n"
          "    --peer-slave-box=<host:port>  --peer-slave-bus=<n>\n"
          "                                 Peer boxes; never make two boxes peers of each other in a\n"
          "                                 cycle (a slave of B and B of A): that is a configuration error\n"
          "    --demonize                   Become daemon on executing\n"
          "    --log-file-name=<path>       Log file operation: log file name\n"
          "    --log-rotate-interval=<s>    Log file operation: rotation interval in seconds\n"
          "    -h, --help                   Show this help and usage\n",
          BOX_PROGRAM, BOX_VERSION, BOX_PROGRAM, BOX_DEFAULT_PORT, BUS_MAX);
}

// Position matters on the command line: --add-bus --path=a --add-bus --path=b gives the first bus
// a and the second b, while a --path before the first --add-bus is accepted without effect.
int opts_parse(box_ctx* ctx, int argc, char** argv) {
  OptionParser p(BOX_PROGRAM, BOX_VERSION, &ctx->common);
  for (const auto& r : kRows) p.add(r);
  p.add_common_rows();
  p.usage = opts_usage;
  // Set before the parse, so that it is only a default and --log-file-name can replace it.
  ctx->common.log_file_name = std::string(BOX_PROGRAM) + ".log";
  // The bus the bus options go to: none before the first --add-bus, and
  // none after one that was ignored. It carries on into options files.
  bus* last = nullptr;
  // last is captured by reference because add_bus changes it between calls. That is sound only
  // while this function runs, and the parser holding the callback is local to it.
  p.on_option = [ctx, &last](int code, const char* v) -> int {
    switch (code) {
      case OPT_PORT: ctx->port = static_cast<unsigned>(number(v)); return 0;
      case OPT_ADD_BUS: return add_bus(ctx, &last);
      default: return last ? bus_option(last, code, v) : 0;
    }
  };
  int r = p.parse(argc, argv);
  // Copied whatever the parse returned, because p and its record of the files end with this
  // function.
  ctx->options_file = p.last_options_file();
  return r;
}
