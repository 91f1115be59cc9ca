// Helpers of the scheduler tests: time zones, local times, a context over a
// temporary state directory.
#pragma once
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>

#include "sched_ctx.h"
#include "test_support.h"

// Sets TZ for the process while alive.
class ZoneGuard {
 public:
  explicit ZoneGuard(const char* tz) {
    const char* old = getenv("TZ");
    had_ = old != nullptr;
    if (old) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ZoneGuard() {
    if (had_)
      setenv("TZ", old_.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

 private:
  bool had_ = false;
  std::string old_;
};

// Epoch seconds of a local time (DST chosen by the zone).
inline int64_t local_time(int y, int mo, int d, int h, int mi, int s) {
  struct tm tm = {};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  tm.tm_isdst = -1;
  return static_cast<int64_t>(mktime(&tm));
}

inline struct tm local_tm(int64_t t) {
  time_t tt = static_cast<time_t>(t);
  struct tm tm;
  localtime_r(&tt, &tm);
  return tm;
}

inline vantrel_sched_item make_item(int start_time) {
  vantrel_sched_item it{};
  it.start_time = start_time;
  it.enabled = 1;
  it.calc = -1;
  it.not_found_since = -1;
  return it;
}

// A context over its own state directory, with an injected clock.
struct SchedCtx {
  TempDir dir;
  sched_context* ctx = nullptr;
  int64_t clock = 0;
  explicit SchedCtx(const std::string& io_url = "http://127.0.0.1:9/RPC2") { open(io_url); }
  void open(const std::string& io_url) {
    sched_new(&ctx);
    sched_set_state_dir(ctx, dir.path());
    ctx->io_url = io_url;
    ctx->now = [this] { return clock; };
  }
  // A context that starts again on the same directory (the old one is left
  // as a killed process leaves it).
  void reopen() {
    std::string url = ctx->io_url;
    sched_free(&ctx);
    open(url);
  }
  ~SchedCtx() { sched_free(&ctx); }
  sched_context* operator->() { return ctx; }
};
