#include "log.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <algorithm>
#include <cstring>
#include <ctime>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "utils.h"

namespace {

constexpr size_t kLineBuf = 128032;

// The queue lock spins briefly before sleeping: it is held only for a push
// or a swap, far shorter than a futex sleep and wake-up.
class AdaptiveMutex {
 public:
  AdaptiveMutex() {
    pthread_mutexattr_t a;
    pthread_mutexattr_init(&a);
    pthread_mutexattr_settype(&a, PTHREAD_MUTEX_ADAPTIVE_NP);
    pthread_mutex_init(&m_, &a);
    pthread_mutexattr_destroy(&a);
  }
  AdaptiveMutex(const AdaptiveMutex&) = delete;
  AdaptiveMutex& operator=(const AdaptiveMutex&) = delete;
  void lock() { pthread_mutex_lock(&m_); }
  void unlock() { pthread_mutex_unlock(&m_); }

 private:
  pthread_mutex_t m_;
};

struct LogModule {
  AdaptiveMutex lock;  // innermost lock of every program; held only to queue or take lines
  std::deque<std::string> queue;
  // The lines of log_lines_later, in order: each has an empty entry in the
  // queue where its text goes (no other entry is empty).
  struct Later {
    int64_t sec;
    int ms;
    std::function<void(LogLines&)> fill;
  };
  std::deque<Later> later;
  // Written lines come back here, so callers reuse their buffers instead of
  // allocating in one thread and freeing in the writer.
  std::vector<std::string> spare;
  // The buffer of the last large batch (LogLines), for the next one: ten
  // thousand lines every few seconds would otherwise fault a fresh
  // megabyte in each time.
  std::string big_spare;
  bool open = false;
  std::string path;
  int64_t interval = 0;
  int64_t last_rotation = 0;
  std::atomic<bool> echo{true};
  std::atomic<int> level{20};
  std::atomic<bool> stop{false};
  std::atomic<bool> hold{false};
  // Rung when the queue gets its first line, at a stop and when a test lets
  // the writer go: an idle writer sleeps, where a polling one would wake a
  // thousand times a second beside programs that run at nice 19.
  std::condition_variable_any wake;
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

// Moves the current log file aside (see log_move_aside).
void rotate(const std::string& path, int64_t now) { log_move_aside(path, now, false); }

// Appends text to the log file (opened for this write only, so a file moved
// or removed by hand is made anew) and echoes it to stderr.
void log_write(const std::string& text) {
  auto& m = mod();
  if (text.empty()) return;
  if (m.echo.load()) write_all(STDERR_FILENO, text.data(), text.size());
  if (m.path.empty()) return;
  struct stat st;
  if (lstat(m.path.c_str(), &st) != 0) make_parents(m.path);
  int fd = open(m.path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return;  // the lines are lost, as designed
  write_all(fd, text.data(), text.size());
  close(fd);
}

// Takes every waiting line at once, so callers meet the writer on the lock
// once per batch rather than once per line.
bool log_pop(std::deque<std::string>& out, std::deque<LogModule::Later>& later) {
  auto& m = mod();
  std::lock_guard<AdaptiveMutex> g(m.lock);
  // A test's hold stops a drain already under way too: once the hold is
  // set (under this lock), the queue stays as the test sees it.
  if (m.queue.empty() || m.hold.load()) return false;
  out.swap(m.queue);
  later.swap(m.later);
  return true;
}

constexpr size_t kSpareMax = 8192;
constexpr size_t kSpareLineMax = 1024;

constexpr size_t kBigSpareMax = 16 << 20;

void log_recycle(std::deque<std::string>& batch) {
  auto& m = mod();
  std::lock_guard<AdaptiveMutex> g(m.lock);
  for (auto& line : batch) {
    if (line.capacity() > kSpareLineMax) {
      if (line.capacity() <= kBigSpareMax && line.capacity() > m.big_spare.capacity()) m.big_spare.swap(line);
      continue;
    }
    if (m.spare.size() < kSpareMax) m.spare.push_back(std::move(line));
  }
}

// Most bytes gathered before they are written.
constexpr size_t kWriteMax = 1 << 20;

// Writes a batch with one open and one write per file (and per rotation):
// a playlist load queues tens of thousands of lines at once, and a system
// call or two per line would keep the writer busy long after it.
void log_write_batch(std::deque<std::string>& batch, std::deque<LogModule::Later>& later, std::string& out) {
  auto& m = mod();
  out.clear();
  for (auto& line : batch) {
    if (line.empty() && !later.empty()) {
      // Made here, in its place.
      LogModule::Later& l = later.front();
      LogLines lines;
      l.fill(lines);
      line = lines.take(l.sec, l.ms);
      later.pop_front();
    }
    if (!m.path.empty()) {
      int64_t now = now_seconds();
      if (m.last_rotation + m.interval < now) {
        // The lines before the rotation end in the file moved aside.
        log_write(out);
        out.clear();
        rotate(m.path, now);
        m.last_rotation = now;
      }
    }
    if (line.size() >= kWriteMax) {
      // A large batch goes out as it is, not through another copy.
      log_write(out);
      out.clear();
      log_write(line);
      continue;
    }
    out += line;
    if (out.size() >= kWriteMax) {
      log_write(out);
      out.clear();
    }
  }
  log_write(out);
}

void log_drain() {
  std::deque<std::string> batch;
  std::deque<LogModule::Later> later;
  std::string out;
  while (log_pop(batch, later)) {
    log_write_batch(batch, later, out);
    log_recycle(batch);
    batch.clear();
    later.clear();
  }
}

void log_writer_proc() {
  auto& m = mod();
  while (!m.stop.load()) {
    log_drain();  // takes nothing while a test holds the writer
    std::unique_lock<AdaptiveMutex> g(m.lock);
    m.wake.wait_for(g, std::chrono::seconds(1),
                    [&m] { return m.stop.load() || (!m.hold.load() && !m.queue.empty()); });
  }
  log_drain();
}

// Sets a flag the writer waits on under the queue lock, so the ring cannot
// fall between its test and its sleep.
void ring_writer(std::atomic<bool>& flag, bool value) {
  auto& m = mod();
  {
    std::lock_guard<AdaptiveMutex> g(m.lock);
    flag = value;
  }
  m.wake.notify_all();
}

const char* kind_prefix(int kind) {
  switch (kind) {
    case LOG_ERROR: return "! ";
    case LOG_DIAG: return "? ";
    default: return "  ";
  }
}

// The local date of one second, formatted once per thread and second:
// localtime_r takes a process-wide lock that eight busy threads would queue on.
struct DateCache {
  time_t sec = -1;
  char text[64] = "";
  size_t len = 0;
};

size_t cached_date(time_t sec, const char* fmt, char* out, size_t size) {
  thread_local DateCache cache[2];
  DateCache& c = cache[fmt[0] == '[' ? 0 : 1];
  if (c.sec != sec) {
    struct tm tmv;
    localtime_r(&sec, &tmv);
    c.len = strftime(c.text, sizeof c.text, fmt, &tmv);
    c.sec = sec;
  }
  size_t n = std::min(c.len, size - 1);
  memcpy(out, c.text, n);
  out[n] = '\0';
  return n;
}

// Each thread formats into its own buffer, outside the lock. It lives on
// the heap: a static TLS block this large would not fit the small stacks
// that the HTTP server gives its connection threads.
char* line_buffer() {
  thread_local std::unique_ptr<char[]> buf;
  if (!buf) buf.reset(new char[kLineBuf]);
  return buf.get();
}

// The lines of a thread between log_keep_begin and the end of its
// outermost keep.
struct KeptLines {
  int depth = 0;
  std::string text;
};
thread_local KeptLines t_kept;

// Queues one formatted line; a full queue refuses it with the overflow text.
// Queues text (len bytes), or moves *whole in when given (text is then its
// data): a batch of many lines is queued without another copy.
void queue_line(const char* text, size_t len, std::string* whole = nullptr) {
  if (len == 0) return;  // an empty entry is the place of later lines
  if (t_kept.depth > 0) {
    t_kept.text.append(text, len);
    return;
  }
  auto& m = mod();
  std::unique_lock<AdaptiveMutex> g(m.lock);
  if (!m.open) {
    g.unlock();
    write_all(STDERR_FILENO, text, len);  // closed module: the line goes to stderr
    return;
  }
  if (static_cast<int>(m.queue.size()) > LOG_QUEUE_CAP - 1) {
    g.unlock();
    static const char kOverflow[] = "ERROR! message queue OVERFLOW!!!\n";
    write_all(STDERR_FILENO, kOverflow, sizeof kOverflow - 1);
    return;
  }
  if (whole) {
    m.queue.push_back(std::move(*whole));
  } else if (!m.spare.empty()) {
    m.queue.push_back(std::move(m.spare.back()));
    m.spare.pop_back();
    m.queue.back().assign(text, len);
  } else {
    m.queue.emplace_back(text, len);
  }
  // The writer takes the whole queue at once: only its first line wakes it.
  bool first = m.queue.size() == 1;
  g.unlock();
  if (first) m.wake.notify_one();
}

bool has_break(const char* p, size_t n) { return memchr(p, '\n', n) || memchr(p, '\r', n); }

// Appends text to out with every CR and LF written as the two characters
// "\r" and "\n", up to max bytes in all (an escape is never cut in two): a
// message holding a line break (a title or an object name from a request,
// say) would otherwise start a line of its own that reads as a line of the
// log. One message is one line.
void append_escaped(std::string& out, const char* p, size_t n, size_t max = std::string::npos) {
  for (size_t i = 0; i < n; ++i) {
    const bool brk = p[i] == '\n' || p[i] == '\r';
    if (out.size() + (brk ? 2 : 1) > max) break;
    if (brk) {
      out += '\\';
      out += p[i] == '\n' ? 'n' : 'r';
    } else {
      out += p[i];
    }
  }
}

// Appends the formatted message and a newline at pos, bounded by limit,
// with the message's own line breaks escaped (the escapes count against
// the bound).
size_t format_tail(char* buf, size_t pos, size_t limit, const char* fmt, va_list ap) {
  const size_t from = pos;
  if (pos < limit) {
    int n = vsnprintf(buf + pos, limit - pos, fmt, ap);
    if (n > 0) pos += std::min(static_cast<size_t>(n), limit - pos - 1);
  }
  if (pos > from && has_break(buf + from, pos - from)) {
    std::string escaped;
    append_escaped(escaped, buf + from, pos - from, limit - from - 1);
    memcpy(buf + from, escaped.data(), escaped.size());
    pos = from + escaped.size();
  }
  buf[pos++] = '\n';
  buf[pos] = '\0';
  return pos;
}

}  // namespace

// An existing rotated name is never replaced: "-1", "-2" ... are tried
// instead. Only a file (or a link planted in its place) is moved: a log or
// an output sent to a device such as /dev/null must leave the device where
// it is.
std::string log_move_aside(const std::string& path, int64_t now, bool before_extension) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return "";  // nothing to move
  if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) return "";
  time_t t = static_cast<time_t>(now);
  struct tm tmv;
  localtime_r(&t, &tmv);
  char stamp[64];
  strftime(stamp, sizeof stamp, "-%Y%m%d_%H%M%S", &tmv);
  // The extension (from the last dot of the file's own name, not a leading
  // one) stays last, so the file moved aside still reads as its kind.
  size_t ext = path.size();
  if (before_extension) {
    size_t slash = path.rfind('/');
    size_t name = slash == std::string::npos ? 0 : slash + 1;
    size_t dot = path.rfind('.');
    if (dot != std::string::npos && dot > name) ext = dot;
  }
  std::string stem = path.substr(0, ext) + stamp;
  std::string tail = path.substr(ext);
  if (stem.size() + tail.size() > 4095) {  // the whole name is cut, and a number goes last
    stem = (stem + tail).substr(0, 4095);
    tail.clear();
  }
  std::string target = stem + tail;
  for (int n = 1; lstat(target.c_str(), &st) == 0; ++n) target = stem + "-" + std::to_string(n) + tail;
  if (rename(path.c_str(), target.c_str()) != 0) return "";
  return target;
}

int log_open(const char* path, int64_t interval_s) {
  auto& m = mod();
  std::lock_guard<AdaptiveMutex> g(m.lock);
  if (m.open) return 0;
  m.interval = interval_s;
  m.path = path ? path : "";
  if (m.path.size() > 4095) m.path.resize(4095);
  m.queue.clear();
  m.later.clear();
  m.stop = false;
  m.open = true;
  m.writer = std::thread(log_writer_proc);
  return 0;
}

int log_close() {
  auto& m = mod();
  {
    std::lock_guard<AdaptiveMutex> g(m.lock);
    if (!m.open || !m.writer.joinable()) return -1;
  }
  m.hold = false;
  ring_writer(m.stop, true);
  m.writer.join();
  std::lock_guard<AdaptiveMutex> g(m.lock);
  m.queue.clear();
  m.later.clear();
  m.spare.clear();
  m.spare.shrink_to_fit();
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
  struct timeval tv;
  gettimeofday(&tv, nullptr);  // one reading gives both the date and the milliseconds
  int ms = static_cast<int>(tv.tv_usec / 1000);
  char* line = line_buffer();
  memcpy(line, kind_prefix(kind), 2);
  size_t pos = 2;
  pos += cached_date(tv.tv_sec, "[%Y-%m-%d %H:%M:%S", line + pos, 127998 - pos);
  int n = snprintf(line + pos, 127990 - pos, ".%.03d] ", ms);
  if (n > 0) pos += static_cast<size_t>(n);
  va_list ap;
  va_start(ap, fmt);
  pos = format_tail(line, pos, 127990, fmt, ap);
  va_end(ap);
  queue_line(line, pos);
  return 0;
}

int log_level_vmsg(int level, const char* file, int line, const char* func, const char* fmt, va_list ap) {
  if (level > mod().level.load()) return 0;
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  char date[64];
  cached_date(tv.tv_sec, "%Y-%m-%d %H:%M:%S", date, sizeof date);
  char* buf = line_buffer();
  int n = snprintf(buf, kLineBuf - 2, "%s.%.3d [%s:%d:%s] ", date, static_cast<int>(tv.tv_usec / 1000),
                   file ? file : "", line, func ? func : "");
  size_t pos = n > 0 ? std::min(static_cast<size_t>(n), kLineBuf - 3) : 0;
  pos = format_tail(buf, pos, kLineBuf - 1, fmt, ap);
  queue_line(buf, pos);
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

void LogLines::reserve(size_t lines, size_t bytes) {
  starts_.reserve(lines);
  bytes += lines * (kHead + 1);
  if (text_.capacity() >= bytes) return;
  if (bytes > kSpareLineMax) {
    auto& m = mod();
    std::lock_guard<AdaptiveMutex> g(m.lock);
    if (m.big_spare.capacity() >= bytes) {
      m.big_spare.assign(text_);
      text_.swap(m.big_spare);
      m.big_spare = std::string();
    }
  }
  text_.reserve(bytes);
}

void LogLines::flush() {
  if (starts_.empty()) return;
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  std::string text = take(tv.tv_sec, static_cast<int>(tv.tv_usec / 1000));
  queue_line(text.data(), text.size(), &text);
}

void LogLines::escape_breaks() {
  // Lines are parted by one LF each: any other CR or LF is a message's own.
  size_t lf = 0;
  for (const char* p = text_.data(); (p = static_cast<const char*>(
                                          memchr(p, '\n', text_.size() - static_cast<size_t>(p - text_.data()))));
       ++p)
    ++lf;
  if (lf + 1 == starts_.size() && !memchr(text_.data(), '\r', text_.size())) return;
  std::string out;
  out.reserve(text_.size() + 2 * (lf + 1));
  for (size_t i = 0; i < starts_.size(); ++i) {
    size_t from = starts_[i].second;
    size_t to = i + 1 < starts_.size() ? starts_[i + 1].second - 1 : text_.size();
    if (i > 0) out += '\n';
    starts_[i].second = out.size();
    out.append(text_, from, kHead);
    append_escaped(out, text_.data() + from + kHead, to - from - kHead);
  }
  text_.swap(out);
}

std::string LogLines::take(int64_t sec, int ms) {
  if (starts_.empty()) return std::string();
  escape_breaks();
  char stamp[96];
  size_t n = cached_date(static_cast<time_t>(sec), "[%Y-%m-%d %H:%M:%S", stamp, sizeof stamp - 16);
  n += static_cast<size_t>(snprintf(stamp + n, 16, ".%.03d] ", ms));
  text_ += '\n';
  // As long a text as log_msg would keep.
  const size_t keep = size_t{127989} - (n + 2);
  bool in_place = n + 2 == kHead;
  for (size_t i = 0; in_place && i < starts_.size(); ++i) {
    size_t end = i + 1 < starts_.size() ? starts_[i + 1].second : text_.size();
    in_place = end - 1 - (starts_[i].second + kHead) <= keep;
  }
  std::string out;
  if (in_place) {
    // The usual case: each line's room gets its kind and the time, and the
    // buffer goes as it is.
    for (const auto& [kind, at] : starts_) {
      memcpy(&text_[at], kind_prefix(kind), 2);
      memcpy(&text_[at + 2], stamp, n);
    }
    out.swap(text_);
  } else {
    out.reserve(text_.size() + starts_.size() * (n + 3));
    for (size_t i = 0; i < starts_.size(); ++i) {
      size_t from = starts_[i].second + kHead;
      size_t to = (i + 1 < starts_.size() ? starts_[i + 1].second : text_.size()) - 1;
      out.append(kind_prefix(starts_[i].first), 2);
      out.append(stamp, n);
      out.append(text_, from, std::min(to - from, keep));
      out += '\n';
    }
  }
  text_.clear();
  starts_.clear();
  return out;
}

void log_keep_begin() { ++t_kept.depth; }

void log_keep_end(std::string* out) {
  if (t_kept.depth == 0 || --t_kept.depth > 0 || t_kept.text.empty()) return;
  if (out->empty())
    out->swap(t_kept.text);
  else
    out->append(t_kept.text);
  t_kept.text.clear();
}

void log_queue_kept(std::string* kept) {
  if (kept->empty()) return;
  queue_line(kept->data(), kept->size(), kept);
  kept->clear();
}

void log_lines_later(std::function<void(LogLines& lines)> fill) {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  auto& m = mod();
  std::unique_lock<AdaptiveMutex> g(m.lock);
  if (!m.open || static_cast<int>(m.queue.size()) > LOG_QUEUE_CAP - 1) {
    // Made at once and queued as any lines (a closed module's go to
    // stderr, a full queue refuses them).
    g.unlock();
    LogLines lines;
    fill(lines);
    return;
  }
  m.queue.emplace_back();
  m.later.push_back({static_cast<int64_t>(tv.tv_sec), static_cast<int>(tv.tv_usec / 1000), std::move(fill)});
  bool first = m.queue.size() == 1;
  g.unlock();
  if (first) m.wake.notify_one();
}

void log_test_set_clock(std::function<int64_t()> now_s) { mod().clock = std::move(now_s); }
void log_test_hold_writer(bool hold) { ring_writer(mod().hold, hold); }
int log_test_queued() {
  std::lock_guard<AdaptiveMutex> g(mod().lock);
  return static_cast<int>(mod().queue.size());
}
