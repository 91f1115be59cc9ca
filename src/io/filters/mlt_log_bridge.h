// MLT's log in the program's log: the threshold from the --debug count and
// the callback that writes each message at or below it as "MLT: ...".
// Shared by the engine and the transcoder.
#pragma once
#include <framework/mlt.h>

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

// MLT log threshold from the --debug count: 40, 44 (twice), 48 (three times).
int core_mlt_log_level(int debug);
// Sets the threshold for the bridge and for MLT itself.
void core_set_mlt_log_level(int level);
int core_get_mlt_log_level();
void mlt_log_bridge(void* service, int level, const char* fmt, va_list ap);
// Logs the repeat counts the bridge still holds (at the engine's stop).
void mlt_log_bridge_flush();

// The bridge's repeat gate: MLT repeats some messages on every frame. The
// first of a text is logged; its repeats within the window after that
// line are only counted, and the count goes out in one line, "<text>
// (repeated N times)", N being the messages since the text's last line
// (this one included): with the first repeat after the window, or, when
// the text has stopped coming, with the first message of any text after
// the window (or the flush). So a text makes at most one line per window.
// Only the same text is a repeat: MLT's lists (the pool statistics) differ
// in their numbers and stay whole. Thread-safe; the clock (milliseconds,
// any epoch) is injected for the tests.
class mlt_log_repeats {
 public:
  explicit mlt_log_repeats(std::function<int64_t()> now_ms, int64_t window_ms = 60000, size_t max_texts = 256);
  // The lines to log now for one message of this text.
  std::vector<std::string> pass(const std::string& text);
  // The lines of every count not yet logged.
  std::vector<std::string> flush();

 private:
  struct seen {
    int64_t since;  // time of the text's last line
    long repeats;   // messages since that line
  };
  static std::string counted(const std::string& text, long repeats);
  void sweep(int64_t now, const std::string& skip, std::vector<std::string>* out);

  std::function<int64_t()> now_ms_;
  const int64_t window_ms_;
  const size_t max_texts_;
  std::mutex lock_;
  std::unordered_map<std::string, seen> texts_;
  bool swept_ = false;
  int64_t last_sweep_ = 0;
};
