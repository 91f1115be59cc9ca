#include "mlt_log_bridge.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#include "log.h"

namespace {
std::atomic<int> g_mlt_log_level{MLT_LOG_VERBOSE};
}  // namespace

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
  log_msg(LOG_INFO, "MLT: %s", buf);
}
