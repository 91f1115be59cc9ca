/*
 * Holds the channel layouts as one constant table in which a row number selects a set of
 * properties. audio_conf_apply looks its row up through audio_conf_table, so both share one range
 * check.
 */
#include "audio_conf.h"

namespace {

// Where a row splits its audio, the channels.N values add up to channels: row 3 has 2 + 2 = 4. A
// row's place in the table is its number, so reordering changes what callers get.
const audio_conf_row kRows[AUDIO_CONF_ROWS] = {
    {"Mono (1)", {{"channels", "1"}}},
    {"Stereo (2)", {{"channels", "2"}}},
    {"Dual mono (1 + 1)", {{"channels", "2"}, {"channels.0", "1"}, {"channels.1", "1"}}},
    {"Dual stereo (2 + 2)", {{"channels", "4"}, {"channels.0", "2"}, {"channels.1", "2"}}},
    {"Quad mono (1 + 1 + 1 + 1)",
     {{"channels", "4"}, {"channels.0", "1"}, {"channels.1", "1"}, {"channels.2", "1"}, {"channels.3", "1"}}},
    {"Quad stereo (2 + 2 + 2 + 2)",
     {{"channels", "8"}, {"channels.0", "2"}, {"channels.1", "2"}, {"channels.2", "2"}, {"channels.3", "2"}}},
    {"Octa mono (1 + .. + 1 = 8)",
     {{"channels", "8"},
      {"channels.0", "1"},
      {"channels.1", "1"},
      {"channels.2", "1"},
      {"channels.3", "1"},
      {"channels.4", "1"},
      {"channels.5", "1"},
      {"channels.6", "1"},
      {"channels.7", "1"}}},
    {"Octa (8)", {{"channels", "8"}}},
};

}  // namespace

const audio_conf_row* audio_conf_table(int row) {
  return row >= 0 && row < AUDIO_CONF_ROWS ? &kRows[row] : nullptr;
}

int audio_conf_apply(mlt_properties props, int row) {
  const audio_conf_row* r = audio_conf_table(row);
  if (!r || !props) return -22;
  // Keys are set and none removed: row 1 applied after row 2 leaves channels.0 and channels.1 in
  // place.
  for (const auto& [name, value] : r->pairs) mlt_properties_set(props, name, value);
  return 0;
}
