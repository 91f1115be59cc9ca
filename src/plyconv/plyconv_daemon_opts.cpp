/*
 * Turns the daemon's command line into a filled plyconv_opts. A table gives the parser this
 * daemon's own options: name, whether a value follows, code and help text. The parser hands the
 * code back to a callback, whose switch stores the setting. The codes tie the two together, so a
 * new option needs a code, a table row and a case. Defaults go in before parsing starts.
 */
#include "plyconv_daemon_opts.h"

#include "chyro.h"
#include "vantrelbox_name_filter.h"

namespace {

// The codes are matched by name in kRows and in the switch below, so their order has no meaning
// there. They count up from 1, so no row here carries 0.
enum {
  OPT_SRC = 1,
  OPT_DST,
  OPT_ERROR,
  OPT_CHYRO,
  OPT_LANDSCAPE,
  OPT_LAYERS_MAP,
  OPT_TYPES_MAP,
  OPT_TARVIX_EPG,
  OPT_OXACVS,
  OPT_OXACVS2,
  OPT_CHYRO_IGNORE_PATH,
  OPT_CHYRO_CATEGORY_PATH,
  OPT_CHYRO_TCOUT_INCLUDED,
  OPT_CHYRO_TCOUT_CALC,
  OPT_CHYRO_ASPECT,
  OPT_CHYRO_CATEGORY2TYPE,
  OPT_CHYRO_APPEND_PATH,
  OPT_CHYRO_APPEND_TMPL,
  OPT_CHYRO_DTMF_OFFSET,
  OPT_CHYRO_NEWFIELD_SEP,
  OPT_FILTER_KEYWORD,
  OPT_FILTER_TODAY,
  OPT_FILTER_YESTERDAY,
  OPT_FILTER_TOMORROW,
  OPT_FILTER_TOMORROW_P1,
  OPT_FILTER_TOMORROW_P2,
};

// The cases of OPT_VALUE rows read v; those of OPT_NONE rows set a mode or a bit and leave v
// alone. A row moved from one kind to the other needs its case changed too.
const opt_row kRows[] = {
    {"src", OPT_VALUE, OPT_SRC, "  --src=<path>                 Folder to watch"},
    {"dst", OPT_VALUE, OPT_DST, "  --dst=<path>                 Folder for the ply files"},
    {"error", OPT_VALUE, OPT_ERROR, "  --error=<path>               Folder for the files that fail"},
    {"chyro", OPT_NONE, OPT_CHYRO, "  --chyro                      Input: Chyro playlist XML"},
    {"landscape", OPT_NONE, OPT_LANDSCAPE, "  --landscape                  Input: Landscape schedule"},
    {"landscape-layers-map", OPT_VALUE, OPT_LAYERS_MAP, "  --landscape-layers-map=<path> Landscape layers map"},
    {"landscape-types-map", OPT_VALUE, OPT_TYPES_MAP, "  --landscape-types-map=<path> Landscape types map"},
    {"tarvix_epg", OPT_NONE, OPT_TARVIX_EPG, "  --tarvix_epg                 Input: the broadcaster's EPG XML"},
    {"oxacvs", OPT_NONE, OPT_OXACVS, "  --oxacvs                     Input: the broadcaster's CSV, first form"},
    {"oxacvs2", OPT_NONE, OPT_OXACVS2, "  --oxacvs2                    Input: the broadcaster's CSV, second form"},
    {"chyro-ignore-path", OPT_NONE, OPT_CHYRO_IGNORE_PATH, "  --chyro-ignore-path          Chyro: ignore the file paths"},
    {"chyro-category-path", OPT_NONE, OPT_CHYRO_CATEGORY_PATH,
     "  --chyro-category-path        Chyro: the category is the path"},
    {"chyro-tcout-included", OPT_NONE, OPT_CHYRO_TCOUT_INCLUDED,
     "  --chyro-tcout-included       Chyro: tcout is the last frame"},
    {"chyro-tcout-calc", OPT_NONE, OPT_CHYRO_TCOUT_CALC, "  --chyro-tcout-calc           Chyro: mark out from tcin and duration"},
    {"chyro-force-aspect-ratio", OPT_VALUE, OPT_CHYRO_ASPECT,
     "  --chyro-force-aspect-ratio=<text> Chyro: aspect ratio of every event"},
    {"chyro-category2type", OPT_VALUE, OPT_CHYRO_CATEGORY2TYPE,
     "  --chyro-category2type=<path> Chyro: category to event type file"},
    {"chyro-append-path", OPT_VALUE, OPT_CHYRO_APPEND_PATH, "  --chyro-append-path=<text>   Chyro: media path prefix"},
    {"chyro-append-tmpl", OPT_VALUE, OPT_CHYRO_APPEND_TMPL, "  --chyro-append-tmpl=<text>   Chyro: template name prefix"},
    {"chyro-default-dtmf-offset", OPT_VALUE, OPT_CHYRO_DTMF_OFFSET,
     "  --chyro-default-dtmf-offset=<n> Chyro: default DTMF offset"},
    {"chyro-newfield-sep", OPT_VALUE, OPT_CHYRO_NEWFIELD_SEP, "  --chyro-newfield-sep=<text>  Chyro: separator of new fields"},
    {"playlist-filter-keyword", OPT_VALUE, OPT_FILTER_KEYWORD,
     "  --playlist-filter-keyword=<text> A playlist name must contain this text"},
    {"playlist-filter-today", OPT_NONE, OPT_FILTER_TODAY, "  --playlist-filter-today      Accept names dated today"},
    {"playlist-filter-yesterday", OPT_NONE, OPT_FILTER_YESTERDAY,
     "  --playlist-filter-yesterday  Accept names dated yesterday"},
    {"playlist-filter-tomorrow", OPT_NONE, OPT_FILTER_TOMORROW, "  --playlist-filter-tomorrow   Accept names dated tomorrow"},
    {"playlist-filter-tomorrow-p1", OPT_NONE, OPT_FILTER_TOMORROW_P1,
     "  --playlist-filter-tomorrow-p1 Accept names dated two days ahead"},
    {"playlist-filter-tomorrow-p2", OPT_NONE, OPT_FILTER_TOMORROW_P2,
     "  --playlist-filter-tomorrow-p2 Accept names dated three days ahead"},
};

}  // namespace

int plyconv_opts_parse(plyconv_opts* o, int argc, char** argv) {
  // PLYCONV_PROGRAM is a string literal, so the two join at compile time into
  // "VantrelBoxPlyConv.log". Both defaults are set before p.parse runs, so they cannot overwrite
  // what parsing stores in common.
  o->common.log_file_name = PLYCONV_PROGRAM ".log";
  o->common.log_rotate_interval = 86400;
  OptionParser p(PLYCONV_PROGRAM, PLYCONV_VERSION, &o->common);
  for (const auto& r : kRows) p.add(r);
  p.add_common_rows();
  // o is captured as a pointer, so the callback writes straight into the caller's struct. If
  // parsing fails half way, what was stored before that stays there.
  p.on_option = [o](int code, const char* v) {
    switch (code) {
      // A text option given twice keeps its last value, because these cases assign.
      case OPT_SRC: o->src = opts_text(v); break;
      case OPT_DST: o->dst = opts_text(v); break;
      case OPT_ERROR: o->error = opts_text(v); break;
      case OPT_CHYRO: o->mode = PLYCONV_MODE_CHYRO; break;
      case OPT_LANDSCAPE: o->mode = PLYCONV_MODE_LANDSCAPE; break;
      case OPT_LAYERS_MAP: o->landscape_layers_map = opts_text(v); break;
      case OPT_TYPES_MAP: o->landscape_types_map = opts_text(v); break;
      case OPT_TARVIX_EPG: o->mode = PLYCONV_MODE_TARVIX_EPG; break;
      case OPT_OXACVS: o->mode = PLYCONV_MODE_OXACVS; break;
      case OPT_OXACVS2: o->mode = PLYCONV_MODE_OXACVS2; break;
      // The Chyro switches are OR-ed in, so they add up: --chyro-ignore-path with
      // --chyro-tcout-calc leaves both bits set. No case clears a bit, so a switch once given
      // stays on.
      case OPT_CHYRO_IGNORE_PATH: o->chyro_flags |= CHYRO_IGNORE_PATH; break;
      case OPT_CHYRO_CATEGORY_PATH: o->chyro_flags |= CHYRO_CATEGORY_PATH; break;
      case OPT_CHYRO_TCOUT_INCLUDED: o->chyro_flags |= CHYRO_TCOUT_INCLUDED; break;
      case OPT_CHYRO_TCOUT_CALC: o->chyro_flags |= CHYRO_TCOUT_CALC; break;
      case OPT_CHYRO_ASPECT: o->chyro_aspect = opts_text(v); break;
      case OPT_CHYRO_CATEGORY2TYPE: o->chyro_category2type = opts_text(v); break;
      case OPT_CHYRO_APPEND_PATH: o->chyro_append_path = opts_text(v); break;
      case OPT_CHYRO_APPEND_TMPL: o->chyro_append_tmpl = opts_text(v); break;
      case OPT_CHYRO_DTMF_OFFSET: o->chyro_dtmf_offset = opts_text(v); break;
      case OPT_CHYRO_NEWFIELD_SEP: o->chyro_newfield_sep = opts_text(v); break;
      case OPT_FILTER_KEYWORD: o->filter_keyword = opts_text(v); break;
      // Day bits add up as well: the today and tomorrow options together leave both bits set.
      case OPT_FILTER_TODAY: o->filter_bits |= VANTRELBOX_DAY_TODAY; break;
      case OPT_FILTER_YESTERDAY: o->filter_bits |= VANTRELBOX_DAY_YESTERDAY; break;
      case OPT_FILTER_TOMORROW: o->filter_bits |= VANTRELBOX_DAY_TOMORROW; break;
      // The p1 and p2 names count on from tomorrow: tomorrow plus one is two days ahead, hence
      // PLUS2, and p2 is PLUS3.
      case OPT_FILTER_TOMORROW_P1: o->filter_bits |= VANTRELBOX_DAY_PLUS2; break;
      case OPT_FILTER_TOMORROW_P2: o->filter_bits |= VANTRELBOX_DAY_PLUS3; break;
      // A code without a case changes nothing and still returns 0.
      default: break;
    }
    return 0;
  };
  int r = p.parse(argc, argv);
  // Asked for only after parse, when the options files have been read, and stored whatever r is,
  // so it is set on failure too.
  o->options_file = p.last_options_file();
  return r;
}
