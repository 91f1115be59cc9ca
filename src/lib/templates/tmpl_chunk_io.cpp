#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "tmpl_chunk_io.h"
#include "tmpl_store.h"

namespace {

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int close() {
    int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0 ? 0 : -errno;
  }

 private:
  int fd_;
};

}  // namespace

int tmpl_chunk_read(const std::string& path, std::string* bytes) {
  bytes->clear();
  // O_NONBLOCK: a FIFO named like a chunk must not hang the request; it is
  // refused below like any other non-regular file.
  Fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return -errno;
  struct stat st;
  if (fstat(fd.get(), &st) != 0) return -errno;
  if (!S_ISREG(st.st_mode)) return -EISDIR;
  bytes->reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -errno;
    }
    if (n == 0) return 0;
    bytes->append(buf, static_cast<size_t>(n));
  }
}

int tmpl_chunk_write(const std::string& path, const std::string& bytes) {
  Fd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (fd.get() < 0) return -errno;
  int r = 0;
  const char* p = bytes.data();
  size_t left = bytes.size();
  while (r == 0 && left > 0) {
    ssize_t n = write(fd.get(), p, left);
    if (n < 0) {
      if (errno != EINTR) r = -errno;
      continue;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  if (r == 0 && fsync(fd.get()) != 0) r = -errno;
  int c = fd.close();
  if (r == 0) r = c;
  if (r != 0) unlink(path.c_str());
  return r;
}

void tmpl_chunks_unlink(const std::string& dir, int from) {
  for (int n = from; n < TMPL_CHUNKS_MAX; n++) {
    std::string path = tmpl_chunk_path(dir, n);
    unlink(path.c_str());
    unlink((path + ".tmp").c_str());
  }
}
