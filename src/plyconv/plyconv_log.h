// The readers' message hooks: each reader module has one settable hook that
// gets a format and its argument list; none restores the default, which
// writes the message and a newline to stderr.
#pragma once
#include <atomic>
#include <cstdarg>

typedef void (*plyconv_log_hook)(const char* fmt, va_list ap);

// The default hook: the message and its newline, formatted whole and
// written to stderr in one write, so lines of several writers never mix.
void plyconv_log_stderr(const char* fmt, va_list ap);

class PlyconvLog {
 public:
  void set(plyconv_log_hook hook) { hook_.store(hook ? hook : plyconv_log_stderr); }
  void operator()(const char* fmt, ...) const __attribute__((format(printf, 2, 3)));

 private:
  std::atomic<plyconv_log_hook> hook_{plyconv_log_stderr};
};
