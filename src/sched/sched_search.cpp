// Next start of a recording item: the first local minute of the item's hour
// and minute, on a day its day, weekday and month sets allow, that a 57-s
// walk from now + gap + 61 s meets within the horizon.
#include <ctime>
#include <utility>

#include "log.h"
#include "sched_ctx.h"

namespace {

bool in_set(int64_t set, int bit) { return set == 0 || ((static_cast<uint64_t>(set) >> bit) & 1u); }

bool date_matches(const vantrel_sched_item* it, const struct tm& t) {
  return in_set(it->day, t.tm_mday - 1) && in_set(it->weekday, t.tm_wday) && in_set(it->month, t.tm_mon);
}

bool matches(const vantrel_sched_item* it, const struct tm& t) {
  return in_set(it->min, t.tm_min) && in_set(it->hour, t.tm_hour) && date_matches(it, t);
}

// Seconds, minute and hour of the start; the client's minute and hour sets
// never survive. start_time is reduced into one day by floor modulo, so a
// negative value still names a time of day.
struct start_parts {
  int s, m, h;
};

start_parts prepare(vantrel_sched_item* it, int64_t now, int64_t gap) {
  log_msg(LOG_INFO, "%s: now=[%ld], gap=[%ld]", "crontab_time_search", static_cast<long>(now),
          static_cast<long>(gap));
  int64_t st = it->start_time % 86400;
  if (st < 0) st += 86400;
  start_parts p{static_cast<int>(st % 60), static_cast<int>(st / 60 % 60), static_cast<int>(st / 3600 % 24)};
  it->min = int64_t{1} << p.m;
  it->hour = int64_t{1} << p.h;
  return p;
}

// The candidate's local date, hour and minute with the start's seconds.
int64_t finish(int64_t candidate, int s) {
  if (candidate < 0) return -1;
  time_t t = static_cast<time_t>(candidate);
  struct tm tm;
  if (!localtime_r(&t, &tm)) return -1;
  tm.tm_sec = s;
  int64_t r = static_cast<int64_t>(mktime(&tm));
  log_msg(LOG_INFO, "%s: forecast=[%ld], r=[%ld]", "crontab_time_search", static_cast<long>(candidate),
          static_cast<long>(r));
  return r;
}

constexpr int64_t kFirst = 61;
constexpr int64_t kStep = 57;

}  // namespace

int64_t crontab_time_search_walk(vantrel_sched_item* it, int64_t now, int64_t horizon, int64_t gap) {
  start_parts p = prepare(it, now, gap);
  for (int64_t o = kFirst; o < horizon; o += kStep) {
    time_t t = static_cast<time_t>(now + gap + o);
    struct tm tm;
    if (!localtime_r(&t, &tm)) return -1;
    if (matches(it, tm)) return finish(now + gap + o, p.s);
  }
  return -1;
}

// Day by day: on each day the item's minute is one interval of 60 s (two
// when clocks go back, none when they skip it); the walk's first candidate
// inside the first such interval is the walk's answer.
int64_t crontab_time_search(vantrel_sched_item* it, int64_t now, int64_t horizon, int64_t gap) {
  start_parts p = prepare(it, now, gap);
  if (horizon <= kFirst) return -1;
  const int64_t first = now + gap + kFirst;
  const int64_t kmax = (horizon - kFirst + kStep - 1) / kStep - 1;  // last k with 61 + 57k < horizon
  const int64_t last = first + kStep * kmax;
  time_t t0 = static_cast<time_t>(first);
  struct tm day0;
  if (!localtime_r(&t0, &day0)) return -1;
  for (int d = 0;; ++d) {
    struct tm noon = {};
    noon.tm_year = day0.tm_year;
    noon.tm_mon = day0.tm_mon;
    noon.tm_mday = day0.tm_mday + d;
    noon.tm_hour = 12;
    noon.tm_isdst = -1;
    time_t noon_t = mktime(&noon);
    if (noon_t == static_cast<time_t>(-1)) return -1;
    if (static_cast<int64_t>(noon_t) - 14 * 3600 > last) return -1;
    // Every epoch second at which this day's local clock reads h:m:00. A
    // minute can be skipped or repeated only on a day whose offset changes;
    // only then are both offsets asked for (in a zone without summer time
    // that question alone costs more than the rest of the search).
    time_t t_before = noon_t - 13 * 3600, t_after = noon_t + 13 * 3600;
    struct tm before, after;
    if (!localtime_r(&t_before, &before) || !localtime_r(&t_after, &after)) return -1;
    const bool change = before.tm_gmtoff != after.tm_gmtoff || before.tm_isdst != after.tm_isdst;
    int64_t starts[3];
    int n = 0;
    for (int isdst : {-1, 0, 1}) {
      if (isdst >= 0 && !change) break;
      struct tm want = {};
      want.tm_year = noon.tm_year;
      want.tm_mon = noon.tm_mon;
      want.tm_mday = noon.tm_mday;
      want.tm_hour = p.h;
      want.tm_min = p.m;
      want.tm_isdst = isdst;
      time_t a = mktime(&want);
      if (a == static_cast<time_t>(-1)) continue;
      struct tm got;
      if (!localtime_r(&a, &got)) continue;
      if (got.tm_year != noon.tm_year || got.tm_mon != noon.tm_mon || got.tm_mday != noon.tm_mday ||
          got.tm_hour != p.h || got.tm_min != p.m || got.tm_sec != 0 || !date_matches(it, got))
        continue;
      bool seen = false;
      for (int i = 0; i < n; ++i) seen = seen || starts[i] == a;
      if (!seen) starts[n++] = a;
    }
    if (n == 2 && starts[1] < starts[0]) std::swap(starts[0], starts[1]);
    if (n == 3) {
      for (int i = 0; i < 3; ++i)
        for (int j = i + 1; j < 3; ++j)
          if (starts[j] < starts[i]) std::swap(starts[i], starts[j]);
    }
    for (int i = 0; i < n; ++i) {
      int64_t a = starts[i];
      if (a + 59 < first) continue;
      int64_t k = a <= first ? 0 : (a - first + kStep - 1) / kStep;
      if (k > kmax) return -1;
      int64_t t = first + kStep * k;
      if (t <= a + 59) return finish(t, p.s);
    }
  }
}
