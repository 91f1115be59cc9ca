/*
 * Formats a message and its newline in one buffer and hands it to stderr; a call on PlyconvLog
 * passes its arguments to whichever hook is loaded at that moment.
 */
#include "plyconv_log.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

namespace {

void write_all(const char* p, size_t left) {
  while (left > 0) {
    ssize_t w = write(STDERR_FILENO, p, left);
    if (w < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += w;
    left -= static_cast<size_t>(w);
  }
}

}  // namespace

void plyconv_log_stderr(const char* fmt, va_list ap) {
  // The usual message fits the stack buffer with its newline; a traced
  // document writes thousands of them.
  char small[1024];
  va_list copy;
  // Formatting uses up an argument list, so the measuring pass takes the copy and ap stays fresh
  // for the second pass.
  va_copy(copy, ap);
  int n = vsnprintf(small, sizeof small - 1, fmt, copy);
  va_end(copy);
  if (n < 0) return;
  // With n = 1022 the newline replaces the terminator at small[1022] and 1023 bytes go out; n =
  // 1023 takes the heap path.
  if (static_cast<size_t>(n) < sizeof small - 1) {
    small[n] = '\n';
    write_all(small, static_cast<size_t>(n) + 1);
    return;
  }
  std::string text(static_cast<size_t>(n) + 1, '\0');
  vsnprintf(text.data(), text.size(), fmt, ap);
  text.back() = '\n';
  write_all(text.data(), text.size());
}

void PlyconvLog::operator()(const char* fmt, ...) const {
  va_list ap;
  va_start(ap, fmt);
  hook_.load()(fmt, ap);
  va_end(ap);
}
