#include "plyconv_conv.h"

#include <fcntl.h>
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

int ply_conv(const plyconv_opts& o, const std::string& name) {
  log_msg(LOG_INFO, "%s: [%s]", "ply_conv", name.c_str());
  int r = 0;
  if (vantrelbox_ply_name_match(name.c_str(), 0, o.filter_keyword.c_str(), static_cast<int>(o.filter_bits)) != 0) {
    log_msg(LOG_ERROR, "%s: failed to validate rule1 of playlist name [%s]", "ply_conv", name.c_str());
    r = -125;
  } else {
    switch (o.mode) {
      case PLYCONV_MODE_CHYRO: r = ply_conv_chyro(o, name); break;
      case PLYCONV_MODE_LANDSCAPE: r = ply_conv_landscape(o, name); break;
      case PLYCONV_MODE_TARVIX_EPG: r = ply_conv_tarvix_epg(o, name); break;
      case PLYCONV_MODE_OXACVS: r = ply_conv_oxacvs(o, name); break;
      case PLYCONV_MODE_OXACVS2: r = ply_conv_oxacvs2(o, name); break;
      default: break;  // no format: the file is only taken away
    }
  }
  std::string path = o.src + "/" + name;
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
