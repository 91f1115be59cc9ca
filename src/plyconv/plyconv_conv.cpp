#include "plyconv_conv.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "fileio.h"
#include "log.h"
#include "vantrelbox_name_filter.h"

namespace {

// Copies src into dst through a synced temporary file beside dst.
int copy_file(const std::string& src, const std::string& dst) {
  int fd = ::open(src.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return -errno;
  AtomicFile out(dst);
  int r = out.open();
  char buf[65536];
  while (r == 0) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) r = -errno;
    if (n <= 0) break;
    r = out.write(buf, static_cast<size_t>(n));
  }
  close(fd);
  if (r == 0) r = out.commit();
  return r;
}

}  // namespace

int plyconv_move_to_error(const plyconv_opts& o, const std::string& name) {
  std::string from = o.src + "/" + name;
  std::string to = o.error + "/" + name;
  int r = rename(from.c_str(), to.c_str()) == 0 ? 0 : -errno;
  if (r == -EXDEV) {
    // Another file system: the copy stands whole before the source goes.
    r = copy_file(from, to);
    if (r == 0 && unlink(from.c_str()) != 0) r = -errno;
  }
  if (r != 0) log_msg(LOG_ERROR, "%s: rename(%s, %s)=%d (%s)", "ply_conv", from.c_str(), to.c_str(), r, strerror(-r));
  return r;
}

namespace {

// The source file of one conversion, held open while it is read.
struct Source {
  int fd = -1;
  struct stat st {};
  ~Source() {
    if (fd >= 0) close(fd);
  }
  // The path the readers open: this very file, whatever the name in the
  // source folder stands for by then.
  std::string input() const { return "/proc/self/fd/" + std::to_string(fd); }
};

// Opens a source without following a link and without waiting for a
// writer (a pipe); 0 with a regular file held, else the negative error
// (-EINVAL for anything but a regular file).
int source_open(const std::string& path, Source* src) {
  src->fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (src->fd < 0) return -errno;
  if (fstat(src->fd, &src->st) != 0) return -errno;
  return S_ISREG(src->st.st_mode) ? 0 : -EINVAL;
}

// 0 while path still names the file that was read, unchanged (the same
// device and inode, the size and modification time it had when opened);
// -ENOENT when nothing is there any more; 1 for anything else.
int still_source(const std::string& path, const Source& src) {
  Source now;
  int r = source_open(path, &now);
  if (r == -ENOENT) return r;
  bool same = r == 0 && now.st.st_dev == src.st.st_dev && now.st.st_ino == src.st.st_ino &&
              now.st.st_size == src.st.st_size && now.st.st_mtim.tv_sec == src.st.st_mtim.tv_sec &&
              now.st.st_mtim.tv_nsec == src.st.st_mtim.tv_nsec;
  return same ? 0 : 1;
}

}  // namespace

int ply_conv(const plyconv_opts& o, const std::string& name, watch_file_state* converted) {
  log_msg(LOG_INFO, "%s: [%s]", "ply_conv", name.c_str());
  if (converted) *converted = watch_file_state();
  std::string path = o.src + "/" + name;
  Source src;
  if (int r = source_open(path, &src); r != 0) {
    // A pipe would block the daemon for good, and a link would bring in a
    // file from outside the folder: only regular files are converted.
    log_msg(LOG_ERROR, "%s: [%s] is not a regular file (r=%d), skipped", "ply_conv", name.c_str(), r);
    return r;
  }
  if (converted) *converted = watch_file_state_from(src.st);
  int r = 0;
  if (vantrelbox_ply_name_match(name.c_str(), 0, o.filter_keyword.c_str(), static_cast<int>(o.filter_bits)) != 0) {
    log_msg(LOG_ERROR, "%s: failed to validate rule1 of playlist name [%s]", "ply_conv", name.c_str());
    r = -125;
  } else {
    switch (o.mode) {
      case PLYCONV_MODE_CHYRO: r = ply_conv_chyro(o, name, src.input()); break;
      case PLYCONV_MODE_LANDSCAPE: r = ply_conv_landscape(o, name, src.input()); break;
      case PLYCONV_MODE_TARVIX_EPG: r = ply_conv_tarvix_epg(o, name, src.input()); break;
      case PLYCONV_MODE_OXACVS: r = ply_conv_oxacvs(o, name, src.input()); break;
      case PLYCONV_MODE_OXACVS2: r = ply_conv_oxacvs2(o, name, src.input()); break;
      default: break;  // no format: the file is only taken away
    }
  }
  if (int now = still_source(path, src); now != 0) {
    // Renamed over or rewritten while it was read: the name now holds a
    // delivery of its own, which its own events queue.
    if (now > 0)
      log_msg(LOG_ERROR, "%s: [%s] changed while it was converted, left for its own conversion", "ply_conv",
              name.c_str());
    return r;
  }
  if (r == 0) {
    if (unlink(path.c_str()) != 0 && errno != ENOENT) {
      int e = errno;
      log_msg(LOG_ERROR, "%s: unlink(%s) failed, errno=%d (%s)", "ply_conv", path.c_str(), e, strerror(e));
      return -e;
    }
    return 0;
  }
  if (o.error.empty()) {
    // Without an error folder the failed file waits in the source folder.
    log_msg(LOG_ERROR, "%s: [%s] failed, r=%d, kept in [%s] (no error folder)", "ply_conv", name.c_str(), r,
            o.src.c_str());
    return r;
  }
  return plyconv_move_to_error(o, name);
}
