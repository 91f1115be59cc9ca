// The box event: one thing to put on air, reference-counted, with its
// 15-field event line (the line of ply files, as-run logs and the
// VantrelBox.* event texts).
#pragma once
#include <cstdint>
#include <string>
#include <vector>

// Widths of the line's fields: texts are cut to these many bytes, never
// inside a UTF-8 character.
constexpr size_t VANTRELBOX_TC_LEN = 31;
constexpr size_t VANTRELBOX_TEXT_LEN = 4095;
constexpr size_t VANTRELBOX_KEY_LEN = 255;
constexpr size_t VANTRELBOX_VALUE_LEN = 4095;

// The play-sent bit of flags: nothing may be inserted before such an event.
constexpr uint64_t VANTRELBOX_FLAG_PLAY_SENT = 0x2;

struct vantrelbox_event_pair {
  std::string key;
  std::string value;
};

struct vantrelbox_event {
  int event_type = 0;  // one character, 0 = none
  std::string start_time;
  std::string media_id;
  std::string title;
  std::string mark_in;
  std::string mark_out;
  std::string duration;
  std::string assets;
  // Runtime fields, never in the line.
  int64_t start = 0;
  uint64_t flags = 0;
  std::string origin;
  int64_t amend = 0;
  int64_t sys_id = 0;

  char start_mode = 0;
  std::string date_text;
  std::string second_id;
  std::string audio_map;
  std::string audio_amp;
  std::string ar;
  std::string extra;  // sixteenth field: read, never written
  int refs = 1;
  std::vector<vantrelbox_event_pair> pairs;

  int pair_count() const { return static_cast<int>(pairs.size()); }
};

vantrelbox_event* vantrelbox_event_new();
// New count, -22 for NULL. Not atomic: the owner's lock guards it.
int vantrelbox_event_ref(vantrelbox_event* ev);
// Clears *ev and drops one reference; 0, or -22 for a NULL address or pointer.
int vantrelbox_event_unref(vantrelbox_event** ev);
// A copy with refs 1 (runtime fields and pairs included); NULL for NULL.
vantrelbox_event* vantrelbox_event_clone(const vantrelbox_event* ev);

// Appends a pair cut to 255/4095; an empty key or value adds nothing and is
// reported on stderr. Returns *ev (NULL for a NULL address).
vantrelbox_event* vantrelbox_event_add_pair(vantrelbox_event** ev, const char* key, const char* value);
// Adds the pairs of an escaped pairs text; 0.
int vantrelbox_event_parse_pairs(vantrelbox_event** ev, const std::string& text);
int vantrelbox_event_parse_pairs(vantrelbox_event** ev, const char* text, size_t len);
// The pairs as the escaped text of field 11.
std::string vantrelbox_event_pairs_text(const vantrelbox_event* ev);
void vantrelbox_event_pairs_append(const vantrelbox_event* ev, std::string& out);
// Unescapes in place and returns text.
std::string& vantrelbox_unescape(std::string& text);

// The event's whole line (15 fields, no line end). TAB and LF inside a
// field become a blank; CR stays.
std::string vantrelbox_event_line(const vantrelbox_event* ev);
// The same, appended to out (for writers that reuse one buffer).
void vantrelbox_event_line_append(const vantrelbox_event* ev, std::string& out);
// A new record (refs 1), or NULL when the line does not have 9, 12, 14, 15
// or 16 fields.
vantrelbox_event* vantrelbox_event_parse_line(const std::string& line);
vantrelbox_event* vantrelbox_event_parse_line(const char* line, size_t len);

// Frames of the duration text, else of the marks, else def.
int vantrelbox_event_duration(const vantrelbox_event* ev, int def);
