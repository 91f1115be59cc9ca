#include "plyconv_watch.h"

#include <dirent.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "log.h"
#include "plyconv_conv.h"
#include "plyconv_queue.h"

namespace {

constexpr const char* kFn = "watch_run";
// Every inotify event but IN_MODIFY: a writer's close, not each of its
// writes, queues a file.
constexpr uint32_t kWatchMask = 0xffd;
constexpr uint32_t kQueueEvents = IN_CLOSE_WRITE | IN_CLOSE_NOWRITE | IN_MOVED_TO | IN_CREATE;
constexpr uint32_t kUnqueueEvents = IN_OPEN | IN_MOVED_FROM | IN_DELETE;
constexpr size_t kReadBuffer = 4210688;
// A file is converted more than this long after its last event, once its
// size and modification time have held as long.
constexpr int64_t kQuietMs = 3000;

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) close(fd);
  }
};

struct DirCloser {
  void operator()(DIR* d) const { closedir(d); }
};

class Watcher {
 public:
  explicit Watcher(const plyconv_opts& o) : o_(o) {}
  int run();

 private:
  bool stopping() const { return o_.stop && o_.stop->load() != 0; }
  std::string path_of(const std::string& name) const { return o_.src + "/" + name; }
  int existing_files(DIR* dir);
  void rescan();
  void queue(const std::string& name, const watch_file_state& seen);
  bool handle(const struct inotify_event* e);
  void log_mask(uint32_t mask) const;
  void scan_queue();
  bool quiet(const watch_entry& entry, int64_t now_ms, watch_file_state* now_state) const;
  void convert(const std::string& name);

  const plyconv_opts& o_;
  WatchQueue queue_;
  // Files a conversion left in the source folder (no error folder, a failed
  // move): our own reading queues them again, so they are taken up only
  // once they change.
  std::map<std::string, watch_file_state> left_;
  int result_ = 0;
};

void Watcher::queue(const std::string& name, const watch_file_state& seen) {
  for (int n = queue_.drop(name); n > 0; --n) log_msg(LOG_ERROR, "%s: queue dropped [%s]", kFn, name.c_str());
  if (queue_.add(name, watch_now_ms(), seen)) {
    log_msg(LOG_INFO, "%s: queue added [%s]", kFn, name.c_str());
  } else {
    log_msg(LOG_ERROR, "%s: queue overflowed", kFn);
  }
}

void Watcher::convert(const std::string& name) {
  watch_file_state converted;
  result_ = ply_conv(o_, name, &converted);
  watch_file_state after = watch_file_state_of(path_of(name));
  // Only the file the conversion read waits for a change: a delivery
  // renamed over it meanwhile is converted in its own turn.
  if (after.exists && converted.exists && after.same_file(converted)) left_[name] = after;
  else left_.erase(name);
}

// The wall-clock age of the file's last change; a time ahead of the clock
// counts as old, so such a file is judged by its unchanged size and time.
bool mtime_old(const watch_file_state& s) {
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  int64_t age_ms =
      (static_cast<int64_t>(now.tv_sec) - s.mtime.tv_sec) * 1000 + (now.tv_nsec - s.mtime.tv_nsec) / 1000000;
  return age_ms > kQuietMs || age_ms < -1000;
}

int Watcher::existing_files(DIR* dir) {
  std::vector<std::string> names;
  while (struct dirent* d = readdir(dir)) names.emplace_back(d->d_name);
  for (const auto& name : names) {
    if (stopping()) break;
    std::string path = path_of(name);
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) {
      int e = errno;
      log_msg(LOG_ERROR, "%s: stat(%s) failed, errno=%d (%s)", kFn, path.c_str(), e, strerror(e));
      if (e == ENOENT) continue;  // gone since the folder was read
      return -e;
    }
    if (!S_ISREG(st.st_mode)) continue;
    log_msg(LOG_INFO, "%s: EXISTING file [%s]", kFn, name.c_str());
    watch_file_state seen = watch_file_state_of(path);
    // A file still being written when the daemon starts waits its quiet
    // time like a new one.
    if (mtime_old(seen)) convert(name);
    else queue(name, seen);
  }
  return 0;
}

void Watcher::rescan() {
  std::unique_ptr<DIR, DirCloser> dir(opendir(o_.src.c_str()));
  if (!dir) {
    int e = errno;
    log_msg(LOG_ERROR, "%s: opendir() failed, errno=%d (%s)", kFn, e, strerror(e));
    return;
  }
  while (struct dirent* d = readdir(dir.get())) {
    std::string name = d->d_name;
    watch_file_state seen = watch_file_state_of(path_of(name));
    if (seen.regular && !queue_.contains(name)) queue(name, seen);
  }
}

void Watcher::log_mask(uint32_t mask) const {
  static const struct {
    uint32_t bit;
    const char* text;
  } kBits[] = {{IN_ACCESS, "    > IN_ACCESS"},         {IN_MODIFY, "    > IN_MODIFY"},
               {IN_ATTRIB, "    > IN_ATTRIB"},         {IN_CLOSE_WRITE, "    > IN_CLOSE_WRITE"},
               {IN_CLOSE_NOWRITE, "    > IN_CLOSE_NOWRITE"}, {IN_OPEN, "    > IN_OPEN"},
               {IN_MOVED_FROM, "    > IN_MOVED_FROM"}, {IN_MOVED_TO, "    > IN_MOVED_TO"},
               {IN_CREATE, "    > IN_CREATE"},         {IN_DELETE, "    > IN_DELETE"},
               {IN_DELETE_SELF, "    > IN_DELETE_SELF"}};
  log_msg(LOG_ERROR, "%s: e->mask=", kFn);
  for (const auto& b : kBits) {
    if (mask & b.bit) log_msg(LOG_ERROR, "%s", b.text);
  }
}

// False for the events that are ignored (directories, the folder itself):
// they do not hold back the conversions, so a program listing the folder
// again and again cannot stop them.
bool Watcher::handle(const struct inotify_event* e) {
  if (e->mask & IN_Q_OVERFLOW) {
    // Events were lost: every file in the folder is queued again.
    log_msg(LOG_ERROR, "%s: IN_Q_OVERFLOW, rescanning [%s]", kFn, o_.src.c_str());
    rescan();
    return true;
  }
  if (e->mask & IN_ISDIR) return false;
  if (e->len == 0 || e->name[0] == '\0') return false;  // the folder itself
  std::string name = e->name;
  if (o_.common.debug > 0) log_mask(e->mask);
  bool queued = false;
  if (e->mask & kQueueEvents) {
    log_msg(LOG_INFO, "%s: IN_CLOSE_WRITE/IN_MOVED_TO/IN_CREATE/IN_CLOSE_NOWRITE [%s]", kFn, name.c_str());
    queue(name, watch_file_state_of(path_of(name)));
    queued = true;
  } else if (e->mask & kUnqueueEvents) {
    log_msg(LOG_INFO, "%s: IN_OPEN/IN_DELETE/IN_MOVED_FROM [%s]", kFn, name.c_str());
    queue_.drop(name);
    if (e->mask & (IN_DELETE | IN_MOVED_FROM)) left_.erase(name);
  }
  if (!queued && (e->mask & IN_ATTRIB)) {
    log_msg(LOG_INFO, "%s: IN_ATTRIB [%s]", kFn, name.c_str());
    for (int n = queue_.prolong(name, watch_now_ms()); n > 0; --n)
      log_msg(LOG_ERROR, "%s: queue prolongate [%s]", kFn, name.c_str());
  }
  return true;
}

// True when the entry may be converted now; else *now_state holds what the
// file looks like at this check.
bool Watcher::quiet(const watch_entry& entry, int64_t now_ms, watch_file_state* now_state) const {
  if (now_ms - entry.stamp_ms <= kQuietMs) return false;
  *now_state = watch_file_state_of(path_of(entry.name));
  return now_state->same_content(entry.seen) && mtime_old(*now_state);
}

void Watcher::scan_queue() {
  queue_.scan([this](watch_entry& entry) {
    if (stopping()) return true;
    log_msg(LOG_INFO, "%s: checking queue item [%s]", kFn, entry.name.c_str());
    int64_t now_ms = watch_now_ms();
    watch_file_state state;
    if (!quiet(entry, now_ms, &state)) {
      if (now_ms - entry.stamp_ms <= kQuietMs) return true;
      if (!state.exists) {
        log_msg(LOG_INFO, "%s: queue item [%s] is gone", kFn, entry.name.c_str());
        return false;
      }
      if (!state.regular) return false;
      // Still growing or changing: queued again from now.
      log_msg(LOG_INFO, "%s: queue item [%s] still changing", kFn, entry.name.c_str());
      entry.seen = state;
      entry.stamp_ms = now_ms;
      return true;
    }
    if (!state.regular) {
      // A pipe or a link made in the folder: never opened, never followed.
      log_msg(LOG_ERROR, "%s: queue item [%s] is not a regular file, skipped", kFn, entry.name.c_str());
      return false;
    }
    auto left = left_.find(entry.name);
    if (left != left_.end() && left->second.same_file(state)) {
      log_msg(LOG_INFO, "%s: queue item [%s] unchanged since its conversion failed", kFn, entry.name.c_str());
      return false;
    }
    log_msg(LOG_INFO, "%s: queue processing [%s]", kFn, entry.name.c_str());
    convert(entry.name);
    return false;
  });
}

int Watcher::run() {
  std::unique_ptr<DIR, DirCloser> dir(opendir(o_.src.c_str()));
  if (!dir) {
    int e = errno;
    log_msg(LOG_ERROR, "%s: opendir() failed, errno=%d (%s)", kFn, e, strerror(e));
    return -e;
  }
  // The watch starts before the folder is read, so that no file arriving in
  // between is missed; the events of the files found are harmless.
  Fd in;
  in.fd = inotify_init1(IN_CLOEXEC);
  if (in.fd < 0) {
    int e = errno;
    log_msg(LOG_ERROR, "%s: inotify_init() failed, errno=%d (%s)", kFn, e, strerror(e));
    return -e;
  }
  if (inotify_add_watch(in.fd, o_.src.c_str(), kWatchMask) < 0) {
    int e = errno;
    log_msg(LOG_ERROR, "%s: inotify_add_watch(%s) failed, errno=%d [%s]", kFn, o_.src.c_str(), e, strerror(e));
    return -e;
  }
  int r = existing_files(dir.get());
  dir.reset();
  if (r < 0) return r;

  std::unique_ptr<char[]> buf(new char[kReadBuffer]);
  log_msg(LOG_INFO, "%s: watching [%s]", kFn, o_.src.c_str());
  // The queue is scanned only after a second without a file event.
  int64_t quiet_since = watch_now_ms();
  while (!stopping()) {
    int64_t wait = quiet_since + 1000 - watch_now_ms();
    struct pollfd p = {in.fd, POLLIN, 0};
    int n = poll(&p, 1, static_cast<int>(wait < 0 ? 0 : wait));
    if (n < 0) {
      if (errno == EINTR) continue;
      log_msg(LOG_ERROR, "%s: select failed: %s", kFn, strerror(errno));
      break;
    }
    if (n > 0) {
      ssize_t len = read(in.fd, buf.get(), kReadBuffer);
      if (len < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        log_msg(LOG_ERROR, "%s: read failed: %s", kFn, strerror(errno));
        break;
      }
      for (ssize_t off = 0; off < len;) {
        const auto* e = reinterpret_cast<const struct inotify_event*>(buf.get() + off);
        if (handle(e)) quiet_since = watch_now_ms();
        off += static_cast<ssize_t>(sizeof(struct inotify_event) + e->len);
      }
    }
    if (watch_now_ms() - quiet_since >= 1000) {
      scan_queue();
      quiet_since = watch_now_ms();
    }
  }
  return result_;
}

}  // namespace

int watch_run(const plyconv_opts& o) {
  Watcher w(o);
  return w.run();
}
