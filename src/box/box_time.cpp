#include "box_time.h"

#include <atomic>
#include <climits>
#include <cstdio>
#include <ctime>

#include "tc_timecode.h"
#include "utils.h"

namespace {

std::atomic<int64_t (*)()> g_clock{nullptr};

struct tm local_tm(int64_t ms) {
  time_t t = static_cast<time_t>(ms >= 0 ? ms / 1000 : (ms - 999) / 1000);
  struct tm tm {};
  localtime_r(&t, &tm);
  return tm;
}

int64_t ms_part(int64_t ms) { return ((ms % 1000) + 1000) % 1000; }

}  // namespace

int64_t tv_to_ms(const struct timeval* tv) {
  return static_cast<int64_t>(tv->tv_sec) * 1000 + tv->tv_usec / 1000;
}

struct timeval ms_to_tv(int64_t ms) {
  struct timeval tv;
  tv.tv_sec = static_cast<time_t>((ms - ms_part(ms)) / 1000);
  tv.tv_usec = static_cast<suseconds_t>(ms_part(ms) * 1000);
  return tv;
}

int64_t box_now_ms() {
  int64_t (*fn)() = g_clock.load();
  return fn ? fn() : utils_now_ms();
}

void box_time_set_clock(int64_t (*fn)()) { g_clock.store(fn); }

bool box_time_is_real() { return g_clock.load() == nullptr; }

std::string tv_to_tc_text(int64_t ms) {
  // A playlist's start times are rewritten on every change: the local time
  // of the quarter hour is looked up once. Offsets and their changes come
  // in whole quarter hours, so a quarter hour (UTC) starts at 0 seconds of
  // a local quarter hour and the rest of it never crosses a local hour.
  constexpr int64_t kQuarter = 900000;
  thread_local int64_t cached_quarter = INT64_MIN;
  thread_local int cached_h = 0, cached_m = 0;
  thread_local bool aligned = false;
  int64_t q = ms >= 0 ? ms / kQuarter : (ms - kQuarter + 1) / kQuarter;
  if (q != cached_quarter) {
    struct tm tm = local_tm(q * kQuarter);
    cached_quarter = q;
    cached_h = tm.tm_hour;
    cached_m = tm.tm_min;
    aligned = tm.tm_sec == 0 && tm.tm_min % 15 == 0;
  }
  if (!aligned) {
    // An offset that is no whole quarter hour (old local mean times).
    struct tm tm = local_tm(ms);
    int f = static_cast<int>(ms_part(ms) * tc_hmsf_to_frames(0, 0, 1, 0) / 1000);
    char buf[64];
    snprintf(buf, sizeof buf, "%.2d:%.2d:%.2d:%.2d", tm.tm_hour, tm.tm_min, tm.tm_sec, f);
    return buf;
  }
  int64_t rest = ms - q * kQuarter;
  int secs = static_cast<int>(rest / 1000);
  int h = cached_h, m = cached_m + secs / 60, s = secs % 60;
  // The part of a second in whole frames: never rounded up into the next second.
  int f = static_cast<int>((rest % 1000) * tc_hmsf_to_frames(0, 0, 1, 0) / 1000);
  char buf[12] = {static_cast<char>('0' + h / 10), static_cast<char>('0' + h % 10), ':',
                  static_cast<char>('0' + m / 10), static_cast<char>('0' + m % 10), ':',
                  static_cast<char>('0' + s / 10), static_cast<char>('0' + s % 10), ':',
                  static_cast<char>('0' + f / 10), static_cast<char>('0' + f % 10), 0};
  return std::string(buf, 11);
}

std::string tv_to_tc_text(const struct timeval* tv) { return tv_to_tc_text(tv_to_ms(tv)); }

int64_t local_day_start(int64_t ms, int days) {
  struct tm tm = local_tm(ms);
  tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
  tm.tm_mday += days;
  tm.tm_isdst = -1;
  return static_cast<int64_t>(mktime(&tm)) * 1000;
}

int64_t tc_text_on_day(const std::string& text, int64_t ref_ms) {
  int h = 0, m = 0, s = 0, f = 0;
  tc_parse(text.c_str(), &h, &m, &s, &f);
  struct tm tm = local_tm(ref_ms);
  tm.tm_hour = h;
  tm.tm_min = m;
  tm.tm_sec = s;
  tm.tm_isdst = -1;
  return static_cast<int64_t>(mktime(&tm)) * 1000 + tc_frames_to_ms(f);
}

int64_t tc_text_today(const std::string& text) { return tc_text_on_day(text, box_now_ms()); }

std::string ms_to_tc_duration(int64_t ms) {
  if (ms < 0) ms = 0;
  return tc_to_text(tc_sec_to_frames(static_cast<double>(ms) / 1000.0));
}
