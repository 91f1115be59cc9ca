// Whole-line reading and the atomic rewrite of files.
#pragma once
#include <sys/types.h>

#include <cstdio>
#include <functional>
#include <string>

// Reads one line of any length, without its "\n" (a CR before it stays).
// Returns false at end of file with nothing read.
bool utils_read_line(FILE* f, std::string& line);

// Appends the whole file name (below dirfd, or AT_FDCWD) to data; false
// when it cannot be opened. A failed read ends the data where it stopped.
bool utils_read_whole_at(int dirfd, const char* name, std::string& data);

// Calls fn for every line of the file; fn returns false to stop early.
// Returns 0, or -errno when the file cannot be opened.
int utils_for_each_line(const std::string& path, const std::function<bool(const std::string&)>& fn);

// A file rewritten through a temporary file in the same directory: every
// write is checked, the data is fsync'ed, then renamed over the target.
// Until commit() succeeds the target is left whole; the temporary file is
// removed on failure or when the object is destroyed uncommitted. A name at
// the target (a symbolic link included) is replaced, never written through.
class AtomicFile {
 public:
  // mode < 0: an existing target keeps its mode, a new one gets 0666 less the umask.
  // tmp_dir: where the temporary file is made instead of beside the target
  // (a staging folder on the same file system, so that a watcher of the
  // target's folder sees only whole files arrive).
  // tmp_name: the temporary file's name before its random suffix, in place
  // of the target's own name (which may leave no room for the suffix).
  explicit AtomicFile(std::string path, int mode = -1, std::string tmp_dir = {}, std::string tmp_name = {});
  ~AtomicFile();
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;

  int open();  // 0 or -errno
  int write(const void* data, size_t n);
  int write(const std::string& s) { return write(s.data(), s.size()); }
  int commit();  // 0 or -errno (the first error of any write counts)
  const std::string& path() const { return path_; }

 private:
  void discard();
  std::string path_;
  std::string tmp_;
  std::string tmp_dir_;
  std::string tmp_name_;
  int mode_;
  int fd_ = -1;
  int err_ = 0;
  std::string buf_;
};

// One-shot form: the whole content at once.
int utils_atomic_write(const std::string& path, const std::string& content, int mode = -1);
