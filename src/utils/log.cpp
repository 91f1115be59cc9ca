#include "log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "utils.h"

namespace {

constexpr size_t kLineBuf = 128032;

struct LogModule {
  std::mutex lock;  // innermost lock of every program
  std::deque<std::string> queue;
  bool open = false;
  char line[kLineBuf];
  std::string path;
  int64_t interval = 0;
  int64_t last_rotation = 0;
  std::atomic<bool> echo{true};
  std::atomic<int> level{20};
  std::atomic<bool> stop{false};
  std::atomic<bool> hold{false};
  std::thread writer;
  std::function<int64_t()> clock;  // only touched by the writer and tests
};

LogModule& mod() {
  static LogModule* m = new LogModule();  // never destroyed: logging may run during exit
  return *m;
}

int64_t now_seconds() {
  auto& m = mod();
  if (m.clock) return m.clock();
  return static_cast<int64_t>(time(nullptr));
}

void write_all(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
}

// Creates every parent directory of the log path, ignoring errors.
void make_parents(const std::string& path) {
  for (size_t i = 1; i < path.size(); ++i) {
    if (path[i] == '/') mkdir(path.substr(0, i).c_str(), 0755);
  }
}

// Moves the current log file aside. An existing rotated name is never
// replaced: "-1", "-2" ... are tried instead.
void rotate(const std::string& path, int64_t now) {
  time_t t = static_cast<time_t>(now);
  struct tm tmv;
  localtime_r(&t, &tmv);
  char stamp[64];
  strftime(stamp, sizeof stamp, "-%Y%m%d_%H%M%S", &tmv);
  std::string base = path + stamp;
  if (base.size() > 4095) base.resize(4095);
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return;  // nothing to move
  std::string target = base;
  for (int n = 1; lstat(target.c_str(), &st) == 0; ++n) target = base + "-" + std::to_string(n);
  rename(path.c_str(), target.c_str());
}

void log_write(const std::string& text) {
  auto& m = mod();
  if (m.echo.load()) write_all(STDERR_FILENO, text.data(), text.size());
  if (m.path.empty()) return;
  int64_t now = now_seconds();
  if (m.last_rotation + m.interval < now) {
    rotate(m.path, now);
    m.last_rotation = now;
  }
  struct stat st;
  if (lstat(m.path.c_str(), &st) != 0) make_parents(m.path);
  int fd = open(m.path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return;  // the line is lost, as designed
  write_all(fd, text.data(), text.size());
  close(fd);
}

bool log_pop(std::string& out) {
  auto& m = mod();
  std::lock_guard<std::mutex> g(m.lock);
  if (m.queue.empty()) return false;
  out.swap(m.queue.front());
  m.queue.pop_front();
  return true;
}

void log_drain() {
  std::string line;
  while (log_pop(line)) log_write(line);
}

void log_writer_proc() {
  auto& m = mod();
  while (!m.stop.load()) {
    if (!m.hold.load()) log_drain();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  log_drain();
}

const char* kind_prefix(int kind) {
  switch (kind) {
    case LOG_ERROR: return "! ";
    case LOG_DIAG: return "? ";
    default: return "  ";
  }
}

// Queues the line in m.line (lock held). Returns false on overflow.
void queue_line_locked(size_t len) {
  auto& m = mod();
  if (!m.open) {
    write_all(STDERR_FILENO, m.line, len);  // closed module: the line goes to stderr
    return;
  }
  if (static_cast<int>(m.queue.size()) > LOG_QUEUE_CAP - 1) {
    static const char kOverflow[] = "ERROR! message queue OVERFLOW!!!\n";
    write_all(STDERR_FILENO, kOverflow, sizeof kOverflow - 1);
    return;
  }
  m.queue.emplace_back(m.line, len);
}

// Appends the formatted message and a newline at pos, bounded by limit.
size_t format_tail(size_t pos, size_t limit, const char* fmt, va_list ap) {
  auto& m = mod();
  if (pos < limit) {
    int n = vsnprintf(m.line + pos, limit - pos, fmt, ap);
    if (n > 0) pos += std::min(static_cast<size_t>(n), limit - pos - 1);
  }
  m.line[pos++] = '\n';
  m.line[pos] = '\0';
  return pos;
}

}  // namespace

int log_open(const char* path, int64_t interval_s) {
  auto& m = mod();
  std::lock_guard<std::mutex> g(m.lock);
  if (m.open) return 0;
  m.interval = interval_s;
  m.path = path ? path : "";
  if (m.path.size() > 4095) m.path.resize(4095);
  m.queue.clear();
  m.stop = false;
  m.open = true;
  m.writer = std::thread(log_writer_proc);
  return 0;
}

int log_close() {
  auto& m = mod();
  {
    std::lock_guard<std::mutex> g(m.lock);
    if (!m.open || !m.writer.joinable()) return -1;
  }
  m.hold = false;
  m.stop = true;
  m.writer.join();
  std::lock_guard<std::mutex> g(m.lock);
  m.queue.clear();
  m.open = false;
  m.last_rotation = 0;
  return 0;
}

int log_set_echo(int on) {
  mod().echo = on != 0;
  return on != 0;
}

int log_set_level(int level) {
  mod().level = level;
  return level;
}

int log_msg(int kind, const char* fmt, ...) {
  auto& m = mod();
  struct timeval tv;
  gettimeofday(&tv, nullptr);  // one reading gives both the date and the milliseconds
  int ms = static_cast<int>(tv.tv_usec / 1000);
  struct tm tmv;
  localtime_r(&tv.tv_sec, &tmv);
  std::lock_guard<std::mutex> g(m.lock);
  size_t pos = 0;
  const char* prefix = kind_prefix(kind);
  memcpy(m.line, prefix, 2);
  pos = 2;
  pos += strftime(m.line + pos, 127998 - pos, "[%Y-%m-%d %H:%M:%S", &tmv);
  int n = snprintf(m.line + pos, 127990 - pos, ".%.03d] ", ms);
  if (n > 0) pos += static_cast<size_t>(n);
  va_list ap;
  va_start(ap, fmt);
  pos = format_tail(pos, 127990, fmt, ap);
  va_end(ap);
  queue_line_locked(pos);
  return 0;
}

int log_level_vmsg(int level, const char* file, int line, const char* func, const char* fmt, va_list ap) {
  auto& m = mod();
  if (level > m.level.load()) return 0;
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  struct tm tmv;
  localtime_r(&tv.tv_sec, &tmv);
  char date[64];
  strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &tmv);
  std::lock_guard<std::mutex> g(m.lock);
  int n = snprintf(m.line, kLineBuf - 2, "%s.%.3d [%s:%d:%s] ", date, static_cast<int>(tv.tv_usec / 1000),
                   file ? file : "", line, func ? func : "");
  size_t pos = n > 0 ? std::min(static_cast<size_t>(n), kLineBuf - 3) : 0;
  pos = format_tail(pos, kLineBuf - 1, fmt, ap);
  queue_line_locked(pos);
  return 0;
}

int log_level_msg(int level, const char* file, int line, const char* func, const char* fmt, ...) {
  if (level > mod().level.load()) return 0;
  va_list ap;
  va_start(ap, fmt);
  log_level_vmsg(level, file, line, func, fmt, ap);
  va_end(ap);
  return 0;
}

void log_test_set_clock(std::function<int64_t()> now_s) { mod().clock = std::move(now_s); }
void log_test_hold_writer(bool hold) { mod().hold = hold; }
int log_test_queued() {
  std::lock_guard<std::mutex> g(mod().lock);
  return static_cast<int>(mod().queue.size());
}
