#include "mlt_log_bridge.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "log.h"

namespace {
std::atomic<int> g_mlt_log_level{MLT_LOG_VERBOSE};

int64_t steady_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

mlt_log_repeats& bridge_repeats() {
  static mlt_log_repeats repeats(steady_ms);
  return repeats;
}

void log_lines(const std::vector<std::string>& lines) {
  for (const std::string& line : lines) log_msg(LOG_INFO, "MLT: %s", line.c_str());
}
}  // namespace

mlt_log_repeats::mlt_log_repeats(std::function<int64_t()> now_ms, int64_t window_ms, size_t max_texts)
    : now_ms_(std::move(now_ms)), window_ms_(window_ms), max_texts_(max_texts) {}

std::string mlt_log_repeats::counted(const std::string& text, long repeats) {
  return text + " (repeated " + std::to_string(repeats) + (repeats == 1 ? " time)" : " times)");
}

// Texts whose window has passed: a count goes out and starts a new window;
// a text that did not come again is forgotten. Once a second at most.
void mlt_log_repeats::sweep(int64_t now, const std::string& skip, std::vector<std::string>* out) {
  if (swept_ && now - last_sweep_ < 1000) return;
  swept_ = true;
  last_sweep_ = now;
  for (auto it = texts_.begin(); it != texts_.end();) {
    if (it->first == skip || now - it->second.since < window_ms_) {
      ++it;
    } else if (it->second.repeats > 0) {
      out->push_back(counted(it->first, it->second.repeats));
      it->second = {now, 0};
      ++it;
    } else {
      it = texts_.erase(it);
    }
  }
}

std::vector<std::string> mlt_log_repeats::pass(const std::string& text) {
  std::vector<std::string> out;
  std::lock_guard<std::mutex> lk(lock_);
  const int64_t now = now_ms_();
  sweep(now, text, &out);
  auto it = texts_.find(text);
  if (it == texts_.end()) {
    // A full table still logs every new text, only without counting it.
    if (texts_.size() < max_texts_) texts_.emplace(text, seen{now, 0});
    out.push_back(text);
  } else if (now - it->second.since < window_ms_) {
    it->second.repeats++;
  } else {
    // Its window has passed: this one goes out, with the count of the
    // ones held back since the last line when there were any.
    out.push_back(it->second.repeats > 0 ? counted(text, it->second.repeats + 1) : text);
    it->second = {now, 0};
  }
  return out;
}

std::vector<std::string> mlt_log_repeats::flush() {
  std::vector<std::string> out;
  std::lock_guard<std::mutex> lk(lock_);
  const int64_t now = now_ms_();
  for (auto& [text, s] : texts_) {
    if (s.repeats > 0) out.push_back(counted(text, s.repeats));
    s = {now, 0};
  }
  return out;
}

int core_mlt_log_level(int debug) {
  if (debug >= 3) return MLT_LOG_DEBUG;
  if (debug == 2) return MLT_LOG_TIMINGS;
  return MLT_LOG_VERBOSE;
}

void core_set_mlt_log_level(int level) {
  g_mlt_log_level = level;
  mlt_log_set_level(level);
}

int core_get_mlt_log_level() { return g_mlt_log_level; }

void mlt_log_bridge(void*, int level, const char* fmt, va_list ap) {
  if (level > g_mlt_log_level || !fmt) return;
  char buf[1024];
  int n = vsnprintf(buf, sizeof buf, fmt, ap);
  if (n < 0) return;
  size_t len = strlen(buf);
  // MLT ends its messages with a newline; nothing else is cut.
  if (len > 0 && buf[len - 1] == '\n') buf[len - 1] = '\0';
  log_lines(bridge_repeats().pass(buf));
}

void mlt_log_bridge_flush() { log_lines(bridge_repeats().flush()); }
