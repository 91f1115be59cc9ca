// The append watch folder.
#include "bus_append.h"

#include <dirent.h>
#include <sys/inotify.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "bus_ply_ops.h"
#include "log.h"

namespace {

// The buffer must have room for at least one event with its file name, or read() fails with
// EINVAL. At over 4 MB it goes on the heap, not the thread's stack.
constexpr size_t kEventBuffer = 4210688;
// Every event but modification: close after writing and moves in are the
// ones acted on.
constexpr uint32_t kWatchMask = 0xFFD;

// False when the folder cannot be read: the thread ends.
bool handle_existing(bus* b) {
  const char* fn = "bus_append_proc";
  DIR* dir = opendir(b->append_dir.c_str());
  if (!dir) {
    log_msg(LOG_ERROR, "%s: opendir() failed, errno=%d (%s)", fn, errno, strerror(errno));
    return false;
  }
  while (struct dirent* de = readdir(dir)) {
    // Checked per entry, so a stop does not wait for the whole folder. Leaving by break still
    // reaches closedir().
    if (b->stop) break;
    if (!strcmp(de->d_name, ".") || !strcmp(de->d_name, "..")) continue;
    std::string path = b->append_dir + "/" + de->d_name;
    struct stat sb;
    // stat() follows links: a link to a regular file is taken too, and the later unlink() removes
    // the link, not its target.
    if (stat(path.c_str(), &sb) != 0) {
      // Another bus on the same folder may have taken it since the listing.
      log_msg(LOG_ERROR, "%s: stat(%s) failed, errno=%d (%s)", fn, path.c_str(), errno, strerror(errno));
      continue;
    }
    if (!S_ISREG(sb.st_mode)) continue;
    log_msg(LOG_INFO, "%s: EXISTING file [%s]", fn, de->d_name);
    // The result is not looked at: one refused or failed file does not keep the rest from their
    // turn, and it stays in the folder.
    bus_append_file(b, de->d_name);
  }
  closedir(dir);
  return true;
}

void watch(bus* b) {
  const char* fn = "bus_append_proc";
  int fd = inotify_init1(IN_CLOEXEC);
  if (fd < 0) {
    log_msg(LOG_ERROR, "%s: inotify_init() failed, errno=%d (%s)", fn, errno, strerror(errno));
    return;
  }
  if (inotify_add_watch(fd, b->append_dir.c_str(), kWatchMask) < 0) {
    log_msg(LOG_ERROR, "%s: inotify_add_watch(%s) failed, errno=%d [%s]", fn, b->append_dir.c_str(), errno,
            strerror(errno));
    close(fd);
    return;
  }
  std::unique_ptr<char[]> buf(new char[kEventBuffer]);
  while (!b->stop) {
    fd_set set;
    FD_ZERO(&set);
    FD_SET(fd, &set);
    // select() changes both the set and, on Linux, the timeout, so both are made anew each pass.
    // One second bounds how long an idle folder delays noticing a stop.
    struct timeval tv = {1, 0};
    int n = select(fd + 1, &set, nullptr, nullptr, &tv);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      log_msg(LOG_ERROR, "%s: select failed: %s", fn, strerror(errno));
      break;
    }
    if (n == 0) continue;
    ssize_t len = read(fd, buf.get(), kEventBuffer);
    if (len < 0 && errno == EINTR) continue;
    if (len < 0) {
      log_msg(LOG_ERROR, "%s: read failed: %s", fn, strerror(errno));
      break;
    }
    // Events vary in size: the 16-byte header plus len bytes of padded name. With len 16 the next
    // one starts at 32. The offset moves on before the filter below, so a skipped event cannot
    // hold the loop.
    for (ssize_t off = 0; off + static_cast<ssize_t>(sizeof(inotify_event)) <= len;) {
      const auto* ev = reinterpret_cast<const inotify_event*>(buf.get() + off);
      off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      // An event without a name concerns the folder itself. A creation is passed over because its
      // writer may still be busy.
      if (ev->len == 0 || (ev->mask & IN_ISDIR) || !(ev->mask & (IN_CLOSE_WRITE | IN_MOVED_TO))) continue;
      log_msg(LOG_INFO, "%s: IN_CLOSE_WRITE || IN_MOVED_TO [%s]", fn, ev->name);
      bus_append_file(b, ev->name);
    }
  }
  close(fd);
}

}  // namespace

int bus_append_file(bus* b, const std::string& name) {
  if (vantrelbox_ply_name_match(name.c_str(), 1, b->append_keyword.c_str(), b->append_days) != 0) {
    log_msg(LOG_INFO, "%s[%d] append [%s] does not match proposed filter", "bus_append_file_allowed", b->index,
            name.c_str());
    return -125;
  }
  std::string path = b->append_dir + "/" + name;
  int count = 0;
  {
    BusGuard g(b->mutex);
    count = b->ply_->count();
  }
  const char* what = count > 0 ? "APPEND" : "OPEN";
  log_msg(LOG_INFO, "%s[%d] will try %s [%s] origin [%s]", "bus_append_file", b->index, what, name.c_str(),
          path.c_str());
  // Count 0 loads the file as the playlist; count 3 appends it to those three events.
  int r = count > 0 ? bus_ply_append(b, path, nullptr) : bus_ply_load(b, path, nullptr);
  log_msg(LOG_INFO, "%s[%d] done (r=%d) %s [%s] origin [%s]", "bus_append_file", b->index, r, what, name.c_str(),
          path.c_str());
  // Only a file that went into the bus is used up.
  if (r >= 0 && unlink(path.c_str()) != 0 && errno != ENOENT)
    log_msg(LOG_ERROR, "%s[%d] unlink(%s) failed: %s", "bus_append_file", b->index, path.c_str(), strerror(errno));
  return r;
}

void bus_append_proc(bus* b) {
  if (b->append_dir.empty()) {
    log_msg(LOG_INFO, "%s[%d] ignored", "bus_append_proc", b->index);
    return;
  }
  // A scan cut short by a stop also returns true, hence the second test.
  if (handle_existing(b) && !b->stop) watch(b);
  log_msg(LOG_INFO, "%s[%d] finished", "bus_append_proc", b->index);
}
