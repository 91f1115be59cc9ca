#include "plyconv_log.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

void plyconv_log_stderr(const char* fmt, va_list ap) {
  va_list copy;
  va_copy(copy, ap);
  char small[1024];
  int n = vsnprintf(small, sizeof small, fmt, copy);
  va_end(copy);
  if (n < 0) return;
  std::string text;
  if (static_cast<size_t>(n) < sizeof small) {
    text.assign(small, static_cast<size_t>(n));
  } else {
    text.resize(static_cast<size_t>(n) + 1);
    vsnprintf(text.data(), text.size(), fmt, ap);
    text.resize(static_cast<size_t>(n));
  }
  text += '\n';
  const char* p = text.data();
  size_t left = text.size();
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

void PlyconvLog::operator()(const char* fmt, ...) const {
  va_list ap;
  va_start(ap, fmt);
  hook_.load()(fmt, ap);
  va_end(ap);
}
