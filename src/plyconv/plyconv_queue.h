// The watch queue of the import daemon: 1,024 slots of files waiting for
// their quiet time, each with the moment of its last event (a monotonic
// clock, so a clock step never converts a file early or holds it forever)
// and the size and modification time seen then.
#pragma once
#include <sys/stat.h>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

// What a file looked like when it was queued or last checked.
struct watch_file_state {
  bool exists = false;
  bool regular = false;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  struct timespec mtime {};
  struct timespec ctime {};
  bool same_content(const watch_file_state& o) const;  // size and mtime
  bool same_file(const watch_file_state& o) const;     // also inode and ctime
};

// lstat of the path: a symbolic link is not a regular file.
watch_file_state watch_file_state_of(const std::string& path);
// The state of a file already stat()ed (or fstat()ed on an open descriptor).
watch_file_state watch_file_state_from(const struct stat& st);

struct watch_entry {
  std::string name;
  int64_t stamp_ms = 0;  // monotonic time of the last event
  watch_file_state seen;
};

class WatchQueue {
 public:
  static constexpr size_t kSlots = 1024;

  // Drops every entry of that name; returns how many there were.
  int drop(const std::string& name);
  // Stores the name in the lowest free slot; false when every slot is taken.
  bool add(const std::string& name, int64_t now_ms, const watch_file_state& seen);
  // Gives every entry of that name the new time; returns how many there were.
  int prolong(const std::string& name, int64_t now_ms);
  bool contains(const std::string& name) const;
  size_t size() const { return count_; }

  // Visits the occupied slots in slot order; fn returns false to free the
  // slot it was given, true to keep it.
  void scan(const std::function<bool(watch_entry&)>& fn);

 private:
  std::array<std::unique_ptr<watch_entry>, kSlots> slots_;
  size_t count_ = 0;
};

// Milliseconds of the monotonic clock.
int64_t watch_now_ms();
