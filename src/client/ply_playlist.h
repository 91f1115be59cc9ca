// The ply playlist: events in play order with a change counter, and its
// file form (one event line per line).
#pragma once
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "vantrelbox_event.h"

// The events of a playlist in order: a vector whose first events can go
// without moving the rest. A playlist plays off its head, one event a
// clip, and ten thousand events behind must not cost each play a shift
// of all of them: the places at the front are only counted, and given
// back once they are as many as the events (a shift of at most as many
// events as went since the last one). An event inserted in front takes a
// free place there. Iterators are plain pointers, invalidated as a
// vector's are (an erase at the front moves nothing unless it gives
// places back).
class ply_events {
 public:
  using value_type = vantrelbox_event*;
  using size_type = size_t;
  using iterator = vantrelbox_event**;
  using const_iterator = vantrelbox_event* const*;

  size_t size() const { return v_.size() - head_; }
  bool empty() const { return size() == 0; }
  iterator begin() { return v_.data() + head_; }
  iterator end() { return v_.data() + v_.size(); }
  const_iterator begin() const { return v_.data() + head_; }
  const_iterator end() const { return v_.data() + v_.size(); }
  vantrelbox_event** data() { return begin(); }
  vantrelbox_event* const* data() const { return begin(); }
  vantrelbox_event*& operator[](size_t i) { return v_[head_ + i]; }
  vantrelbox_event* const& operator[](size_t i) const { return v_[head_ + i]; }
  vantrelbox_event*& front() { return v_[head_]; }
  vantrelbox_event*& back() { return v_.back(); }
  vantrelbox_event* const& back() const { return v_.back(); }

  void reserve(size_t n) { v_.reserve(head_ + n); }
  void push_back(vantrelbox_event* ev) { v_.push_back(ev); }
  void emplace_back(vantrelbox_event* ev) { v_.push_back(ev); }
  void resize(size_t n) { v_.resize(head_ + n); }
  void clear() {
    v_.clear();
    head_ = 0;
  }
  void swap(ply_events& o) noexcept {
    v_.swap(o.v_);
    std::swap(head_, o.head_);
  }

  iterator insert(const_iterator at, vantrelbox_event* ev) {
    size_t i = static_cast<size_t>(at - begin());
    if (i == 0 && head_ > 0) {
      v_[--head_] = ev;
      return begin();
    }
    v_.insert(v_.begin() + static_cast<ptrdiff_t>(head_ + i), ev);
    return begin() + i;
  }
  template <class It>
  iterator insert(const_iterator at, It first, It last) {
    size_t i = static_cast<size_t>(at - begin());
    v_.insert(v_.begin() + static_cast<ptrdiff_t>(head_ + i), first, last);
    return begin() + i;
  }
  iterator erase(const_iterator at) { return erase(at, at + 1); }
  iterator erase(const_iterator first, const_iterator last) {
    size_t i = static_cast<size_t>(first - begin()), n = static_cast<size_t>(last - first);
    if (i > 0 || n == 0) {
      v_.erase(v_.begin() + static_cast<ptrdiff_t>(head_ + i), v_.begin() + static_cast<ptrdiff_t>(head_ + i + n));
      return begin() + i;
    }
    head_ += n;
    if (head_ == v_.size()) {
      clear();
    } else if (head_ >= size()) {
      v_.erase(v_.begin(), v_.begin() + static_cast<ptrdiff_t>(head_));
      head_ = 0;
    }
    return begin();
  }

 private:
  std::vector<vantrelbox_event*> v_;  // the events from head_ on
  size_t head_ = 0;
};

// Kept by the bus with the start times: where the 'F' events stand
// (ascending) and how many events of each type letter 'A'..'Z' there are,
// made for the playlist of count events in shape; version moves on with
// every change of either.
struct ply_kinds {
  std::vector<int> fixed_at;
  std::array<int, 26> types{};
  int shape = -1;
  int count = -1;
  int version = 0;
};

struct ply {
  // +1 on every insert, replace, remove and clear. Atomic: a bus's jobs
  // count their changes without the bus lock while its owner edits.
  std::atomic<int> amend{0};
  int total_ms = 0;  // kept by the bus
  // Kept by the bus. Events stale_lo..stale_hi changed since the bus last
  // renewed the start times (none while stale_hi < stale_lo); each event
  // outside still starts where its predecessor, as it stands, ends.
  int stale_lo = INT32_MAX;
  int stale_hi = -1;
  // Kept by the bus: moved on by every change of the events' order, count
  // or start modes that the bus's own indexes of them did not follow.
  int shape = 0;
  // Kept by the bus: moved on whenever the start of a fixed event changed.
  int fixed_moves = 0;
  ply_kinds kinds;
  // Kept by the bus: where the last event ends, known without renewing the
  // stale starts while end_known (edits that only lengthen or shorten the
  // follow events up to the end move it along).
  int64_t end_ms = 0;
  bool end_known = false;
  int end_count = 0;  // the count end_ms was known for
  ply_events items;  // one reference held per event
  int64_t cued_sys_id = 0;
  int64_t played_sys_id = 0;

  int count() const { return static_cast<int>(items.size()); }
};

// Every function returns a negative errno value on failure.
int ply_new(ply** out);
int ply_destroy(ply** p);
// Copies of every event (runtime fields kept); amend, total_ms and the
// cued/played ids start at 0.
int ply_clone(const ply* p, ply** out);
// Stores a copy of ev at index (below 0 or past the end appends); without
// keep_runtime the copy's start and flags are 0. -2 when index 0 would go
// before an event already sent to play. Returns the index used.
int ply_insert(ply* p, const vantrelbox_event* ev, int index, int keep_runtime);
int ply_insert_reset(ply* p, const vantrelbox_event* ev, int index);
// Zeroes ev's own start and flags, then stores a copy at index; the old
// event goes to *old (the caller takes its reference) or is dropped.
int ply_replace(ply* p, vantrelbox_event* ev, int index, vantrelbox_event** old);
// Takes the pointer out without dropping its reference; the new count.
int ply_remove(ply* p, int index);
// Drops the reference, then removes; the new count.
int ply_delete(ply* p, int index);
int ply_delete_indexes(ply* p, int n, const int64_t* indexes);
// Deletes the events first..last (inclusive) whose sys_id is not 0.
int ply_delete_range(ply* p, int first, int last);
int ply_clear(ply* p);
int ply_insert_line(ply* p, const std::string& line, int index);
int ply_replace_line(ply* p, const std::string& line, int index, vantrelbox_event** old);
// Appends copies (runtime fields cleared) of other's events; the count before.
int ply_append_all(ply* p, const ply* other);
int ply_find_sys_id(const ply* p, int64_t sys_id);

// A line longer than this (its line end not counted) is refused whole: far
// above any real event line, and a bound on what one line may cost.
constexpr size_t PLY_LINE_MAX = 1 << 20;

// Why ply_load refused a line.
enum ply_refusal { PLY_LINE_NO_PARSE = 1, PLY_LINE_TOO_LONG = 2 };

// How ply_load opens the file and whom it tells of refused lines.
struct ply_load_opts {
  // The name lies in a service's own directory: a symbolic link there is
  // refused (-13), as is anything but a regular file (a FIFO never holds
  // the read, a device is never read).
  bool own_dir = false;
  // Called for every refused line with its number (the first line is 1);
  // lines under 32 characters are leftovers, skipped without a call.
  std::function<void(long line_no, ply_refusal why)> refused;
};

// Number of events read; lines up to PLY_LINE_MAX long, those under 32
// characters (line end counted), longer ones and those that do not parse
// are skipped.
int ply_load(ply** out, const std::string& path);
int ply_load(ply** out, const std::string& path, const ply_load_opts& opts);
// Number of events written; the file is replaced atomically (the old one
// stays whole on any failure).
int ply_save(const ply* p, const std::string& path);
// The same for lines already made (vantrelbox_event_line_append, each ended
// by "\n") of count events: count, or -errno with the old file whole.
int ply_save_lines(const std::string& lines, int count, const std::string& path);
