// Library presence against the real library and engine on loopback: the
// queue worker, the journal follower and the events that follow their
// references.
#include <unistd.h>

#include <cstdio>

#include "bus_test_support.h"

namespace {

class BusLibrary : public LibIoSuite<BusLibrary> {
 protected:

  static int entry_ref(TestBus& b, int list, const std::string& object) {
    BusGuard g(b->mutex);
    librefs_entry* e = nullptr;
    return b->refs.find_object(list, object, &e) >= 0 ? e->ref : -1;
  }
  static std::string entry_duration(TestBus& b, int list, const std::string& object) {
    BusGuard g(b->mutex);
    librefs_entry* e = nullptr;
    return b->refs.find_object(list, object, &e) >= 0 ? e->duration : "?";
  }

};


TEST_F(BusLibrary, PresentAbsentAndLiveEventsTakeTheirState) {
  LogMark mark;
  TestBus b(svc_->lib_url(), "", "", 1);
  b.start();
  b.add(ev_line("10:00:00:00", ' ', "", "", "", 'A', "clip1"));
  b.add(ev_line("10:00:00:00", ' ', "", "", "", 'A', "nosuch"));
  b.add(ev_line("10:00:00:00", ' ', "", "", "", 'A', "#LIVE0"));
  const uint64_t mask = EVENT_PRESENT | EVENT_ABSENT;
  ASSERT_TRUE(b.wait_flags(0, EVENT_PRESENT, mask));
  ASSERT_TRUE(b.wait_flags(1, EVENT_ABSENT, mask));
  ASSERT_TRUE(b.wait_flags(2, EVENT_PRESENT, mask));
  // The library's own name of the item, not its full path.
  EXPECT_EQ("/clip1.mxf", b.origin(0));
  EXPECT_EQ("", b.origin(1));
  EXPECT_EQ("#LIVE0", b.origin(2));
  // No mark_in: the event takes the item's length, and the next one moves.
  EXPECT_EQ("00:00:02:00", b.field(0, &vantrelbox_event::duration));
  {
    BusGuard g(b->mutex);
    auto& items = b->ply_->items;
    EXPECT_EQ(items[0]->start + 2000, items[1]->start);
  }
  EXPECT_EQ("00:00:02:00", entry_duration(b, BUS_REFS_PRESENT, "clip1"));
  EXPECT_EQ("00:10:00:00", entry_duration(b, BUS_REFS_PRESENT, "#LIVE0"));
  vantrelbox_state st = b.state();
  EXPECT_EQ(0, st.lib_queued_count);
  EXPECT_EQ(1, st.lib_absent_count);
  EXPECT_EQ(2, st.lib_present_count);
  // The journal's first poll only tells where it stands: nothing is asked twice.
  EXPECT_EQ(0, mark.count("bus_lib_proc_state[1] journal moved"));
  EXPECT_EQ(1, mark.count("CHECKED object={clip1}"));
}

TEST_F(BusLibrary, EventsShareOneReferencePerObject) {
  TestBus b(svc_->lib_url());
  b.start();
  b.add(ev_line("10:00:00:00", ' ', "", "", "", 'A', "clip1"));
  b.add(ev_line("10:00:00:00", ' ', "", "", "", 'A', "clip1"));
  // "clip2#" first, then "clip2.mxf": the second shares the first's entry.
  b.add(ev_line("10:00:00:00", ' ', "", "", "", 'A', "clip2#"));
  b.add(ev_line("10:00:00:00", ' ', "", "", "", 'A', "clip2.mxf"));
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(b.wait_flags(i, EVENT_PRESENT, EVENT_PRESENT | EVENT_ABSENT)) << i;
  EXPECT_EQ(2, entry_ref(b, BUS_REFS_PRESENT, "clip1"));
  EXPECT_EQ(2, entry_ref(b, BUS_REFS_PRESENT, "clip2#"));
  EXPECT_EQ(2, b.state().lib_present_count);
  EXPECT_EQ("/clip2.mxf", b.origin(2));
  EXPECT_EQ("/clip2.mxf", b.origin(3));
  b.remove(0);
  EXPECT_EQ(1, entry_ref(b, BUS_REFS_PRESENT, "clip1"));
  b.remove(0);
  EXPECT_EQ(-1, entry_ref(b, BUS_REFS_PRESENT, "clip1"));
  EXPECT_EQ(1, b.state().lib_present_count);
}

TEST_F(BusLibrary, RemovedFileTurnsAbsentAndComesBackPresent) {
  TestBus b(svc_->lib_url());
  b.start();
  // Marks past the item's end: a range error that the absent state clears.
  b.add(ev_line("10:00:00:00", ' ', "00:00:00:00", "00:00:05:00", "", 'A', "clip3"));
  b.add(ev_line("10:00:00:00", ' ', "", "", "", 'A', "clip1"));
  ASSERT_TRUE(b.wait_flags(0, EVENT_PRESENT | EVENT_RANGE_ERROR, EVENT_PRESENT | EVENT_ABSENT | EVENT_RANGE_ERROR));
  ASSERT_TRUE(b.wait_flags(1, EVENT_PRESENT, EVENT_PRESENT | EVENT_ABSENT));
  const std::string file = svc_->data_dir() + "/clip3.mxf";
  const std::string aside = dir_->path() + "/clip3.aside";
  ASSERT_EQ(0, rename(file.c_str(), aside.c_str()));
  ASSERT_TRUE(b.wait_flags(0, EVENT_ABSENT, EVENT_PRESENT | EVENT_ABSENT | EVENT_RANGE_ERROR | EVENT_SUBCLIP));
  EXPECT_EQ("", b.origin(0));
  EXPECT_EQ(EVENT_PRESENT, b.flags(1) & (EVENT_PRESENT | EVENT_ABSENT));
  LogMark mark;
  ASSERT_EQ(0, rename(aside.c_str(), file.c_str()));
  ASSERT_TRUE(mark.wait("ABSENT->PRESENT object=[clip3], origin=[/clip3.mxf]", 30000)) << mark.since();
  ASSERT_TRUE(b.wait_flags(0, EVENT_PRESENT, EVENT_PRESENT | EVENT_ABSENT));
  EXPECT_EQ("/clip3.mxf", b.origin(0));
  EXPECT_TRUE(mark.wait("CHECKED object={clip3}, origin={/clip3.mxf}")) << mark.since();
}

// The library goes away and comes back: its own process, so the shared
// pair stays up for the other cases.
TEST(BusLibraryRestart, UnknownWhileStoppedThenCheckedAgain) {
  TempDir dir;
  LibIoServices svc(dir.path(), {"clip1.mxf", "clip2.mxf"});
  ASSERT_EQ(0, svc.start()) << svc.error();
  ASSERT_GE(svc.stop_lib(), 0);
  LogMark mark;
  TestBus b(svc.lib_url(), "", "", 3);
  b.start();
  b.add(ev_line("10:00:00:00", ' ', "", "", "", 'A', "clip1"));
  b.add(ev_line("10:00:00:00", ' ', "", "", "", 'A', "clip2"));
  // Asked again every 3 s, and nothing known meanwhile.
  ASSERT_TRUE(mark.wait("bus_lib_proc_queue[3] vantrel_io_basename_item(clip1) failed", 20000, 2)) << mark.since();
  EXPECT_EQ(0u, b.flags(0) & (EVENT_PRESENT | EVENT_ABSENT));
  EXPECT_EQ(0u, b.flags(1) & (EVENT_PRESENT | EVENT_ABSENT));
  ASSERT_EQ(0, unlink((svc.data_dir() + "/clip2.mxf").c_str()));
  ASSERT_EQ(0, svc.start_lib()) << svc.error();
  ASSERT_TRUE(b.wait_flags(0, EVENT_PRESENT, EVENT_PRESENT | EVENT_ABSENT));
  ASSERT_TRUE(b.wait_flags(1, EVENT_ABSENT, EVENT_PRESENT | EVENT_ABSENT));
  // A restarted library starts its journal over and never saw what went
  // while it was down: every reference is asked about again.
  LogMark again;
  ASSERT_GE(svc.stop_lib(), 0);
  ASSERT_TRUE(again.wait("bus_lib_proc_state[3] vantrel_lib_state failed", 20000));
  ASSERT_EQ(0, unlink((svc.data_dir() + "/clip1.mxf").c_str()));
  ASSERT_EQ(0, svc.start_lib()) << svc.error();
  ASSERT_TRUE(again.wait("checking every reference again", 20000)) << again.since();
  ASSERT_TRUE(b.wait_flags(0, EVENT_ABSENT, EVENT_PRESENT | EVENT_ABSENT));
  EXPECT_EQ("", b.origin(0));
}

}  // namespace
