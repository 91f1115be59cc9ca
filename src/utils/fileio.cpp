/*
 * Reads files by line or whole, and replaces files in one step. AtomicFile gathers writes in a
 * buffer, passes them to a temporary file and renames that over the target in commit(). The order
 * is open(), write() as often as needed, then commit(). The first write error is kept in err_ and
 * makes commit() fail.
 */
#include "fileio.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {
// getdelim's buffer, kept per thread between calls (only a pointer lives in
// thread-local storage).
struct LineBuffer {
  char* data = nullptr;
  size_t cap = 0;
  ~LineBuffer() { free(data); }
};
}  // namespace

bool utils_read_line(FILE* f, std::string& line) {
  thread_local LineBuffer buf;
  ssize_t n = getdelim(&buf.data, &buf.cap, '\n', f);
  // A read error ends the reading just as end of file does.
  if (n <= 0) {
    line.clear();
    return false;
  }
  size_t len = static_cast<size_t>(n);
  // The last line may lack its newline: "ab\n" gives n = 3 and "ab", while a final "ab" gives n =
  // 2 and stays whole.
  if (buf.data[len - 1] == '\n') --len;
  line.assign(buf.data, len);
  return true;
}

bool utils_read_whole_at(int dirfd, const char* name, std::string& data) {
  int fd = openat(dirfd, name, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return true;
}

int utils_for_each_line(const std::string& path, const std::function<bool(const std::string&)>& fn) {
  FILE* f = fopen(path.c_str(), "re");
  if (!f) return -errno;
  std::string line;
  while (utils_read_line(f, line)) {
    if (!fn(line)) break;
  }
  fclose(f);
  return 0;
}

namespace {
constexpr size_t kFlushAt = 1 << 16;

// write(2) may take only part of the data, so the loop goes on from where it stopped.
int write_all(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return -errno;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return 0;
}
}  // namespace

AtomicFile::AtomicFile(std::string path, int mode, std::string tmp_dir, std::string tmp_name)
    : path_(std::move(path)), tmp_dir_(std::move(tmp_dir)), tmp_name_(std::move(tmp_name)), mode_(mode) {}

AtomicFile::~AtomicFile() { discard(); }

// Leaves fd_ and tmp_ empty, so a repeated call does nothing.
void AtomicFile::discard() {
  if (fd_ >= 0) {
    close(fd_);
    fd_ = -1;
  }
  if (!tmp_.empty()) {
    unlink(tmp_.c_str());
    tmp_.clear();
  }
}

int AtomicFile::open() {
  discard();
  err_ = 0;
  buf_.clear();
  mode_t mode;
  struct stat st;
  if (mode_ >= 0) {
    mode = static_cast<mode_t>(mode_);
  } else if (lstat(path_.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    mode = st.st_mode & 07777;
  } else {
    // The umask can only be read by setting it, so it is put back at once. With 022 a new file
    // gets 0644.
    mode_t mask = umask(0);
    umask(mask);
    mode = 0666 & ~mask;
  }
  std::string tmpl = path_ + ".XXXXXX";
  // For the target "/a/b.txt", tmp_dir "/s" gives "/s/b.txt.XXXXXX", and tmp_name "t" alone gives
  // "/a/t.XXXXXX".
  if (!tmp_dir_.empty() || !tmp_name_.empty()) {
    size_t slash = path_.rfind('/');
    std::string dir = !tmp_dir_.empty() ? tmp_dir_ : slash == std::string::npos ? "." : path_.substr(0, slash);
    std::string name = !tmp_name_.empty() ? tmp_name_ : slash == std::string::npos ? path_ : path_.substr(slash + 1);
    tmpl = dir + "/" + name + ".XXXXXX";
  }
  fd_ = mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd_ < 0) return -errno;
  tmp_ = tmpl;
  // mkostemp makes the file with mode 0600, and fchmod sets the wanted one regardless of the
  // umask.
  if (fchmod(fd_, mode) != 0) {
    int e = errno;
    discard();
    return -e;
  }
  return 0;
}

int AtomicFile::write(const void* data, size_t n) {
  if (fd_ < 0) return err_ ? err_ : -EBADF;
  if (err_) return err_;
  buf_.append(static_cast<const char*>(data), n);
  if (buf_.size() >= kFlushAt) {
    err_ = write_all(fd_, buf_.data(), buf_.size());
    buf_.clear();
  }
  return err_;
}

int AtomicFile::commit() {
  if (fd_ < 0) return err_ ? err_ : -EBADF;
  int r = err_;
  if (r == 0 && !buf_.empty()) r = write_all(fd_, buf_.data(), buf_.size());
  buf_.clear();
  // The data must reach the disk before the rename, or a crash could leave the target's name on an
  // incomplete file.
  if (r == 0 && fsync(fd_) != 0) r = -errno;
  if (r == 0) {
    int fd = fd_;
    // Cleared before close, so that discard() cannot close the same number again if close reports
    // an error.
    fd_ = -1;
    if (close(fd) != 0) r = -errno;
  }
  if (r == 0 && rename(tmp_.c_str(), path_.c_str()) != 0) r = -errno;
  if (r != 0) {
    err_ = r;
    discard();
    return r;
  }
  // The temporary name no longer exists after the rename; forgetting it keeps discard() from
  // unlinking it.
  tmp_.clear();
  return 0;
}

int utils_atomic_write(const std::string& path, const std::string& content, int mode) {
  AtomicFile f(path, mode);
  int r = f.open();
  if (r) return r;
  r = f.write(content);
  // An early return leaves the temporary file to the destructor.
  if (r) return r;
  return f.commit();
}
