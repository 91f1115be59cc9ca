/*
 * Holds the waiting files in fixed slots and takes the snapshots used to tell whether a file has
 * changed. An entry joins a name, the time of its last event and a snapshot; scan() lends each
 * entry to a callback that decides whether it stays. count_ follows every slot filled or freed.
 */
#include "plyconv_queue.h"

#include <time.h>

namespace {
bool same_ts(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}
}  // namespace

bool watch_file_state::same_content(const watch_file_state& o) const {
  return exists == o.exists && regular == o.regular && size == o.size && same_ts(mtime, o.mtime);
}

bool watch_file_state::same_file(const watch_file_state& o) const {
  // A file renamed over the old one can have equal size and mtime, but its inode or ctime gives it
  // away.
  return same_content(o) && dev == o.dev && ino == o.ino && same_ts(ctime, o.ctime);
}

watch_file_state watch_file_state_of(const std::string& path) {
  struct stat st;
  // Any lstat failure, not just a missing file, yields the default state with exists false.
  if (lstat(path.c_str(), &st) != 0) return {};
  return watch_file_state_from(st);
}

watch_file_state watch_file_state_from(const struct stat& st) {
  watch_file_state s;
  s.exists = true;
  s.regular = S_ISREG(st.st_mode);
  s.dev = st.st_dev;
  s.ino = st.st_ino;
  s.size = st.st_size;
  s.mtime = st.st_mtim;
  s.ctime = st.st_ctim;
  return s;
}

int WatchQueue::drop(const std::string& name) {
  int n = 0;
  for (auto& slot : slots_) {
    if (slot && slot->name == name) {
      slot.reset();
      --count_;
      ++n;
    }
  }
  return n;
}

bool WatchQueue::add(const std::string& name, int64_t now_ms, const watch_file_state& seen) {
  for (auto& slot : slots_) {
    if (!slot) {
      // Duplicates are not checked here; a caller wanting one entry per name calls drop() first.
      slot = std::make_unique<watch_entry>(watch_entry{name, now_ms, seen});
      ++count_;
      return true;
    }
  }
  return false;
}

int WatchQueue::prolong(const std::string& name, int64_t now_ms) {
  int n = 0;
  for (auto& slot : slots_) {
    if (slot && slot->name == name) {
      slot->stamp_ms = now_ms;
      ++n;
    }
  }
  return n;
}

bool WatchQueue::contains(const std::string& name) const {
  for (const auto& slot : slots_) {
    if (slot && slot->name == name) return true;
  }
  return false;
}

void WatchQueue::scan(const std::function<bool(watch_entry&)>& fn) {
  for (auto& slot : slots_) {
    if (!slot) continue;
    // fn must not drop its own entry and then return false, or count_ would go down twice.
    if (!fn(*slot)) {
      slot.reset();
      --count_;
    }
  }
}

int64_t watch_now_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // 5 s and 250,000,000 ns give 5250.
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}
