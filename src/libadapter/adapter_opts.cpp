/*
 * Turns the adapter's command line into the settings the scan, journal follower and converter read
 * from adapter_ctx. The option table goes to the shared parser, which hands options back to a
 * callback by code; the callback stores each value in the context.
 */
#include "adapter.h"
#include "maint_opts.h"

namespace {

// These codes tie a table row to its case in the callback: a new option needs all three, since a
// code without a case is accepted and its value ignored.
enum {
  OPT_LIB = 160,
  OPT_PATH = 161,
  OPT_FFMPEG_ARG = 162,
  OPT_FFMPEG_PATH = 163,
  OPT_WIDTH = 164,
  OPT_HEIGHT = 165,
  OPT_RATE_NUM = 166,
  OPT_RATE_DEN = 167,
};

const std::vector<opt_row> kRows = {
    {"lib", OPT_VALUE, OPT_LIB, "    --lib=<host:port>           Register LIBRARY source"},
    {"path", OPT_VALUE, OPT_PATH, "    --path=<directory>          Add additional path to source point"},
    {"ffmpeg-arg", OPT_VALUE, OPT_FFMPEG_ARG, "    --ffmpeg-arg=<text>         FFMPEG argument"},
    {"ffmpeg-path", OPT_VALUE, OPT_FFMPEG_PATH, "    --ffmpeg-path=<file>        FFMPEG binary name"},
    {"media-width", OPT_VALUE, OPT_WIDTH, "    --media-width=<n>           Width of media to correct"},
    {"media-height", OPT_VALUE, OPT_HEIGHT, "    --media-height=<n>          Height of media to correct"},
    {"media-framerate-num", OPT_VALUE, OPT_RATE_NUM, "    --media-framerate-num=<n>   Framerate num of media to correct"},
    {"media-framerate-den", OPT_VALUE, OPT_RATE_DEN, "    --media-framerate-den=<n>   Framerate den of media to correct"},
};

}  // namespace

int adapter_opts_parse(adapter_ctx* ctx, int argc, char** argv) {
  OptionParser p(ADAPTER_PROGRAM, ADAPTER_VERSION, &ctx->common);
  maint_parser_init(&p, &ctx->common, ADAPTER_PROGRAM, ADAPTER_VERSION, kRows);
  p.on_option = [ctx](int code, const char* v) -> int {
    switch (code) {
      case OPT_LIB: ctx->lib_url = maint_url(v); return 0;
      case OPT_PATH:
        // Once 128 directories are held, a further one is dropped without an error and parsing
        // goes on.
        if (static_cast<int>(ctx->paths.size()) < ADAPTER_PATHS_MAX) ctx->paths.push_back(opts_text(v));
        return 0;
      case OPT_FFMPEG_ARG:
        // Each use adds one encoder argument, kept in the order given, so a flag and its value
        // take two uses.
        if (static_cast<int>(ctx->encoder_args.size()) < ADAPTER_ARGS_MAX) ctx->encoder_args.push_back(opts_text(v));
        return 0;
      case OPT_FFMPEG_PATH: ctx->encoder_path = opts_text(v); return 0;
      case OPT_WIDTH: return maint_opt_int(kRows, code, v, &ctx->width);
      case OPT_HEIGHT: return maint_opt_int(kRows, code, v, &ctx->height);
      // Numerator and denominator are compared separately later: with 25 and 1 set, an item at
      // 50/2 differs in both.
      case OPT_RATE_NUM: return maint_opt_int(kRows, code, v, &ctx->rate_num);
      case OPT_RATE_DEN: return maint_opt_int(kRows, code, v, &ctx->rate_den);
      default: return 0;
    }
  };
  return maint_parse(&p, argc, argv, &ctx->options_file);
}
