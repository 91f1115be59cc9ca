// Views of a bus (absent media, events by flag, library references), the
// event search and the trim or pad of the first event. Presence, lengths
// and range messages come from the real library on loopback.
#include <cstring>

#include "bus_test_support.h"
#include "bus_views.h"

namespace {

std::string line_of(const std::string& media_id, const std::string& title, const std::string& assets,
                    const std::vector<std::pair<std::string, std::string>>& pairs) {
  vantrelbox_event* ev = vantrelbox_event_parse_line(ev_line("10:00:00:00", ' ', "", "", "00:00:01:00", 'A',
                                                             media_id, title));
  ev->assets = assets;
  for (const auto& [k, v] : pairs) vantrelbox_event_add_pair(&ev, k.c_str(), v.c_str());
  std::string line = vantrelbox_event_line(ev);
  vantrelbox_event_unref(&ev);
  return line;
}

int64_t sys_id_of(TestBus& b, int i) {
  BusGuard g(b->mutex);
  return b->ply_->items[static_cast<size_t>(i)]->sys_id;
}

std::vector<int64_t> starts(TestBus& b) {
  BusGuard g(b->mutex);
  std::vector<int64_t> out;
  for (const vantrelbox_event* ev : b->ply_->items) out.push_back(ev->start);
  return out;
}

TEST(BusSearch, FlagsSelectTheTextsSearched) {
  TestBus b;
  b.add(line_of("news/Opener.mxf", "Morning Show", "logo=left", {{"Presenter", "Anna Berg"}}));
  b.add(line_of("ads/spot1.mxf", "Spot", "", {{"client", "ACME Foods"}}));
  b.add(line_of("promo.mxf", "Tonight: the FILM", "crawl", {}));
  b.add(line_of("film.mxf", "Feature", "LOGO=right", {{"rating", "12"}}));
  const std::string id2 = std::to_string(sys_id_of(b, 2));
  struct Case {
    std::string pattern;
    int start, flags, want;
  } cases[] = {
      {"morning", -1, BUS_SEARCH_TITLE, 0},
      {"FILM", -1, BUS_SEARCH_TITLE, 2},
      {"film", -1, BUS_SEARCH_MEDIA_ID, 3},
      {"film", -1, BUS_SEARCH_TITLE | BUS_SEARCH_MEDIA_ID, 2},
      {"Spot1", -1, BUS_SEARCH_MEDIA_ID, 1},
      {"spot1", -1, BUS_SEARCH_TITLE, -2},
      {"logo", -1, BUS_SEARCH_ASSETS, 0},
      {"logo", 0, BUS_SEARCH_ASSETS, 3},
      {"presenter", -1, BUS_SEARCH_META_KEY, 0},
      {"presenter", -1, BUS_SEARCH_META_VALUE, -2},
      {"acme", -1, BUS_SEARCH_META_VALUE, 1},
      {"CLIENT", -1, BUS_SEARCH_META_KEY, 1},
      {"ACME", -1, BUS_SEARCH_META_KEY, -2},
      {id2, -1, BUS_SEARCH_SYS_ID, 2},
      {id2, 2, BUS_SEARCH_SYS_ID, -2},  // only events after the start
      {"Feature", 1, BUS_SEARCH_TITLE, 3},
      {"Feature", -1, 0, -2},               // no test selected
      {"Feature", -1, 32, -2},              // no known test selected
      {"Feature", 3, BUS_SEARCH_TITLE, -2},  // nothing after the last event
      {"Feature", 4, BUS_SEARCH_TITLE, -2},
      {"Feature", -2, BUS_SEARCH_TITLE, -2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern + " start " + std::to_string(c.start) + " flags " + std::to_string(c.flags));
    vantrelbox_state st;
    EXPECT_EQ(c.want, bus_ply_search(b.get(), c.pattern, c.start, c.flags, &st));
    EXPECT_EQ(4, st.count);
  }
  TestBus empty;
  EXPECT_EQ(-2, bus_ply_search(empty.get(), "", -1, BUS_SEARCH_TITLE, nullptr));
}

TEST(BusTrimPad, FirstEventGrowsOrShrinksAndTheRestMoves) {
  TestBus empty;
  vantrelbox_state st;
  EXPECT_EQ(-2, bus_ply_trimpad(empty.get(), 25, &st));
  EXPECT_EQ(0, st.count);

  TestBus b;
  b.add(ev_line("10:00:00:00", ' ', "", "", "00:00:02:00", 'A', "a"));  // 50 frames
  b.add(ev_line("10:00:00:00", ' ', "", "", "00:00:01:00", 'A', "b"));
  b.add(ev_line("10:00:00:00", ' ', "", "", "00:00:01:00", 'A', "c"));
  const std::vector<int64_t> before = starts(b);
  int amend = b.state().amend;

  EXPECT_EQ(0, bus_ply_trimpad(b.get(), 25, &st));
  EXPECT_EQ("00:00:03:00", b.field(0, &vantrelbox_event::duration));
  std::vector<int64_t> after = starts(b);
  EXPECT_EQ(before[0], after[0]);
  EXPECT_EQ(before[1] + 1000, after[1]);
  EXPECT_EQ(before[2] + 1000, after[2]);
  EXPECT_GT(st.amend, amend);

  // A cut through the whole event changes nothing, and is no error.
  for (int v : {-100, -75}) {
    amend = b.state().amend;
    EXPECT_EQ(0, bus_ply_trimpad(b.get(), v, nullptr)) << v;
    EXPECT_EQ("00:00:03:00", b.field(0, &vantrelbox_event::duration));
    EXPECT_EQ(after, starts(b));
    EXPECT_EQ(amend, b.state().amend);
  }
  EXPECT_EQ(0, bus_ply_trimpad(b.get(), -74, nullptr));
  EXPECT_EQ("00:00:00:01", b.field(0, &vantrelbox_event::duration));
  EXPECT_EQ(before[0] + 40, starts(b)[1]);

  // An event timed by its marks only gets a duration of its own.
  TestBus m;
  m.add(ev_line("10:00:00:00", ' ', "00:00:01:00", "00:00:01:24", "", 'A', "a"));
  m.add(ev_line("10:00:00:00", ' ', "", "", "00:00:01:00", 'A', "b"));
  int64_t next = starts(m)[1];
  EXPECT_EQ(0, bus_ply_trimpad(m.get(), -5, nullptr));
  EXPECT_EQ("00:00:00:20", m.field(0, &vantrelbox_event::duration));
  EXPECT_EQ(next - 200, starts(m)[1]);
}

TEST(BusLibList, NamesThatCannotTravelAreLeftOutButCounted) {
  TestBus b;  // not started: every reference stays queued
  b.add(ev_line("10:00:00:00", ' ', "", "", "", 'A', "clip1"));
  b.add(ev_line("10:00:00:00", ' ', "", "", "", 'A', "bad\xff\xfe"));
  b.add(ev_line("10:00:00:00", ' ', "", "", "", 'A', "clip1"));
  b.add(ev_line("10:00:00:00", ' ', "", "", "", 'A', "clip2"));
  std::vector<bus_liblist_item> items;
  LogMark mark;
  vantrelbox_state st;
  EXPECT_EQ(3, bus_lib_list(b.get(), 0, &items, &st));
  EXPECT_EQ(3, st.lib_queued_count);
  ASSERT_EQ(2u, items.size());
  EXPECT_EQ("", items[0].origin);
  EXPECT_EQ("clip1", items[0].object);
  EXPECT_EQ(2, items[0].ref);
  EXPECT_EQ("clip2", items[1].object);
  EXPECT_EQ(1, items[1].ref);
  EXPECT_TRUE(mark.wait("left out of list 0")) << mark.since();
  {
    // As the journal leaves an item that came back: queued with its origin.
    BusGuard g(b->mutex);
    librefs_entry* e = nullptr;
    ASSERT_GE(b->refs.find_object(BUS_REFS_QUEUED, "clip2", &e), 0);
    const std::string origin = "/clip2.mxf";
    b->refs.set_origin(e, &origin);
    ASSERT_GE(b->refs.find_object(BUS_REFS_QUEUED, "clip1", &e), 0);
    const std::string bad = "/clip1\xc3.mxf";
    b->refs.set_origin(e, &bad);
  }
  EXPECT_EQ(3, bus_lib_list(b.get(), 0, &items, nullptr));
  ASSERT_EQ(1u, items.size());
  EXPECT_EQ("/clip2.mxf", items[0].origin);
  EXPECT_EQ("clip2", items[0].object);
  for (int list : {1, 2, 7, -1}) {
    EXPECT_EQ(0, bus_lib_list(b.get(), list, &items, nullptr)) << list;
    EXPECT_TRUE(items.empty());
  }
}

class BusViews : public LibIoSuite<BusViews> {
 public:  // hooks the shared suite calls
  static std::vector<std::string> clips() { return {"clip1.mxf", "clip2.mxf"}; }
 protected:

  // Waits until every event is present or absent.
  static bool settled(TestBus& b) {
    return test_wait_for(
        [&] {
          for (int i = 0; i < b.count(); ++i)
            if (!(b.flags(i) & (EVENT_PRESENT | EVENT_ABSENT))) return false;
          return b.state().lib_queued_count == 0;
        },
        30000);
  }

};


TEST_F(BusViews, AbsentMediaAreListedOnceWithTheirFirstEvent) {
  TestBus b(svc_->lib_url());
  b.start();
  b.add(ev_line("10:00:00:00", ' ', "", "", "00:00:01:00", 'A', "clip1"));
  b.add(ev_line("10:00:00:00", ' ', "", "", "00:00:01:00", 'A', "gone"));
  b.add(ev_line("10:00:00:00", ' ', "", "", "00:00:01:00", 'A', "clip2"));
  b.add(ev_line("10:00:00:00", ' ', "", "", "00:00:01:00", 'A', "gone"));
  b.add(ev_line("10:00:00:00", ' ', "", "", "00:00:01:00", 'A', "other"));
  b.add(ev_line("10:00:00:00", ' ', "", "", "00:00:01:00", 'A', "gone"));
  ASSERT_TRUE(settled(b));
  std::vector<int64_t> s = starts(b);
  std::vector<std::string> times;
  for (int i = 0; i < b.count(); ++i) times.push_back(b.field(i, &vantrelbox_event::start_time));

  std::vector<bus_absent_item> items;
  vantrelbox_state st;
  ASSERT_EQ(2, bus_absent_list(b.get(), &items, &st));
  EXPECT_EQ(6, st.count);
  EXPECT_EQ("gone", items[0].media_id);
  EXPECT_EQ(s[1], items[0].start);
  EXPECT_EQ(times[1], items[0].start_time);
  EXPECT_EQ("other", items[1].media_id);
  EXPECT_EQ(s[4], items[1].start);

  // The feeder's question: absent events once per media id.
  std::vector<bus_errorflag_item> flagged;
  ASSERT_EQ(2, bus_errorflag_list(b.get(), 128, &flagged, &st));
  EXPECT_EQ("gone", flagged[0].media_id);
  EXPECT_EQ(sys_id_of(b, 1), flagged[0].sys_id);
  EXPECT_EQ(s[1], flagged[0].start);
  EXPECT_EQ(times[1], flagged[0].start_time);
  EXPECT_EQ(EVENT_ABSENT, flagged[0].flags & (EVENT_ABSENT | EVENT_PRESENT));
  EXPECT_EQ("", flagged[0].comment);
  EXPECT_EQ("other", flagged[1].media_id);
  // Present events are not folded together.
  ASSERT_EQ(2, bus_errorflag_list(b.get(), EVENT_PRESENT, &flagged, nullptr));
  EXPECT_EQ("clip1", flagged[0].media_id);
  EXPECT_EQ("clip2", flagged[1].media_id);
  EXPECT_EQ(0, bus_errorflag_list(b.get(), EVENT_PLAY_FAILED, &flagged, nullptr));
  EXPECT_TRUE(flagged.empty());

  // The library lists: origins as the library names its items.
  std::vector<bus_liblist_item> refs;
  ASSERT_EQ(2, bus_lib_list(b.get(), 2, &refs, &st));
  EXPECT_EQ(2, st.lib_present_count);
  EXPECT_EQ("/clip1.mxf", refs[0].origin);
  EXPECT_EQ("clip1", refs[0].object);
  EXPECT_EQ(1, refs[0].ref);
  EXPECT_EQ("/clip2.mxf", refs[1].origin);
  ASSERT_EQ(2, bus_lib_list(b.get(), 1, &refs, nullptr));
  EXPECT_EQ("", refs[0].origin);
  EXPECT_EQ("gone", refs[0].object);
  EXPECT_EQ(3, refs[0].ref);
  EXPECT_EQ("other", refs[1].object);
  EXPECT_EQ(0, bus_lib_list(b.get(), 0, &refs, nullptr));
}

TEST_F(BusViews, RangeAndSubclipEventsCarryTheCheckAgainstTheLibraryLength) {
  TestBus b(svc_->lib_url());
  b.start();
  // OUT past the 2 s item.
  b.add(ev_line("10:00:00:00", ' ', "", "00:00:03:00", "", 'A', "clip1"));
  // Only part of the item.
  b.add(ev_line("10:00:00:00", ' ', "00:00:00:10", "00:00:01:00", "", 'A', "clip2"));
  // Texts long enough to make a message longer than a comment may be.
  const std::string pad(20, 'x');
  b.add(ev_line("10:00:00:00", ' ', "00:00:00:00" + pad, "00:00:01:00" + pad, "00:00:00:10" + pad, 'A', "clip1"));
  b.add(ev_line("10:00:00:00", ' ', "", "00:00:05:00", "", 'A', "gone"));
  ASSERT_TRUE(settled(b));
  ASSERT_TRUE(b.flags(0) & EVENT_RANGE_ERROR);
  ASSERT_TRUE(b.flags(1) & EVENT_SUBCLIP);
  ASSERT_TRUE(b.flags(2) & EVENT_RANGE_ERROR);

  std::vector<bus_errorflag_item> items;
  vantrelbox_state st;
  ASSERT_EQ(2, bus_errorflag_list(b.get(), 0x100, &items, &st));
  EXPECT_EQ(1, st.ply_stat_flag_subclip);
  EXPECT_EQ("OUT[00:00:03:00] >= LEN[00:00:02:00]", items[0].comment);
  EXPECT_EQ("clip1", items[0].media_id);
  EXPECT_EQ(sys_id_of(b, 0), items[0].sys_id);
  EXPECT_EQ(sys_id_of(b, 2), items[1].sys_id);
  char full[1024];
  {
    BusGuard g(b->mutex);
    librefs_entry ref;
    ref.duration = "00:00:02:00";
    bus_ply_check_range(b->ply_->items[2], &ref, full, sizeof full);
  }
  ASSERT_GT(strlen(full), BUS_ERRORFLAG_COMMENT_MAX);
  EXPECT_EQ(std::string(full, BUS_ERRORFLAG_COMMENT_MAX), items[1].comment);

  ASSERT_EQ(1, bus_errorflag_list(b.get(), 0x400, &items, nullptr));
  EXPECT_EQ("OUT[00:00:01:00] - IN[00:00:00:10] + 1 = [00:00:00:16] != LEN[00:00:02:00]", items[0].comment);
  EXPECT_EQ("clip2", items[0].media_id);

  // Both masks at once; the absent event has no item to be checked against.
  ASSERT_EQ(4, bus_errorflag_list(b.get(), 0x100 | 0x400 | 0x80, &items, nullptr));
  EXPECT_EQ("gone", items[3].media_id);
  EXPECT_EQ("", items[3].comment);
  EXPECT_EQ("OUT[00:00:03:00] >= LEN[00:00:02:00]", items[0].comment);
}

}  // namespace
