// The fixed table of on-screen displays: per engine mode, six OSD names,
// each with its timecode and title texts, label pictures and level bars.
#pragma once

constexpr int OSD_TABLE_ROWS = 24;
constexpr int OSD_MAX_PICTURES = 2;
constexpr int OSD_AUDIOBARS = 8;
constexpr const char* OSD_PICTURE_FILE = "osd_audio_text.png";

struct osd_text_def {
  const char* size = nullptr;      // "producer.size"; null: no such text
  const char* geometry = nullptr;  // "composite.geometry"
};

struct osd_audiobar_def {
  int x;
  int y;
  const char* level_property;
};

struct osd_def {
  const char* mode_name;
  const char* osd_name;
  osd_text_def timecode;
  osd_text_def title;
  const char* pictures[OSD_MAX_PICTURES];  // geometries; null when none
  const osd_audiobar_def* audiobars;       // OSD_AUDIOBARS entries or null
};

extern const osd_def osd_table[OSD_TABLE_ROWS];

// The row for mode and OSD name, or null (a null name matches no row).
const osd_def* osd_lookup(const char* mode_name, const char* osd_name);
// The OSD name of a row, or null outside the table.
const char* osd_name_at(int row);
// First row at or after start whose mode matches, or -1.
int osd_find_mode(int start, const char* mode_name);
