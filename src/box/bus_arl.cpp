// The as-run log: one event line per played event, in one file per local
// day of the events' starts. The line is made under the bus lock, as the
// event stands when it is logged, and appended once the lock is released:
// the file system never holds up the scheduler or the handlers.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "bus.h"
#include "log.h"
#include "tc_timecode.h"

namespace {

std::string arl_path(const bus* b, int64_t start) {
  time_t t = static_cast<time_t>(start / 1000);
  struct tm tm {};
  localtime_r(&t, &tm);
  char name[64];
  snprintf(name, sizeof name, "/%04d-%02d-%02d.", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  return b->path + name + b->arl_ext;
}

// The whole line and its end in one write on an appending descriptor:
// buses that share a directory never interleave their lines. Only a
// regular file of that name is appended to: a link planted there is not
// followed out of the directory, and a FIFO never holds the write.
int append_line(const std::string& path, const std::string& line) {
  int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0644);
  if (fd < 0) return errno == ELOOP ? -EACCES : -errno;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return -EACCES;
  }
  ssize_t n = write(fd, line.data(), line.size());
  int r = n == static_cast<ssize_t>(line.size()) ? 0 : (n < 0 ? -errno : -EIO);
  if (close(fd) != 0 && r == 0) r = -errno;
  return r;
}

}  // namespace

int bus_ply_item2arl(bus* b, int index) {
  BusGuard g(b->mutex);
  ply* p = b->ply_;
  if (index < 0 || index >= p->count()) return -2;
  bus_ply_start_time_settle(p, index);
  const vantrelbox_event* ev = p->items[static_cast<size_t>(index)];
  std::string line = vantrelbox_event_line(ev);
  {
    std::lock_guard<std::mutex> q(b->arl_lock);
    b->arl_lines.emplace_back(arl_path(b, ev->start), line + "\n");
  }
  b->mutex.later();
  if (ev->start_mode != 'G') return 0;
  // A gap filler: when the gap before the next fixed event is still open,
  // a copy of it stands there again (not before a fixed event on air).
  int f = -1;
  for (int i = index + 1; i < p->count(); ++i)
    if (p->items[static_cast<size_t>(i)]->start_mode == 'F') {
      f = i;
      break;
    }
  if (f < 0) return 0;
  bus_ply_start_time_settle(p, f);
  const vantrelbox_event* fixed = p->items[static_cast<size_t>(f)];
  const vantrelbox_event* before = p->items[static_cast<size_t>(f - 1)];
  int64_t end = before->start + tc_frames_to_ms(vantrelbox_event_duration(before, 0));
  if (event_flags(fixed) & EVENT_PLAY_SENT || end >= fixed->start) return 0;
  vantrelbox_event* copy = vantrelbox_event_parse_line(line);
  if (!copy) return 0;
  int at = ply_insert(p, copy, f, 0);
  vantrelbox_event_unref(&copy);
  if (at >= 0) {
    // Registered first: the library may give it its length.
    bus_ply_register_item(b, p->items[static_cast<size_t>(at)]);
    bus_ply_inserted(b, at);
  }
  return 0;
}

void bus_arl_flush(bus* b) {
  std::lock_guard<std::mutex> w(b->arl_write_lock);
  std::vector<std::pair<std::string, std::string>> lines;
  {
    std::lock_guard<std::mutex> q(b->arl_lock);
    lines.swap(b->arl_lines);
  }
  for (const auto& [path, line] : lines)
    if (append_line(path, line) < 0)
      log_msg(LOG_ERROR, "%s: failed to append to file [%s]", "bus_ply_item2arl", path.c_str());
}
