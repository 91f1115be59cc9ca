// Helpers of the reader tests: the readers' messages, the time zone, and
// fixture files written by the tests.
#pragma once
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include "test_support.h"
#include "vantrelbox_event.h"

// Messages that reached a reader's log hook, one string each.
inline std::vector<std::string>& hook_messages() {
  static std::vector<std::string> m;
  return m;
}

inline void capture_hook(const char* fmt, va_list ap) {
  char buf[8192];
  vsnprintf(buf, sizeof buf, fmt, ap);
  hook_messages().push_back(buf);
}

inline bool logged(const std::string& part) {
  for (const std::string& m : hook_messages())
    if (m.find(part) != std::string::npos) return true;
  return false;
}

// Sets TZ (a POSIX string such as "UTC0" or "CET-1") for the object's life.
class ScopedTz {
 public:
  explicit ScopedTz(const char* tz) {
    const char* old = getenv("TZ");
    had_ = old != nullptr;
    if (old) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ScopedTz() {
    if (had_) setenv("TZ", old_.c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }

 private:
  bool had_ = false;
  std::string old_;
};

// A line of len bytes (its LF included) with each text placed at its
// column (counted from 0), blanks elsewhere.
inline std::string at_columns(const std::vector<std::pair<size_t, std::string>>& fields, size_t len) {
  std::string line(len - 1, ' ');
  for (const auto& [col, text] : fields) line.replace(col, text.size(), text);
  line.resize(len - 1);
  return line + "\n";
}

// Every event a reader hands over, as its whole line.
struct Lines {
  std::vector<std::string> lines;
  std::vector<time_t> dates;
  void add(const vantrelbox_event* ev) { lines.push_back(vantrelbox_event_line(ev)); }
};
