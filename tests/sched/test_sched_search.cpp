// The next-start search: the literal 57-s walk and the day-by-day search
// that must give exactly the same starts, in UTC and across DST changes.
#include <gtest/gtest.h>

#include <random>

#include "sched_test_support.h"

namespace {

constexpr int64_t H = SCHED_HORIZON;
constexpr int64_t G = SCHED_GAP;

class Zones : public ::testing::TestWithParam<const char*> {
 protected:
  ZoneGuard zone{GetParam()};
};

TEST_P(Zones, TenOClockWithAllSetsOpen) {
  // (now, expected start) in local times of the zone.
  struct row {
    int64_t now, want;
  } rows[] = {
      {local_time(2026, 6, 10, 9, 58, 55), local_time(2026, 6, 10, 10, 0, 0)},
      {local_time(2026, 6, 10, 9, 59, 52), local_time(2026, 6, 10, 10, 0, 0)},   // 8 s ahead
      {local_time(2026, 6, 10, 9, 59, 53), local_time(2026, 6, 11, 10, 0, 0)},   // too close: next day
      {local_time(2026, 12, 31, 10, 0, 0), local_time(2027, 1, 1, 10, 0, 0)},    // over the year
  };
  for (const auto& r : rows) {
    for (auto search : {crontab_time_search, crontab_time_search_walk}) {
      vantrel_sched_item it = make_item(36000);
      it.min = 0x7;  // a client's sets never survive
      it.hour = 0xff;
      EXPECT_EQ(r.want, search(&it, r.now, H, G)) << r.now;
      EXPECT_EQ(1, it.min);
      EXPECT_EQ(1 << 10, it.hour);
    }
  }
}

TEST_P(Zones, SetsOfDaysWeekdaysMonthsAndYears) {
  int64_t feb1 = local_time(2027, 2, 1, 0, 0, 0);
  vantrel_sched_item it = make_item(3600);
  it.day = int64_t{1} << 30;  // the 31st only: none in February and the first days of March
  EXPECT_EQ(-1, crontab_time_search(&it, feb1, H, G));
  EXPECT_EQ(-1, crontab_time_search_walk(&it, feb1, H, G));
  EXPECT_EQ(local_time(2027, 1, 31, 1, 0, 0), crontab_time_search(&it, local_time(2027, 1, 20, 0, 0, 0), H, G));

  it = make_item(12 * 3600 + 30 * 60 + 15);
  it.weekday = 0x41;  // Sunday and Saturday
  int64_t now = local_time(2026, 3, 2, 8, 0, 0);  // a Monday
  for (int i = 0; i < 20; ++i) {
    int64_t r = crontab_time_search(&it, now, H, G);
    struct tm tm = local_tm(r);
    EXPECT_TRUE(tm.tm_wday == 0 || tm.tm_wday == 6) << r;
    EXPECT_EQ(12, tm.tm_hour);
    EXPECT_EQ(30, tm.tm_min);
    EXPECT_EQ(15, tm.tm_sec);
    EXPECT_GT(r, now);
    now = r;
  }

  it = make_item(3600);
  it.month = 1 << 4;  // May
  EXPECT_EQ(local_time(2026, 5, 1, 1, 0, 0), crontab_time_search(&it, local_time(2026, 4, 20, 0, 0, 0), H, G));
  EXPECT_EQ(-1, crontab_time_search(&it, local_time(2026, 3, 20, 0, 0, 0), H, G));

  // The year set is carried but not tested: a set without this year still starts.
  it = make_item(3600);
  it.year = 1;
  EXPECT_EQ(local_time(2026, 5, 2, 1, 0, 0), crontab_time_search(&it, local_time(2026, 5, 1, 2, 0, 0), H, G));
}

TEST_P(Zones, StartTimesOutsideOneDayAreReducedByFloorModulo) {
  int64_t now = local_time(2026, 6, 10, 0, 0, 0);
  vantrel_sched_item a = make_item(-60), b = make_item(86400 + 61);
  EXPECT_EQ(local_time(2026, 6, 10, 23, 59, 0), crontab_time_search(&a, now, H, G));
  EXPECT_EQ(int64_t{1} << 59, a.min);
  EXPECT_EQ(int64_t{1} << 23, a.hour);
  EXPECT_EQ(local_time(2026, 6, 10, 0, 1, 1), crontab_time_search(&b, now, H, G));
}

TEST_P(Zones, DayByDayEqualsTheWalk) {
  std::mt19937_64 rng(20261217);
  const int64_t base = local_time(2026, 1, 1, 0, 0, 0);
  // The DST changes of the years searched, where both zones are tested hardest.
  const int64_t changes[] = {local_time(2026, 3, 29, 1, 0, 0), local_time(2026, 10, 25, 1, 0, 0),
                             local_time(2027, 3, 28, 1, 0, 0), local_time(2027, 10, 31, 1, 0, 0)};
  auto pick = [&](int n) { return static_cast<int64_t>(rng() % static_cast<uint64_t>(n)); };
  int found = 0;
  for (int i = 0; i < 5000; ++i) {
    int64_t now;
    int start_time;
    if (i % 2) {  // around a change, at the hours that are skipped or repeated
      now = changes[pick(4)] - pick(3 * 86400) + 86400;
      start_time = static_cast<int>(3600 + pick(3 * 3600));
    } else {
      now = base + pick(2 * 365 * 86400);
      start_time = static_cast<int>(pick(3 * 86400)) - 86400;
    }
    vantrel_sched_item it = make_item(start_time);
    switch (pick(6)) {
      case 0: it.day = int64_t{1} << pick(31); break;
      case 1: it.weekday = int64_t{1} << pick(7); break;
      case 2: it.month = static_cast<int64_t>(rng() & 0xfff); break;
      case 3: it.day = static_cast<int64_t>(rng() & 0x7fffffff); it.weekday = static_cast<int64_t>(rng() & 0x7f); break;
      default: break;
    }
    vantrel_sched_item w = it;
    int64_t want = crontab_time_search_walk(&w, now, H, G);
    int64_t got = crontab_time_search(&it, now, H, G);
    ASSERT_EQ(want, got) << "now=" << now << " start_time=" << start_time << " day=" << it.day
                         << " weekday=" << it.weekday << " month=" << it.month;
    if (got != -1) {
      ++found;
      EXPECT_GE(got - now, 8);
    }
  }
  EXPECT_GT(found, 4000);
}

// Lord Howe Island moves its clocks by half an hour.
INSTANTIATE_TEST_SUITE_P(Sched, Zones, ::testing::Values("UTC", "Europe/Berlin", "Australia/Lord_Howe"),
                         [](const auto& info) {
                           std::string z = info.param;
                           return z == "UTC" ? z : z.substr(z.find('/') + 1);
                         });

TEST(SchedSearch, BerlinSkippedAndRepeatedHours) {
  ZoneGuard zone("Europe/Berlin");
  // 02:30 does not exist on 2026-03-29: the walk never meets it, the next
  // start is the day after.
  vantrel_sched_item it = make_item(2 * 3600 + 30 * 60);
  int64_t now = local_time(2026, 3, 28, 12, 0, 0);
  EXPECT_EQ(local_time(2026, 3, 30, 2, 30, 0), crontab_time_search(&it, now, H, G));
  // 02:30 happens twice on 2026-10-25: the first one counts, and from
  // inside the first the second one is found.
  now = local_time(2026, 10, 24, 12, 0, 0);
  int64_t first = crontab_time_search(&it, now, H, G);
  struct tm tm = local_tm(first);
  EXPECT_EQ(2, tm.tm_hour);
  EXPECT_EQ(30, tm.tm_min);
  EXPECT_EQ(1, tm.tm_isdst);
  int64_t second = crontab_time_search(&it, first, H, G);
  EXPECT_EQ(first + 3600, second);
  vantrel_sched_item w = make_item(2 * 3600 + 30 * 60);
  EXPECT_EQ(second, crontab_time_search_walk(&w, first, H, G));
}

}  // namespace
