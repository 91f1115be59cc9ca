/*
 * Turns the command line into an owner_config. owner_parse_options registers the option rows and
 * gives the parser two callbacks: on_option checks one value and stores it in cfg, and
 * first_missing names the first required option still at its default. Numbers go through to_int,
 * and a refused value is reported by bad, whose -22 becomes the callback's result.
 */
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "opts.h"
#include "test_owner.h"

namespace {

enum {
  OPT_MATRIX = 1,
  OPT_WIDTH,
  OPT_HEIGHT,
  OPT_PITCH,
  OPT_FORMAT,
  OPT_RATE,
  OPT_FIELDS,
  OPT_FRAMES,
  OPT_TICK,
};

// Both bounds are inclusive, and out is written only after the check passes, so a refused value
// leaves the config field as it was.
bool to_int(const char* v, long long lo, long long hi, int* out) {
  long long n = 0;
  if (!opts_to_ll(v, &n) || n < lo || n > hi) return false;
  *out = static_cast<int>(n);
  return true;
}

int bad(const char* option, const char* value) {
  fprintf(stderr, "ERROR: bad value for --%s [%s]\n", option, value ? value : "");
  return -22;
}

}  // namespace

int owner_parse_options(int argc, char** argv, owner_config* cfg) {
  common_opts common;
  OptionParser p("elements_test_owner", "v1.0", &common);
  p.add({"matrix", OPT_VALUE, OPT_MATRIX, "  --matrix=<path>              path whose ftok key names the matrix"});
  p.add({"width", OPT_VALUE, OPT_WIDTH, "  --width=<W>                  picture width in pixels"});
  p.add({"height", OPT_VALUE, OPT_HEIGHT, "  --height=<H>                 picture height in lines"});
  p.add({"pitch", OPT_VALUE, OPT_PITCH, "  --pitch=<P>                  bytes per line (default width x bytes per pixel)"});
  p.add({"format", OPT_VALUE, OPT_FORMAT, "  --format=bgra|yuva           pixel format"});
  p.add({"rate", OPT_VALUE, OPT_RATE, "  --rate=<N/D>                 frame rate"});
  p.add({"fields", OPT_NONE, OPT_FIELDS, "  --fields                     tick once per field"});
  p.add({"frames", OPT_VALUE, OPT_FRAMES, "  --frames=<N>                 frames in the matrix (1..512)"});
  p.add({"tick", OPT_VALUE, OPT_TICK, "  --tick=manual|auto           tick on command or at the rate"});
  p.add_common_row(OPT_HELP);
  p.on_option = [&](int code, const char* v) -> int {
    switch (code) {
      case OPT_MATRIX: cfg->matrix = v; return 0;
      case OPT_WIDTH: return to_int(v, 1, 16384, &cfg->width) ? 0 : bad("width", v);
      case OPT_HEIGHT: return to_int(v, 1, 16384, &cfg->height) ? 0 : bad("height", v);
      // Only the range is checked here. Whether the pitch covers a row depends on width and
      // format, which may come later on the command line, so TestOwner::start compares them.
      case OPT_PITCH: return to_int(v, 1, 1 << 20, &cfg->pitch) ? 0 : bad("pitch", v);
      case OPT_FRAMES: return to_int(v, 1, MATRIX_MAX_FRAMES, &cfg->frames) ? 0 : bad("frames", v);
      case OPT_FIELDS: cfg->fields = true; return 0;
      case OPT_FORMAT:
        if (strcmp(v, "bgra") == 0) cfg->format = 0;
        else if (strcmp(v, "yuva") == 0) cfg->format = MATRIX_FORMAT_YUVA16;
        else return bad("format", v);
        return 0;
      case OPT_TICK:
        if (strcmp(v, "manual") == 0) cfg->auto_tick = false;
        else if (strcmp(v, "auto") == 0) cfg->auto_tick = true;
        else return bad("tick", v);
        return 0;
      case OPT_RATE: {
        // The rate is written as given: a bad rate is the client's to refuse.
        int num = 0, den = 0;
        // 25/1 gives 25 and 1, while 25 alone is refused. Both halves are checked before either is
        // stored.
        const char* slash = strchr(v, '/');
        if (!slash) return bad("rate", v);
        std::string a(v, slash);
        if (!to_int(a.c_str(), 0, 1000000, &num) || !to_int(slash + 1, 0, 1000000, &den)) return bad("rate", v);
        cfg->rate_num = num;
        cfg->rate_den = den;
        return 0;
      }
    }
    return -1;
  };
  // Zero can mark a missing width, height or frame count because to_int refuses 0 for them. The
  // rate admits 0, so 0/0 counts as missing while 0/1 and 25/0 pass.
  p.first_missing = [&]() -> std::string {
    if (cfg->matrix.empty()) return "--matrix";
    if (cfg->width == 0) return "--width";
    if (cfg->height == 0) return "--height";
    if (cfg->frames == 0) return "--frames";
    if (cfg->rate_num == 0 && cfg->rate_den == 0) return "--rate";
    return "";
  };
  return p.parse(argc, argv);
}
