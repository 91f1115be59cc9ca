/*
 * Turns the command line and the options files into fields of the library's record. One table of
 * rows feeds both the parser and the help text, so an option is added there and in the switch of
 * opts_parse. The parser hands each option's code and text to one callback, which stores it; a
 * second callback names the first required field still empty. Fields whose option is not given
 * keep what the caller put there, so defaults must be set before the call.
 */
#include "lib_opts.h"

#include <cstdlib>

#include "lib_ctl.h"

namespace {

enum {
  OPT_PORT = 1,
  OPT_FFPROBE,
  OPT_LIB_ROOT,
  OPT_LIB_META,
  OPT_LIB_EXT,
  OPT_FFMPEG,
  OPT_THUMB_OFFSET,
  OPT_OVERLAYS,
  OPT_THUMB_RATIO,
  OPT_BYPASS_TRANSFER,
  OPT_BYPASS_TRANSCODER,
  OPT_BYPASS_IO,
  OPT_TEMPLATES,
  OPT_FONTS,
  OPT_SHM_CACHE,
};

// A row with an empty usage text is still accepted by the parser; opts_usage merely leaves it out
// of the help. Rows print in the order they stand here.
const opt_row kRows[] = {
    {"templates", OPT_VALUE, OPT_TEMPLATES, "    --templates=<path>          path where templates stored"},
    {"overlays", OPT_VALUE, OPT_OVERLAYS, "    --overlays=<path>           path where overlays primitives stored"},
    {"lib-root", OPT_VALUE, OPT_LIB_ROOT, "    --lib-root=<path>           Video library root directory"},
    {"lib-meta", OPT_VALUE, OPT_LIB_META, "    --lib-meta=<path>           Video library meta files root directory"},
    {"lib-ext", OPT_VALUE, OPT_LIB_EXT, "    --lib-ext=<ext>             Add extension supported by library"},
    {"port", OPT_VALUE, OPT_PORT, "    --port=<port>               XMLRPC service port"},
    {"thumb-offset", OPT_VALUE, OPT_THUMB_OFFSET,
     "    --thumb-offset=<time>       Time to offset to create a thumbnail (00:00:01.00 for example)"},
    {"thumb-ratio", OPT_VALUE, OPT_THUMB_RATIO,
     "    --thumb-ratio=<percent>     Alternative thumb offset calculation method, provided in percents"},
    {"bypass-transfer", OPT_VALUE, OPT_BYPASS_TRANSFER,
     "    --bypass-transfer=<host:port> Relay VantrelFileTransfer.* calls to this service"},
    {"bypass-transcoder", OPT_VALUE, OPT_BYPASS_TRANSCODER,
     "    --bypass-transcoder=<host:port> Relay VantrelFileTranscoder.* calls to this service"},
    {"bypass-io", OPT_VALUE, OPT_BYPASS_IO, "    --bypass-io=<host:port>     Relay VantrelIO.* calls to this service"},
    {"ffprobe", OPT_VALUE, OPT_FFPROBE, ""},
    {"ffmpeg", OPT_VALUE, OPT_FFMPEG, ""},
    {"fonts", OPT_VALUE, OPT_FONTS, ""},
    {"shm-cache", OPT_VALUE, OPT_SHM_CACHE, ""},
};

std::string bounded(const char* v) { return opts_text(v); }

}  // namespace

void opts_usage(FILE* f) {
  fprintf(f, "%s-%s\nUsage:\n    %s [options] [options file ...]\n", LIB_PROGRAM, LIB_VERSION, LIB_PROGRAM);
  for (const auto& r : kRows) {
    if (!r.usage.empty()) fprintf(f, "%s\n", r.usage.c_str());
  }
  // These options come from add_common_rows and not from kRows, so their help lines are written
  // out by hand.
  fprintf(f, "    --demonize                  Become daemon on executing\n");
  fprintf(f, "    --log-file-name=<path>      Log file\n");
  fprintf(f, "    --log-rotate-interval=<s>   Log rotation interval in seconds\n");
  fprintf(f, "    -h, --help                  Show this help and usage\n");
}

int opts_parse(lib_ctx* ctx, common_opts* common, int argc, char** argv) {
  OptionParser p(LIB_PROGRAM, LIB_VERSION, common);
  for (const auto& r : kRows) p.add(r);
  p.add_common_rows();
  p.usage = opts_usage;
  p.on_option = [ctx](int code, const char* v) {
    switch (code) {
      // atoi gives 0 for text that is no number, so --port=abc stores 0, which first_missing then
      // reports as --port.
      case OPT_PORT: ctx->port = atoi(v); break;
      case OPT_FFPROBE: ctx->ffprobe = bounded(v); break;
      case OPT_LIB_ROOT: ctx->lib_root = bounded(v); break;
      case OPT_LIB_META: ctx->lib_meta = bounded(v); break;
      case OPT_LIB_EXT:
        // Into the first free slot of 32; later ones are ignored.
        if (ctx->lib_ext.size() < LIB_EXT_MAX) ctx->lib_ext.push_back(bounded(v));
        break;
      case OPT_FFMPEG: ctx->ffmpeg = bounded(v); break;
      case OPT_THUMB_OFFSET: ctx->thumb_offset = bounded(v); break;
      case OPT_OVERLAYS: ctx->overlays = bounded(v); break;
      // Used only while thumb_offset is empty; a fixed offset wins over the ratio.
      case OPT_THUMB_RATIO: ctx->thumb_ratio = atoi(v); break;
      case OPT_BYPASS_TRANSFER: ctx->bypass_transfer = bounded(v); break;
      case OPT_BYPASS_TRANSCODER: ctx->bypass_transcoder = bounded(v); break;
      case OPT_BYPASS_IO: ctx->bypass_io = bounded(v); break;
      case OPT_TEMPLATES: ctx->templates = bounded(v); break;
      case OPT_FONTS: ctx->fonts = bounded(v); break;
      // Counts occurrences instead of storing the text; the creator tests only for nonzero.
      case OPT_SHM_CACHE: ++ctx->shm_cache; break;
      default: break;
    }
    return 0;
  };
  // The order of the tests decides which option is named when several are empty.
  p.first_missing = [ctx]() -> std::string {
    if (!ctx->port) return "--port";
    if (ctx->ffprobe.empty()) return "--ffprobe";
    if (ctx->overlays.empty()) return "--overlays";
    if (ctx->ffmpeg.empty()) return "--ffmpeg";
    if (ctx->lib_root.empty()) return "--lib-root";
    if (ctx->lib_meta.empty()) return "--lib-meta";
    // The one required value main gives no default for. Only the first entry is tested for being
    // empty.
    if (ctx->lib_ext.empty() || ctx->lib_ext[0].empty()) return "--lib-ext";
    return "";
  };
  int r = p.parse(argc, argv);
  // Stored before the result is looked at, so the record has it after a failed parse too.
  ctx->options_file = p.last_options_file();
  return r;
}
