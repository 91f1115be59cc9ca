/*
 * Creates the display's context and fills it from the command line. opts_parse gives an
 * OptionParser the three rows here and the common ones, and its callbacks write straight into the
 * context. Each endpoint is stored together with its URL, so lcd_loop can make its calls from the
 * URLs alone.
 */
#include <new>

#include "lcd.h"
#include "opts.h"

namespace {

enum { OPT_LIB = 1, OPT_IO, OPT_SERIAL };

const opt_row kRows[] = {
    {"lib", OPT_VALUE, OPT_LIB, "    --lib=<host:port>           Library service (required)"},
    {"io", OPT_VALUE, OPT_IO, "    --io=<host:port>            Engine of the next channel, up to 8 (at least one)"},
    {"serial", OPT_VALUE, OPT_SERIAL, "    --serial=<device>           Display port (required)"},
};

std::string bounded(const char* v) { return std::string(v ? v : "").substr(0, 4095); }
std::string url_of(const std::string& endpoint) { return bounded(("http://" + endpoint + "/RPC2").c_str()); }

}  // namespace

int lcd_ctx_new(lcd_ctx** owner) {
  if (!owner) return -22;
  auto* ctx = new (std::nothrow) lcd_ctx();
  if (!ctx) return -12;
  *owner = ctx;
  return 0;
}

int opts_parse(lcd_ctx* ctx, int argc, char** argv) {
  common_opts& common = ctx->common;
  OptionParser p(LCD_PROGRAM, LCD_VERSION, &common);
  for (const auto& r : kRows) p.add(r);
  p.add_common_rows();
  p.on_pass_start = [&common]() {
    common.log_file_name = "VantrelLCD.log";
    common.log_rotate_interval = 86400;
  };
  p.on_option = [ctx](int code, const char* v) {
    switch (code) {
      case OPT_LIB:
        ctx->lib = bounded(v);
        ctx->lib_url = url_of(ctx->lib);
        break;
      case OPT_IO:
        // A ninth --io is ignored without an error. Both vectors grow together, so one index means
        // the same channel in io and io_url.
        if (ctx->io.size() < LCD_IO_MAX) {
          ctx->io.push_back(bounded(v));
          ctx->io_url.push_back(url_of(ctx->io.back()));
        }
        break;
      case OPT_SERIAL: ctx->serial = bounded(v); break;
      default: break;
    }
    return 0;
  };
  p.first_missing = [ctx]() -> std::string {
    if (ctx->serial.empty()) return "--serial";
    if (ctx->lib.empty()) return "--lib";
    if (ctx->io.empty()) return "--io";
    return "";
  };
  int r = p.parse(argc, argv);
  ctx->options_file = p.last_options_file();
  return r;
}
