/*
 * Turns the cleaner's command line into the settings of a cleaner_instance. The option table gives
 * each option its code and help text; the parser hands a code and its value to the on_option
 * callback, whose switch stores the value in the instance. An option that is not given leaves the
 * default from the struct in place.
 */
#include <vector>

#include "cleaner.h"
#include "maint_opts.h"

namespace {

enum {
  OPT_BOX = 161,
  OPT_BUS = 162,
  OPT_LIB = 163,
  OPT_PATH = 165,
  OPT_AGE_IDLE = 166,
  OPT_AGE_PLAYED = 167,
  OPT_USAGE_LIMIT = 168,
  OPT_CONFIRM_DELETE = 169,
  OPT_SLEEP_INTERVAL = 170,
  OPT_MINIMAL_DURATION = 171,
};

// Each code here needs a case in the switch of cleaner_opts_parse; without one the option would be
// accepted and ignored by the default branch.
const std::vector<opt_row> kRows = {
    maint_box_row(OPT_BOX),
    maint_bus_row(OPT_BUS),
    {"lib", OPT_VALUE, OPT_LIB, "    --lib=<host:port>           Register LIBRARY source"},
    {"path", OPT_VALUE, OPT_PATH, "    --path=<directory>          Library path to check items"},
    {"age-idle", OPT_VALUE, OPT_AGE_IDLE,
     "    --age-idle=<days>           Days since the last change of a never-played item (0: keep them; default 60)"},
    {"age-played", OPT_VALUE, OPT_AGE_PLAYED,
     "    --age-played=<days>         Days since the last play of a played item (default 30)"},
    {"lib-usage-limit", OPT_VALUE, OPT_USAGE_LIMIT,
     "    --lib-usage-limit=<percent> Delete while the library usage is at or above this (default 80)"},
    {"confirm-delete", OPT_NONE, OPT_CONFIRM_DELETE,
     "    --confirm-delete            Really delete (without it the items are only reported)"},
    {"sleep-interval", OPT_VALUE, OPT_SLEEP_INTERVAL,
     "    --sleep-interval=<seconds>  Seconds between passes (0: one pass)"},
    {"minimal-duration", OPT_VALUE, OPT_MINIMAL_DURATION,
     "    --minimal-duration=<s>      Keep items shorter than this many seconds"},
};

}  // namespace

int cleaner_opts_parse(cleaner_instance* inst, int argc, char** argv) {
  OptionParser p(CLEANER_PROGRAM, CLEANER_VERSION, &inst->common);
  maint_parser_init(&p, &inst->common, CLEANER_PROGRAM, CLEANER_VERSION, kRows);
  // The callback holds the caller's inst pointer and has to be in place before maint_parse runs,
  // since the values are stored through it.
  p.on_option = [inst](int code, const char* v) -> int {
    switch (code) {
      case OPT_BOX: return maint_opt_box(&inst->boxes, CLEANER_BOXES_MAX, v);
      case OPT_BUS: return maint_opt_bus(kRows, code, v, &inst->boxes);
      case OPT_LIB: inst->lib_url = maint_url(v); return 0;
      case OPT_PATH:
        // Directories past CLEANER_PATHS_MAX are dropped without an error, so with 33 of them the
        // last is not cleaned and parsing still goes on.
        if (static_cast<int>(inst->paths.size()) < CLEANER_PATHS_MAX) inst->paths.push_back(opts_text(v));
        return 0;
      case OPT_AGE_IDLE: return maint_opt_int(kRows, code, v, &inst->age_idle);
      case OPT_AGE_PLAYED: return maint_opt_int(kRows, code, v, &inst->age_played);
      case OPT_USAGE_LIMIT: return maint_opt_int(kRows, code, v, &inst->usage_limit);
      // Counted rather than set; the cleaning pass only tests it for non-zero, so repeating the
      // option changes nothing.
      case OPT_CONFIRM_DELETE: inst->confirm_delete++; return 0;
      case OPT_SLEEP_INTERVAL: return maint_opt_int(kRows, code, v, &inst->sleep_interval);
      case OPT_MINIMAL_DURATION: return maint_opt_int(kRows, code, v, &inst->minimal_duration);
      default: return 0;
    }
  };
  return maint_parse(&p, argc, argv, &inst->options_file);
}
