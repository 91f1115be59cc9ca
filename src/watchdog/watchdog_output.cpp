/*
 * Moves a child's piped output into the app's in-memory window and, if it opens, a session file
 * named from start time, pid and stream number. The name is made when the app has none and then
 * kept, so later drains append to the same file. The file is closed again before the drain
 * returns.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "watchdog_run.h"

namespace {

std::string session_name(const watchdog_app* app) {
  time_t t = static_cast<time_t>(app->start);
  struct tm tmv;
  localtime_r(&t, &tmv);
  char stamp[32];
  strftime(stamp, sizeof stamp, "%Y%m%d_%H%M%S", &tmv);
  return std::string(stamp) + "-" + std::to_string(app->pid);
}

void write_all(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;  // a full disk costs the session file, never the window
    p += w;
    n -= static_cast<size_t>(w);
  }
}

}  // namespace

void watchdog_drain_output(instance* in, watchdog_app* app, char* buf, int stream) {
  int fd = app->pipe_fd[stream];
  if (fd < 0) return;
  if (app->session_name.empty()) app->session_name = session_name(app);
  // -2 means not tried yet and -1 a failed open, so one drain tries at most once and an empty pipe
  // creates no file.
  int file = -2;  // opened at the first chunk of this drain
  for (;;) {
    ssize_t n = read(fd, buf, WATCHDOG_DRAIN_CHUNK);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (file == -2) {
      std::string path = in->log_file_name + ".sessions/" + app->session_name + "-" + std::to_string(stream);
      file = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    }
    if (file >= 0) write_all(file, buf, static_cast<size_t>(n));
    app->windows[stream].append(buf, static_cast<size_t>(n));
  }
  if (file >= 0) close(file);
}
