// Process-wide log module: callers queue formatted lines, one writer thread
// appends them to the log file (and echoes them to stderr) and rotates it.
#pragma once
#include <cstdarg>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

enum log_kind { LOG_INFO = 0, LOG_ERROR = 1, LOG_DIAG = 2 };

int log_open(const char* path, int64_t interval_s);
int log_close();
int log_set_echo(int on);
int log_set_level(int level);
int log_msg(int kind, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
int log_level_msg(int level, const char* file, int line, const char* func, const char* fmt, ...)
    __attribute__((format(printf, 5, 6)));
int log_level_vmsg(int level, const char* file, int line, const char* func, const char* fmt, va_list ap);

// Moves a file aside as the rotation does: to the path followed by the
// local time `now` as "-%Y%m%d_%H%M%S" (put before the file name's
// extension when before_extension, as for a media file), with "-1", "-2"
// ... added when that name is taken. Gives the name it was moved to, or ""
// when nothing was moved (no file, not a regular file or link, a failed
// rename).
std::string log_move_aside(const std::string& path, int64_t now, bool before_extension);

// Many lines gathered (say under a lock) and queued at once, after it: one
// time stamp and one queue entry for the lot, written in one piece. Each
// line reads as log_msg would write it.
class LogLines {
 public:
  LogLines() = default;
  ~LogLines() { flush(); }
  LogLines(const LogLines&) = delete;
  LogLines& operator=(const LogLines&) = delete;

  // Starts a line of kind (log_kind); its text is appended to the buffer
  // returned, up to the next line().
  std::string& line(int kind) {
    if (!starts_.empty()) text_ += '\n';
    starts_.emplace_back(kind, text_.size());
    // Room for the kind and the time, written in place when the lines go.
    text_.append(kHead, ' ');
    return text_;
  }
  bool empty() const { return starts_.empty(); }
  // Room for lines of bytes in all (their texts), so gathering seldom
  // reallocates; a large batch reuses a buffer an earlier one left.
  void reserve(size_t lines, size_t bytes);
  // Queues the lines started so far.
  void flush();
  // The lines started so far as the log file gets them, with the kind of
  // each and the time sec.ms; none are left.
  std::string take(int64_t sec, int ms);

 private:
  // "  [%Y-%m-%d %H:%M:%S.mmm] " before each text.
  static constexpr size_t kHead = 28;
  // Writes CR and LF inside the texts as "\r" and "\n", as log_msg does.
  void escape_breaks();

  std::string text_;
  std::vector<std::pair<int, size_t>> starts_;
};

// Lines whose text the log's writer thread makes: fill runs there, in the
// queue's order, and the lines it starts read as if queued now (this
// call's time, between the lines queued before and after it). For many
// lines whose parts are cheap to hand over and costly to format.
void log_lines_later(std::function<void(LogLines& lines)> fill);

// A thread about to hold a lock that others wait for keeps the lines it
// logs meanwhile (log_msg, log_level_msg, LogLines: each made and time
// stamped as ever) instead of queueing them, since waking the writer can
// cost the holder its processor. Keeps nest; the end of the outermost
// appends the kept lines to *out, for log_queue_kept once the lock is
// free. log_lines_later is not kept: its lines take their place in the
// queue at the call.
void log_keep_begin();
void log_keep_end(std::string* out);
// Queues lines log_keep_end handed out (nothing when empty); *kept is
// left empty.
void log_queue_kept(std::string* kept);

// Most lines the queue holds before new ones are refused.
constexpr int LOG_QUEUE_CAP = 128000;

// Test hooks: a clock in seconds for rotation, and a hold on the writer so
// the queue can be filled deterministically.
void log_test_set_clock(std::function<int64_t()> now_s);
void log_test_hold_writer(bool hold);
int log_test_queued();
