// The box event: one thing to put on air, reference-counted, with its
// 15-field event line (the line of ply files, as-run logs and the
// VantrelBox.* event texts). Its texts and pairs are shared immutable
// values: copying an event (a clone, a playlist copy, a job's copy) copies
// pointers, never text, and a write to one copy replaces that copy's
// pointer only.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "shared_text.h"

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

// The event's meta pairs, shared by every copy of the event like its texts:
// the list never changes once made, every edit builds a new one (copy on
// write), so a copy holds one pointer however many pairs there are. Reads
// look like those of a const std::vector.
class vantrelbox_pair_list {
 public:
  using list = std::vector<vantrelbox_event_pair>;
  using const_iterator = list::const_iterator;

  vantrelbox_pair_list() = default;
  vantrelbox_pair_list(list pairs) { set(std::move(pairs)); }

  const list& items() const { return list_ ? *list_ : empty_list(); }
  size_t size() const { return list_ ? list_->size() : 0; }
  bool empty() const { return size() == 0; }
  const vantrelbox_event_pair& operator[](size_t i) const { return (*list_)[i]; }
  const vantrelbox_event_pair& front() const { return list_->front(); }
  const vantrelbox_event_pair& back() const { return list_->back(); }
  const_iterator begin() const { return items().begin(); }
  const_iterator end() const { return items().end(); }

  // Appends to a new list (one copy per call: add many pairs through a
  // list and one assignment).
  void push_back(vantrelbox_event_pair pair) {
    list l = items();
    l.push_back(std::move(pair));
    set(std::move(l));
  }
  void clear() { list_.reset(); }
  // True when both hold the very same list.
  bool shares(const vantrelbox_pair_list& o) const { return list_ && list_ == o.list_; }

 private:
  void set(list&& l) {
    if (l.empty())
      list_.reset();
    else
      list_ = std::make_shared<const list>(std::move(l));
  }
  static const list& empty_list();

  std::shared_ptr<const list> list_;
};

struct vantrelbox_event {
  int event_type = 0;  // one character, 0 = none
  shared_text start_time;
  shared_text media_id;
  shared_text title;
  shared_text mark_in;
  shared_text mark_out;
  shared_text duration;
  shared_text assets;
  // Runtime fields, never in the line.
  int64_t start = 0;
  uint64_t flags = 0;
  shared_text origin;
  int64_t amend = 0;
  int64_t sys_id = 0;

  char start_mode = 0;
  shared_text date_text;
  shared_text second_id;
  shared_text audio_map;
  shared_text audio_amp;
  shared_text ar;
  shared_text extra;  // sixteenth field: read, never written
  int refs = 1;
  vantrelbox_pair_list pairs;
  // The box's timing: the duration text it last read, with its length in
  // ms under that timecode mode, so renewing a playlist's start times adds
  // numbers instead of reading every duration again. A duration text that
  // differs in any way (however it was written) is read afresh.
  shared_text timed_duration;
  int timed_ms = 0;
  int timed_mode = -1;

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
// The same with start_time in place of the event's own start text (a box
// writes its events with the start times they have now).
void vantrelbox_event_line_append(const vantrelbox_event* ev, std::string& out, std::string_view start_time);
// A new record (refs 1), or NULL when the line does not have 9, 12, 14, 15
// or 16 fields.
vantrelbox_event* vantrelbox_event_parse_line(const std::string& line);
vantrelbox_event* vantrelbox_event_parse_line(const char* line, size_t len);

// Frames of the duration text, else of the marks, else def.
int vantrelbox_event_duration(const vantrelbox_event* ev, int def);
