// The ply file: one event line per line, no header.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <vector>

#include "fileio.h"
#include "ply_playlist.h"

namespace {

// Shorter lines (line end counted) are leftovers such as blank lines or
// separators, never an event.
constexpr size_t kMinLine = 32;
constexpr size_t kBlock = 64 * 1024;

// Whole lines of a descriptor, each held up to PLY_LINE_MAX characters: a
// longer one is read past without being kept (a file of one endless line,
// or a link to /dev/zero, never fills the memory).
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd), buf_(kBlock) {}
  // 1 with a line (ended: a "\n" ended it; too_long: it was longer than
  // the bound and line is empty), 0 at the end, -EIO on a failed read.
  int next(std::string& line, bool* ended, bool* too_long) {
    line.clear();
    *ended = false;
    *too_long = false;
    bool any = false;
    for (;;) {
      if (pos_ == len_) {
        int r = fill();
        if (r < 0) return r;
        if (r == 0) return any ? 1 : 0;
      }
      any = true;
      const char* s = buf_.data() + pos_;
      size_t n = len_ - pos_;
      const char* nl = static_cast<const char*>(memchr(s, '\n', n));
      size_t take = nl ? static_cast<size_t>(nl - s) : n;
      if (!*too_long) {
        if (line.size() + take > PLY_LINE_MAX) {
          *too_long = true;
          std::string().swap(line);
        } else {
          line.append(s, take);
        }
      }
      pos_ += take;
      if (nl) {
        ++pos_;
        *ended = true;
        return 1;
      }
    }
  }

 private:
  int fill() {
    for (;;) {
      ssize_t r = read(fd_, buf_.data(), buf_.size());
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return -EIO;
      pos_ = 0;
      len_ = static_cast<size_t>(r);
      return r > 0 ? 1 : 0;
    }
  }
  int fd_;
  std::vector<char> buf_;
  size_t pos_ = 0, len_ = 0;
};

struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) close(fd);
  }
};

// The descriptor to read, or -errno. In a service's own directory a link
// (ELOOP under O_NOFOLLOW) and anything but a regular file are refused
// alike, with -13; without O_NONBLOCK the open of a FIFO would wait for a
// writer that never comes.
int open_ply(const std::string& path, const ply_load_opts& opts) {
  int flags = O_RDONLY | O_CLOEXEC;
  if (opts.own_dir) flags |= O_NOFOLLOW | O_NONBLOCK;
  int fd = open(path.c_str(), flags);
  if (fd < 0) return errno == ELOOP && opts.own_dir ? -EACCES : -errno;
  if (!opts.own_dir) return fd;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return -EACCES;
  }
  return fd;
}

}  // namespace

int ply_load(ply** out, const std::string& path) { return ply_load(out, path, ply_load_opts{}); }

int ply_load(ply** out, const std::string& path, const ply_load_opts& opts) {
  if (!out) return -EINVAL;
  *out = nullptr;
  int fd = open_ply(path, opts);
  if (fd < 0) return fd;
  FdCloser closer{fd};
  ply* p = nullptr;
  int r = ply_new(&p);
  if (r) return r;
  try {
    LineReader reader(fd);
    std::string line;
    bool ended = false, too_long = false;
    long line_no = 0;
    while ((r = reader.next(line, &ended, &too_long)) > 0) {
      ++line_no;
      if (too_long) {
        if (opts.refused) opts.refused(line_no, PLY_LINE_TOO_LONG);
        continue;
      }
      // At end of file the last line may have no "\n".
      size_t len = line.size() + (ended ? 1 : 0);
      if (len < kMinLine) continue;
      vantrelbox_event* ev = vantrelbox_event_parse_line(line);
      if (!ev) {
        if (opts.refused) opts.refused(line_no, PLY_LINE_NO_PARSE);
        continue;
      }
      // A fresh record has no runtime fields set: it goes in as it is.
      p->items.push_back(ev);
      ++p->amend;
    }
  } catch (const std::bad_alloc&) {
    ply_destroy(&p);
    return -ENOMEM;
  }
  if (r < 0) {
    ply_destroy(&p);
    return r;
  }
  *out = p;
  return p->count();
}

int ply_save(const ply* p, const std::string& path) {
  if (!p) return -EINVAL;
  AtomicFile file(path);
  int r = file.open();
  if (r) return r;
  try {
    // Lines are gathered into blocks so the writer sees few, large writes.
    std::string block;
    block.reserve(kBlock + 4096);
    for (const vantrelbox_event* ev : p->items) {
      vantrelbox_event_line_append(ev, block);
      block += '\n';
      if (block.size() >= kBlock) {
        r = file.write(block);
        if (r) return r;
        block.clear();
      }
    }
    r = file.write(block);
    if (r) return r;
  } catch (const std::bad_alloc&) {
    return -ENOMEM;
  }
  r = file.commit();
  return r ? r : p->count();
}

int ply_save_lines(const std::string& lines, int count, const std::string& path) {
  // The same writer as ply_save: the old file stays whole on any failure.
  AtomicFile file(path);
  int r = file.open();
  if (r == 0) r = file.write(lines);
  if (r == 0) r = file.commit();
  return r ? r : count;
}
