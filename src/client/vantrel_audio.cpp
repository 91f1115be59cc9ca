// Names and map texts of the eight channel layouts, shared by the engine's
// audio set-up and the transcoder.
#include <cstdio>
#include <cstring>

#include "vantrel_transport.h"

namespace {

constexpr const char* kUnknown = "<unknown>";

constexpr const char* kConfNames[] = {
    "Mono (1)",
    "Stereo (2)",
    "Dual mono (1 + 1)",
    "Dual stereo (2 + 2)",
    "Quad mono (1 + 1 + 1 + 1)",
    "Quad stereo (2 + 2 + 2 + 2)",
    "Octa mono (1 + .. + 1 = 8)",
    "Octa (8)",
};

// One index picks from both tables, so the entries stand in the order of kConfNames. No format has
// more than eight conversions.
constexpr const char* kMapFormats[] = {
    "[%d]",
    "[%d,%d]",
    "[%d][%d]",
    "[%d,%d][%d,%d]",
    "[%d][%d][%d][%d]",
    "[%d,%d][%d,%d][%d,%d][%d,%d]",
    "[%d][%d][%d][%d][%d][%d][%d][%d]",
    "[%d,%d,%d,%d,%d,%d,%d,%d]",
};

constexpr int kConfCount = static_cast<int>(sizeof kConfNames / sizeof kConfNames[0]);

}  // namespace

int vantrel_audio_conf_count() { return kConfCount; }

const char* vantrel_audio_conf_name(int index) {
  return index >= 0 && index < kConfCount ? kConfNames[index] : kUnknown;
}

const char* vantrel_audio_map_format(int index) {
  return index >= 0 && index < kConfCount ? kMapFormats[index] : kUnknown;
}

// '0'..'9' give 0..9 and 'A'..'Z' go on with 10..35, so 'C' is 12. A position past the end, a null
// map or another character counts as 0.
int vantrel_audio_map_digit(int position, const char* amap) {
  if (!amap || position < 0 || static_cast<size_t>(position) >= strlen(amap)) return 0;
  char c = amap[position];
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return 0;
}

char* vantrel_audio_map_name(char* buf, size_t size, int index, const char* amap) {
  if (!buf || size == 0) return buf;
  int d[8];
  // Channels are stored from 0 and shown from 1: layout 1 with the map "01" gives "[1,2]". With
  // the shorter map "0" it gives "[1,1]".
  for (int p = 0; p < 8; ++p) d[p] = vantrel_audio_map_digit(p, amap) + 1;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  // All eight are passed whatever the layout: printf ignores arguments its format does not use,
  // and the text for an unknown index uses none.
  snprintf(buf, size, vantrel_audio_map_format(index), d[0], d[1], d[2], d[3], d[4], d[5], d[6], d[7]);
#pragma GCC diagnostic pop
  return buf;
}
