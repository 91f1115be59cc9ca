// The options of the watch-folder import daemon VantrelBoxPlyConv: the three
// folders, the one input format it was started for, the readers' settings
// and the playlist-name filter.
#pragma once
#include <atomic>
#include <string>

#include "opts.h"

#define PLYCONV_PROGRAM "VantrelBoxPlyConv"
#define PLYCONV_VERSION "v1.6-207-g1f134a6"

enum plyconv_mode {
  PLYCONV_MODE_NONE = 0,
  PLYCONV_MODE_CHYRO = 1,
  PLYCONV_MODE_LANDSCAPE = 2,
  PLYCONV_MODE_TARVIX_EPG = 3,
  PLYCONV_MODE_OXACVS = 4,
  PLYCONV_MODE_OXACVS2 = 5,
};

struct plyconv_opts {
  unsigned mode = PLYCONV_MODE_NONE;  // the last mode option given wins
  std::string src;
  std::string dst;
  std::string error;  // empty: a failed file stays in src
  std::string landscape_layers_map;
  std::string landscape_types_map;
  unsigned chyro_flags = 0;  // chyro_flags bits
  std::string chyro_aspect;
  std::string chyro_category2type;
  std::string chyro_append_path;
  std::string chyro_append_tmpl;
  std::string chyro_dtmf_offset;  // as typed; passed only when not empty
  std::string chyro_newfield_sep;
  std::string filter_keyword;  // a name must contain it; empty: any name
  unsigned filter_bits = 0;    // vantrelbox_day_bits; 0: any date
  std::atomic<int>* stop = nullptr;
  common_opts common;
  std::string options_file;  // the last options file read
};

// Parses the command line and the options files it names. Returns 0, or -1
// after the usage text (help, an unknown option), or another negative
// error; the program then ends with status 255.
int plyconv_opts_parse(plyconv_opts* o, int argc, char** argv);
