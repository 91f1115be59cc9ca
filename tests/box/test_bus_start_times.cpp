// Start times of a playlist under a fixed box clock, and loading a file
// into a bus.
#include <ctime>

#include "bus_ply_ops.h"
#include "bus_reads.h"

#include "box_time.h"
#include "bus_test_support.h"
#include "tc_timecode.h"

namespace {

int64_t local_ms(int year, int mon, int day, int h, int m, int s) {
  struct tm tm {};
  tm.tm_year = year - 1900;
  tm.tm_mon = mon - 1;
  tm.tm_mday = day;
  tm.tm_hour = h;
  tm.tm_min = m;
  tm.tm_sec = s;
  tm.tm_isdst = -1;
  return static_cast<int64_t>(mktime(&tm)) * 1000;
}

int64_t g_now = 0;

class StartTimes : public ::testing::Test {
 protected:
  void SetUp() override {
    g_now = local_ms(2026, 3, 10, 12, 0, 0);
    box_time_set_clock([] { return g_now; });
    ply_new(&p_);
  }
  void TearDown() override {
    ply_destroy(&p_);
    box_time_set_clock(nullptr);
  }
  void add(const std::string& line) { ASSERT_GE(ply_insert_line(p_, line, -1), 0); }
  vantrelbox_event* at(int i) { return p_->items[static_cast<size_t>(i)]; }
  ply* p_ = nullptr;
};

TEST_F(StartTimes, FixedEventsAfterTheEndOfTheDayBefore) {
  struct Case {
    const char *first, *first_dur, *fixed;
    int64_t want;
    const char* date_text;
  } cases[] = {
      // Seven minutes after 23:58 is the next day.
      {"23:56:00:00", "00:02:00:00", "00:05:00:00", local_ms(2026, 3, 11, 0, 5, 0), "23:58:00:00"},
      // Five minutes before E stays on E's day and starts before E.
      {"10:00:00:00", "00:05:00:00", "10:00:00:00", local_ms(2026, 3, 10, 10, 0, 0), "10:05:00:00"},
      // Exactly on E.
      {"10:00:00:00", "00:05:00:00", "10:05:00:00", local_ms(2026, 3, 10, 10, 5, 0), "10:05:00:00"},
      // Frames count as parts of a second.
      {"10:00:00:00", "00:05:00:00", "11:00:00:12", local_ms(2026, 3, 10, 11, 0, 0) + 480, "10:05:00:00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.first) + " then F " + c.fixed);
    ply_clear(p_);
    add(ev_line(c.first, ' ', "", "", c.first_dur, 'A', "a"));
    add(ev_line(c.fixed, 'F', "", "", "00:01:00:00", 'A', "b"));
    add(ev_line("", ' ', "", "", "00:00:10:00", 'A', "c"));
    int amend = p_->amend;
    EXPECT_EQ(3, bus_ply_start_time_recalc(p_));
    EXPECT_EQ(amend + 1, p_->amend);
    EXPECT_EQ(tc_text_on_day(c.first, g_now), at(0)->start);
    EXPECT_EQ(c.want, at(1)->start);
    EXPECT_EQ(c.date_text, at(1)->date_text);
    EXPECT_EQ(c.fixed, at(1)->start_time);
    // The follow event after it starts when it ends, its text rewritten.
    EXPECT_EQ(c.want + 60000, at(2)->start);
    EXPECT_EQ(tv_to_tc_text(c.want + 60000), at(2)->start_time);
    // Nothing moves on a second pass, and the counter stays.
    amend = p_->amend;
    EXPECT_EQ(0, bus_ply_start_time_recalc(p_));
    EXPECT_EQ(amend, p_->amend);
  }
}

TEST_F(StartTimes, SysIdsTotalsAndAPlayingFirstEvent) {
  add(ev_line("10:00:00:00", ' ', "", "", "00:00:10:00", 'A', "a"));
  add(ev_line("", ' ', "00:00:01:00", "00:00:02:24", "", 'A', "b"));  // 50 frames
  add(ev_line("", ' ', "", "", "", 'A', "c"));                         // no length
  bus_ply_start_time_recalc(p_);
  EXPECT_GT(at(0)->sys_id, 0);
  EXPECT_LT(at(0)->sys_id, at(1)->sys_id);
  EXPECT_LT(at(1)->sys_id, at(2)->sys_id);
  EXPECT_EQ(12000, p_->total_ms);
  EXPECT_EQ(at(0)->start + 10000, at(1)->start);
  EXPECT_EQ("10:00:10:00", at(1)->start_time);
  EXPECT_EQ(at(1)->start + 2000, at(2)->start);
  int64_t id = at(0)->sys_id;
  // On air, the first event keeps the start it was given.
  at(0)->start = g_now;
  event_flags_set(at(0), EVENT_PLAYING);
  bus_ply_start_time_recalc(p_);
  EXPECT_EQ(g_now, at(0)->start);
  EXPECT_EQ(g_now + 10000, at(1)->start);
  EXPECT_EQ(id, at(0)->sys_id);
  bus_ply_set_start_text(p_, 0);
  EXPECT_EQ("12:00:00:00", at(0)->start_time);
}

// Lengths read at one renewal are kept, so every way of writing a duration
// or marks afterwards must show at the next one.
TEST_F(StartTimes, ADurationWrittenAfterARenewalMovesTheLaterStarts) {
  struct Case {
    const char* what;
    void (*write)(vantrelbox_event*);
    int64_t want_ms;
  } cases[] = {
      {"another duration text", [](vantrelbox_event* e) { e->duration = "00:00:03:00"; }, 3000},
      {"a duration in another frame", [](vantrelbox_event* e) { e->duration = "00:00:02:01"; }, 2040},
      {"duration cleared: the marks count",
       [](vantrelbox_event* e) {
         e->duration.clear();
         e->mark_in = "00:00:01:00";
         e->mark_out = "00:00:04:24";
       },
       4000},
      {"duration cleared, no marks", [](vantrelbox_event* e) { e->duration.clear(); }, 0},
      {"a copy's duration rewritten",
       [](vantrelbox_event* e) {
         vantrelbox_event* c = vantrelbox_event_clone(e);
         c->duration = "00:00:05:00";
         *e = *c;
         e->refs = 1;
         vantrelbox_event_unref(&c);
       },
       5000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ply_clear(p_);
    add(ev_line("10:00:00:00", ' ', "", "", "00:00:02:00", 'A', "a"));
    add(ev_line("", ' ', "", "", "00:00:10:00", 'A', "b"));
    bus_ply_start_time_recalc(p_);
    ASSERT_EQ(at(0)->start + 2000, at(1)->start);
    c.write(at(0));
    EXPECT_EQ(1, bus_ply_start_time_recalc(p_));
    EXPECT_EQ(at(0)->start + c.want_ms, at(1)->start);
    EXPECT_EQ(tv_to_tc_text(at(1)->start), at(1)->start_time);
    EXPECT_EQ(c.want_ms + 10000, p_->total_ms);
  }
  // The same text under another timecode mode is another length.
  ply_clear(p_);
  add(ev_line("10:00:00:00", ' ', "", "", "00:00:02:25", 'A', "a"));
  add(ev_line("", ' ', "", "", "00:00:10:00", 'A', "b"));
  bus_ply_start_time_recalc(p_);
  EXPECT_EQ(at(0)->start + 3000, at(1)->start);
  tc_setmode(TC_MODE_50);
  bus_ply_start_time_recalc(p_);
  tc_setmode(TC_MODE_PAL);
  EXPECT_EQ(at(0)->start + 2500, at(1)->start);
}

TEST_F(StartTimes, NextFixedPrefersTheEarliestAndTheLaterOfEqualStarts) {
  add(ev_line("10:00:00:00", ' ', "", "", "01:00:00:00", 'A', "a"));
  add(ev_line("10:30:00:00", 'F', "", "", "00:01:00:00", 'A', "b"));
  add(ev_line("10:20:00:00", 'F', "", "", "00:01:00:00", 'A', "c"));
  add(ev_line("10:20:00:00", 'F', "", "", "00:01:00:00", 'A', "d"));
  bus_ply_start_time_recalc(p_);
  EXPECT_EQ(3, bus_ply_next_fixed(p_->count(), p_->items.data(), 0));
  EXPECT_EQ(-2, bus_ply_next_fixed(1, p_->items.data(), 0));
}

// Edits note the starts after them stale and the readers renew them, up to
// the first event that keeps its start; the bus's indexes follow the edits.
// After every step of a long run of edits of every kind (fixed events
// among them, one at 00:05 after the day's end, and several edits between
// two reads), what the bus hands out is what a whole recalculation of the
// same events gives, and every sys_id, the next fixed event and the end of
// the last event are found where they stand.
TEST_F(StartTimes, EditsReadAfterwardsGiveWhatAWholeRecalculationGives) {
  TestBus b;
  unsigned seed = 12345;
  auto rnd = [&](int n) {
    seed = seed * 1103515245u + 12345u;
    return static_cast<int>((seed >> 16) % static_cast<unsigned>(n));
  };
  const char* durations[] = {"00:00:10:00", "00:00:02:12", "00:00:00:00", "00:05:00:00", "", "01:30:00:00"};
  const char* fixed[] = {"10:00:00:00", "11:20:00:00", "00:05:00:00", "23:50:00:00", "10:00:00:00"};
  int made = 0;
  auto line = [&](bool first) {
    bool is_fixed = !first && rnd(5) == 0;
    std::string start = first ? "09:59:00:00" : is_fixed ? fixed[rnd(5)] : "";
    const char* dur = durations[rnd(6)];
    // An empty duration takes the length of the marks.
    std::string media = "m" + std::to_string(made % 7), title = "e" + std::to_string(made);
    ++made;
    return ev_line(start, is_fixed ? 'F' : ' ', *dur ? "" : "00:00:01:00", *dur ? "" : "00:00:04:00", dur,
                   "ABC"[rnd(3)], media, title);
  };
  for (int i = 0; i < 30; ++i) b.add(line(i == 0));
  auto id_at = [&](int i) {
    BusGuard g(b->mutex);
    return b->ply_->items[static_cast<size_t>(i)]->sys_id;
  };
  for (int step = 0; step < 300; ++step) {
    int n = b.count();
    int i = rnd(n);
    // Short playlists grow, long ones shrink.
    switch (n < 8 ? rnd(2) : n > 60 ? 2 + rnd(6) : rnd(9)) {
      case 0: bus_ply_insert_event_by_idx(b.get(), line(false), i, nullptr); break;
      case 1: bus_ply_insert_event2(b.get(), line(i == 0), id_at(i), nullptr); break;
      case 2: bus_ply_update_event(b.get(), line(i == 0), i, nullptr); break;
      case 3: bus_ply_update_event2(b.get(), line(i == 0), id_at(i), nullptr); break;
      case 4: bus_ply_delete_event(b.get(), i, nullptr); break;
      case 5: {
        int64_t idx[] = {i, rnd(n), rnd(n)};
        bus_ply_delete_indexes(b.get(), 3, idx, nullptr);
        break;
      }
      case 6: bus_ply_delete_range(b.get(), 0, rnd(3), nullptr); break;
      case 7: {
        int64_t ids[] = {id_at(i)};
        bus_ply_blind_region_restore(b.get(), 1, ids, nullptr);
        break;
      }
      default: bus_ply_insert_event_by_idx(b.get(), line(false), -1, nullptr); break;
    }
    SCOPED_TRACE("step " + std::to_string(step));
    ply* whole = nullptr;
    {
      BusGuard g(b->mutex);
      ASSERT_EQ(0, ply_clone(b->ply_, &whole));
    }
    bus_ply_start_time_recalc(whole);
    {
      // The end the state reports, mostly known without renewing.
      const vantrelbox_event* last = whole->items.back();
      BusGuard g(b->mutex);
      ASSERT_EQ(last->start + tc_frames_to_ms(vantrelbox_event_duration(last, 0)), bus_ply_end_ms(b->ply_));
    }
    if (rnd(2) == 0) {
      // A read of a few events renews the starts up to them only; more
      // edits or the whole read come after it.
      int64_t k = rnd(whole->count());
      std::vector<bus_event_read> read;
      ASSERT_EQ(0, bus_ply_get_events(b.get(), {k / 2, k}, 1 << 20, 0, false, &read, nullptr));
      ASSERT_EQ(2u, read.size());
      EXPECT_EQ(whole->items[static_cast<size_t>(k / 2)]->start, read[0].er[2]);
      EXPECT_EQ(whole->items[static_cast<size_t>(k)]->start, read[1].er[2]);
    }
    if (rnd(3) == 0) {  // more edits before the next whole read
      ply_destroy(&whole);
      continue;
    }
    ply* got = nullptr;
    ASSERT_EQ(0, bus_ply_copy(b.get(), &got, nullptr));
    ASSERT_EQ(whole->count(), got->count());
    for (int k = 0; k < got->count(); ++k) {
      const vantrelbox_event* x = got->items[static_cast<size_t>(k)];
      const vantrelbox_event* y = whole->items[static_cast<size_t>(k)];
      ASSERT_EQ(y->start, x->start) << k;
      ASSERT_EQ(y->start_time, x->start_time) << k;
      ASSERT_EQ(y->date_text, x->date_text) << k;
      ASSERT_NE(0, x->sys_id) << k;
      ASSERT_EQ(k, bus_ply_find(b.get(), x->sys_id)) << k;
    }
    EXPECT_EQ(whole->total_ms, b->ply_->total_ms);
    for (int first : {0, 1})
      EXPECT_EQ(bus_ply_next_fixed(whole->count(), whole->items.data(), first),
                bus_ply_next_fixed_cached(b.get(), first));
    std::vector<int> types(BUS_EVENT_TYPES, 0);
    for (const vantrelbox_event* e : whole->items) ++types[static_cast<size_t>(e->event_type - 'A')];
    {
      BusGuard g(b->mutex);
      const int* kept = bus_ply_type_counts(b.get());
      EXPECT_EQ(types, std::vector<int>(kept, kept + BUS_EVENT_TYPES));
    }
    ply_destroy(&whole);
    ply_destroy(&got);
  }
}

// A playlist loaded into a bus emptied by Close: an edit after it moves
// the end of the loaded events, not the one the empty playlist had.
TEST_F(StartTimes, EndOfALoadedPlaylistAfterAClose) {
  TempDir dir;
  write_ply(dir / "a.ply", {ev_line("10:00:00:00", ' ', "", "", "00:00:10:00", 'A', "a", "the first event"),
                            ev_line("", ' ', "", "", "00:00:10:00", 'A', "b", "the second event"),
                            ev_line("", ' ', "", "", "00:00:10:00", 'A', "c", "the third event")});
  TestBus b;
  b.add(ev_line("11:00:00:00", ' ', "", "", "00:00:05:00", 'A', "x"));
  ASSERT_EQ(0, bus_ply_close(b.get(), nullptr));
  ASSERT_EQ(3, bus_ply_load(b.get(), dir / "a.ply", nullptr));
  ASSERT_EQ(0, bus_ply_insert_event_by_idx(b.get(), ev_line("", ' ', "", "", "00:00:02:00", 'A', "n"), 2, nullptr));
  BusGuard g(b->mutex);
  EXPECT_EQ(tc_text_on_day("10:00:32:00", g_now), bus_ply_end_ms(b->ply_));
}

TEST(BusLoad, IntoAnEmptyBusOnly) {
  TempDir dir;
  write_ply(dir / "a.ply", {ev_line("10:00:00:00", ' ', "", "", "00:00:10:00", 'A', "clip1"),
                            ev_line("", ' ', "", "", "00:00:10:00", 'A', "clip2")});
  TestBus b;
  vantrelbox_state st;
  EXPECT_EQ(-2, bus_ply_load(b.get(), dir / "missing.ply", &st));
  EXPECT_EQ(0, st.count);
  EXPECT_EQ(2, bus_ply_load(b.get(), dir / "a.ply", &st));
  EXPECT_EQ(2, st.count);
  EXPECT_EQ(2, st.lib_queued_count);
  EXPECT_GT(st.amend, 0);
  ply* before = b->ply_;
  EXPECT_EQ(-17, bus_ply_load(b.get(), dir / "a.ply", &st));
  EXPECT_EQ(2, st.count);
  EXPECT_EQ(before, b->ply_);  // one playlist for the bus's life
  BusGuard g(b->mutex);
  EXPECT_EQ(b->ply_->items[0]->start + 10000, b->ply_->items[1]->start);
}

// A long playlist's media are grouped beside its timing: every event is
// still timed and registered once, each media's entry counting its events.
TEST(BusLoad, ALongPlaylistIsTimedAndRegisteredOnce) {
  TempDir dir;
  std::vector<std::string> lines;
  for (int i = 0; i < 3000; ++i)
    lines.push_back(ev_line(i == 0 ? "10:00:00:00" : "", ' ', "", "", "00:00:01:00", 'A', "m" + std::to_string(i % 7),
                            "event " + std::to_string(i)));
  write_ply(dir / "long.ply", lines);
  TestBus b;
  vantrelbox_state st;
  ASSERT_EQ(3000, bus_ply_load(b.get(), dir / "long.ply", &st));
  EXPECT_EQ(3000, st.count);
  EXPECT_EQ(7, st.lib_queued_count);
  BusGuard g(b->mutex);
  for (int m = 0; m < 7; ++m) {
    bus_ref* e = nullptr;
    ASSERT_EQ(BUS_REFS_QUEUED, b->refs.find_any("m" + std::to_string(m), &e));
    EXPECT_EQ(3000 / 7 + (m < 3000 % 7 ? 1 : 0), e->ref) << m;
  }
  for (int i = 1; i < 3000; ++i) {
    const vantrelbox_event* e = b->ply_->items[static_cast<size_t>(i)];
    ASSERT_EQ(b->ply_->items[static_cast<size_t>(i - 1)]->start + 1000, e->start) << i;
    ASSERT_EQ(tv_to_tc_text(e->start), e->start_time) << i;
  }
}

}  // namespace
