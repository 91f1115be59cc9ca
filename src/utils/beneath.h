// Paths that arrive from requests, resolved beneath the root they belong
// to: no "..", absolute link or link target may lead out of the root, so
// nothing outside it is read, written, listed or deleted. Links whose
// targets stay inside the root are followed (where the kernel cannot
// resolve beneath a root, every link is refused instead).
#pragma once
#include <sys/types.h>

#include <string>

// An owned descriptor, closed when it goes.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = o.release();
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// The answer for a path that would leave its root: the "upper directory"
// refusal that requests with ".." get as well.
constexpr int BENEATH_OUTSIDE = -13;

// -13 when a "." or ".." component is left after dropping the path
// sanitiser's characters, else 0: the first check of every name that
// arrives from a request.
int beneath_name_check(const std::string& name);

// Opens rel beneath root (a leading "/" of rel is ignored, "" names the
// root itself). flags as for open(2); O_CLOEXEC is added. Returns the
// descriptor, BENEATH_OUTSIDE, or -errno.
int beneath_open(const std::string& root, const std::string& rel, int flags, mode_t mode = 0);

// The last component of rel and the directory holding it, opened beneath
// root, for the *at() calls that must not follow that component (unlink,
// rename, rmdir, lstat). Trailing "/" are ignored. 0, BENEATH_OUTSIDE,
// -EINVAL when rel names the root itself, or -errno.
struct BeneathEntry {
  UniqueFd dir;
  std::string name;
};
int beneath_entry(const std::string& root, const std::string& rel, BeneathEntry* out);

// Resolves what exists of rel beneath root: the whole path when it exists
// (a link in its last place followed), else its longest existing parent.
// For a name that a writer is about to create: 0 when that part stays
// inside, BENEATH_OUTSIDE when a link on it leads out, or -errno.
int beneath_existing(const std::string& root, const std::string& rel);

// Reads the whole regular file rel beneath root into bytes. 0,
// BENEATH_OUTSIDE, -EISDIR for anything but a regular file (a FIFO never
// blocks the reader), or -errno.
int beneath_read_file(const std::string& root, const std::string& rel, std::string* bytes);

// Creates every missing directory of rel beneath root. 0, BENEATH_OUTSIDE
// or -errno (-EEXIST never: directories already there are fine).
int beneath_mkdirs(const std::string& root, const std::string& rel, mode_t mode);

// Resolves with the component walk alone, as on kernels without openat2
// (every link refused); for tests of that path.
void beneath_force_walk(bool on);
