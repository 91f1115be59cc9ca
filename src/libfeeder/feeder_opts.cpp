/*
 * Turns the command line into the settings of a feeder_instance. A table gives each option its
 * code and help text, and one callback acts on the codes. The order of options matters: --src-lib
 * or --src-probe opens a source, and options such as --target, --path and --ext go to the source
 * opened last.
 */
#include "feeder.h"
#include "maint_opts.h"

namespace {

// The codes start at 160, above the ASCII range, so none equals a plain option letter.
enum {
  OPT_TRANSFER = 160,
  OPT_BOX = 161,
  OPT_BUS = 162,
  OPT_SRC_LIB = 163,
  OPT_TARGET = 164,
  OPT_PATH = 165,
  OPT_EXT = 166,
  OPT_SRC_PROBE = 167,
  OPT_PATHS = 168,
  OPT_EXTS = 169,
  OPT_DEEP_DIVE = 170,
  OPT_ABSENT_LIST = 171,
};

const std::vector<opt_row> kRows = {
    {"transfer", OPT_VALUE, OPT_TRANSFER, "    --transfer=<host:port>      Transfer service address"},
    maint_box_row(OPT_BOX),
    maint_bus_row(OPT_BUS),
    {"src-lib", OPT_VALUE, OPT_SRC_LIB, "    --src-lib=<host:port>       Register LIBRARY source"},
    {"src-probe", OPT_NONE, OPT_SRC_PROBE, "    --src-probe                 Register transfer PROBE source"},
    {"target", OPT_VALUE, OPT_TARGET, "    --target=<id>               Use target for defined source"},
    {"path", OPT_VALUE, OPT_PATH, "    --path=<directory>          Add additional path to source point"},
    {"ext", OPT_VALUE, OPT_EXT, "    --ext=<extension>           Add extension to probe for media_id"},
    {"paths", OPT_VALUE, OPT_PATHS, "    --paths=<file>              Register a file for dynamic loading list of paths"},
    {"exts", OPT_VALUE, OPT_EXTS, "    --exts=<file>               Register a file for dynamic loading list if extentions"},
    {"deep-dive", OPT_VALUE, OPT_DEEP_DIVE,
     "    --deep-dive=<depth>         Directory depth to list below / of the last source (0: none)"},
    {"absent-list", OPT_VALUE, OPT_ABSENT_LIST,
     "    --absent-list=<file>        File of the media no source could supply"},
};

}  // namespace

// With "--src-probe --target=a --src-probe --target=b" the first source gets target a and the
// second b.
int feeder_opts_parse(feeder_instance* inst, int argc, char** argv) {
  OptionParser p(FEEDER_PROGRAM, FEEDER_VERSION, &inst->common);
  maint_parser_init(&p, &inst->common, FEEDER_PROGRAM, FEEDER_VERSION, kRows);
  p.on_option = [inst](int code, const char* v) -> int {
    // Looked up again for each option: push_back in open_source may move the sources, and a
    // pointer kept from an earlier call would dangle.
    feeder_source* last = inst->sources.empty() ? nullptr : &inst->sources.back();
    auto open_source = [inst](int type, const std::string& url) {
      if (static_cast<int>(inst->sources.size()) >= FEEDER_SOURCES_MAX) return;
      feeder_source s;
      s.type = type;
      s.url = url;
      inst->sources.push_back(std::move(s));
    };
    // These options need no open source, so they are handled before last is tested.
    switch (code) {
      case OPT_TRANSFER: inst->transfer_url = maint_url(v); return 0;
      case OPT_BOX: return maint_opt_box(&inst->boxes, FEEDER_BOXES_MAX, v);
      case OPT_BUS: return maint_opt_bus(kRows, code, v, &inst->boxes);
      case OPT_SRC_LIB: open_source(FEEDER_SRC_LIB, maint_url(v)); return 0;
      case OPT_SRC_PROBE: open_source(FEEDER_SRC_PROBE, ""); return 0;
      case OPT_ABSENT_LIST: inst->absent_path = opts_text(v); return 0;
      default: break;
    }
    // The options of the source opened last; ignored before the first.
    if (!last) return 0;
    switch (code) {
      case OPT_TARGET: last->target = opts_text(v); return 0;
      // Goes through feeder_add_path rather than push_back, so that paths and listings keep the
      // same length and a path beyond the limit is counted in dropped.
      case OPT_PATH: feeder_add_path(last, opts_text(v)); return 0;
      case OPT_EXT:
        // Extensions beyond FEEDER_EXTS_MAX are passed over without a count.
        if (static_cast<int>(last->exts.size()) < FEEDER_EXTS_MAX) last->exts.push_back(opts_text(v));
        return 0;
      case OPT_PATHS: last->paths_file = opts_text(v); return 0;
      case OPT_EXTS: last->exts_file = opts_text(v); return 0;
      case OPT_DEEP_DIVE: return maint_opt_int(kRows, code, v, &last->depth);
      default: return 0;
    }
  };
  return maint_parse(&p, argc, argv, &inst->options_file);
}
