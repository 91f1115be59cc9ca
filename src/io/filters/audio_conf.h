// Channel layouts of a recording: rows 0-7 of "record_channels_conf", each
// a list of properties set on the record consumer.
#pragma once
#include <framework/mlt.h>

#include <utility>
#include <vector>

inline constexpr int AUDIO_CONF_ROWS = 8;

struct audio_conf_row {
  const char* name;
  std::vector<std::pair<const char*, const char*>> pairs;
};

// The row, or null outside 0-7.
const audio_conf_row* audio_conf_table(int row);
// Sets the row's pairs on props; -22 outside 0-7 (nothing set).
int audio_conf_apply(mlt_properties props, int row);
