// Library presence against the real library and engine on loopback: the
// queue worker, the journal follower and the events that follow their
// references.
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <thread>

#include "bus_ply_ops.h"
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
    bus_ply_start_time_settle(b->ply_);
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

// GetState's range and subclip counts are kept where the flags change, not
// counted at each call: after every kind of change they must still equal
// what a walk of the playlist finds.
namespace {

int stub_cue(bus*, vantrelbox_event* ev) {
  event_flags_set(ev, EVENT_CUE_SENT | EVENT_CUED);
  return 0;
}
int stub_play(bus*, vantrelbox_event* ev) {
  event_flags_set(ev, EVENT_PLAY_SENT | EVENT_PLAYING);
  return 0;
}
const bus_launcher kStubJobs = {stub_cue, stub_play};

// A file put aside for a while, always put back.
class Aside {
 public:
  Aside(std::string file, std::string aside) : file_(std::move(file)), aside_(std::move(aside)) {}
  ~Aside() { back(); }
  bool away() { return rename(file_.c_str(), aside_.c_str()) == 0 && (away_ = true); }
  bool back() {
    if (!away_) return true;
    away_ = false;
    return rename(aside_.c_str(), file_.c_str()) == 0;
  }

 private:
  std::string file_, aside_;
  bool away_ = false;
};

}  // namespace

TEST_F(BusLibrary, StateFlagCountsFollowEveryChange) {
  TempDir dir;
  TestBus b(svc_->lib_url(), dir.path());
  b->launcher = &kStubJobs;
  b.start();
  const std::string range = ev_line("10:00:00:00", ' ', "", "00:00:03:00", "", 'A', "clip1");       // OUT past 2 s
  const std::string subclip = ev_line("10:00:00:00", ' ', "00:00:00:10", "00:00:01:00", "", 'A', "clip2");
  const std::string plain = ev_line("10:00:00:00", ' ', "", "", "", 'A', "clip1");
  const std::string range3 = ev_line("10:00:00:00", ' ', "00:00:00:00", "00:00:05:00", "", 'A', "clip3");
  const std::string absent = ev_line("", ' ', "", "", "", 'A', "gone", "an event whose media are absent");
  write_ply(dir.path() + "/five.ply", {range, subclip, plain, absent, range3});
  Aside clip3(svc_->data_dir() + "/clip3.mxf", dir.path() + "/clip3.aside");
  auto id = [&](int i) {
    BusGuard g(b->mutex);
    return b->ply_->items[static_cast<size_t>(i)]->sys_id;
  };

  struct Step {
    const char* what;
    std::function<void()> change;
    int range, subclip;
  };
  const Step steps[] = {
      // [R S N A R3]
      {"load", [&] { EXPECT_EQ(5, bus_ply_load(b.get(), dir.path() + "/five.ply", nullptr)); }, 2, 1},
      // [R S N A R3 R S N A R3]
      {"append", [&] { EXPECT_EQ(5, bus_ply_append(b.get(), dir.path() + "/five.ply", nullptr)); }, 4, 2},
      // [R R S N A R3 R S N A R3]
      {"insert", [&] { EXPECT_EQ(0, bus_ply_insert_event_by_idx(b.get(), range, 1, nullptr)); }, 5, 2},
      // [R N S N A R3 R S N A R3]
      {"update", [&] { EXPECT_EQ(0, bus_ply_update_event(b.get(), plain, 1, nullptr)); }, 4, 2},
      // [N S N A R3 R S N A R3]
      {"delete", [&] { EXPECT_EQ(0, bus_ply_delete_event(b.get(), 0, nullptr)); }, 3, 2},
      // The subclip's marks go: it plays the whole item.
      {"reset marks",
       [&] {
         int64_t s = id(1);
         EXPECT_EQ(0, bus_ply_reset_tc(b.get(), 1, &s, nullptr));
       },
       3, 1},
      {"cue and play",
       [&] {
         EXPECT_EQ(0, _send_cue(b.get(), 0));
         EXPECT_EQ(0, _send_play(b.get(), 0));
         EXPECT_TRUE(b.flags(0) & EVENT_PLAYING);
       },
       3, 1},
      // Absent events have no range to check.
      {"item gone", [&] { ASSERT_TRUE(clip3.away()); }, 1, 1},
      {"item back", [&] { ASSERT_TRUE(clip3.back()); }, 3, 1},
      // [N S' N A R3 N A R3]
      {"delete indexes",
       [&] {
         const int64_t at[] = {5, 6};
         EXPECT_EQ(0, bus_ply_delete_indexes(b.get(), 2, at, nullptr));
       },
       2, 0},
      {"close", [&] { EXPECT_EQ(0, bus_ply_close(b.get(), nullptr)); }, 0, 0},
  };
  // Both counts from one hold of the lock: the state's and a walk's.
  auto counts = [&](int* walk_range, int* walk_subclip, vantrelbox_state* st) {
    BusGuard g(b->mutex);
    *walk_range = *walk_subclip = 0;
    for (const vantrelbox_event* ev : b->ply_->items) {
      *walk_range += (event_flags(ev) & EVENT_RANGE_ERROR) ? 1 : 0;
      *walk_subclip += (event_flags(ev) & EVENT_SUBCLIP) ? 1 : 0;
    }
    bus_get_state(b.get(), st);
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.change();
    int r = -1, s = -1;
    vantrelbox_state st{};
    // Presence and range checks come from the library a moment later.
    EXPECT_TRUE(test_wait_for(
        [&] {
          counts(&r, &s, &st);
          return b.state().lib_queued_count == 0 && r == step.range && s == step.subclip;
        },
        30000))
        << "walk " << r << "/" << s;
    counts(&r, &s, &st);
    EXPECT_EQ(r, st.ply_stat_flag_range);
    EXPECT_EQ(s, st.ply_stat_flag_subclip);
  }
}

// A presence update of many events of one media goes in steps that let go
// of the bus lock. Events deleted (near the head, which moves the others
// back past where the update stands) and added beside it keep no event
// from its state; once the last event
// goes, its reference goes too and the update stops there.
TEST(BusLibraryStepwise, EveryEventReachesItsStateWhileEditsRunBeside) {
  for (bool all_go : {false, true}) {
    SCOPED_TRACE(all_go ? "every event deleted meanwhile" : "events deleted and added meanwhile");
    TestBus b;
    for (int i = 0; i < 700; ++i) b.add(ev_line(i ? "" : "10:00:00:00", ' ', "", "", "00:00:01:00", 'A', "clip"));
    librefs_entry* e = nullptr;
    {
      BusGuard g(b->mutex);
      ASSERT_GE(b->refs.find_object(BUS_REFS_QUEUED, "clip", &e), 0);
      // As the queue worker files the library's answer.
      e->duration = "00:00:02:00";
      const std::string origin = "/clip.mxf";
      b->refs.set_origin(e, &origin);
      b->refs.move(e, BUS_REFS_PRESENT);
    }
    std::thread edits;
    {
      BusGuard g(b->mutex);
      // Waiting for the bus from the start: in between the update's steps.
      edits = std::thread([&] {
        for (int k = 0; k < (all_go ? 1 : 200); ++k) {
          BusGuard eg(b->mutex);
          if (all_go) {
            while (b.count() > 0) b.remove(b.count() - 1);
          } else {
            b.remove(10);  // the events after it move to other places
            b.add(ev_line("", ' ', "", "", "00:00:01:00", 'A', "clip"));
          }
        }
      });
      int amend = b->ply_->amend;
      bus_ply_lib_update_stepwise(b.get(), e, 1);
      EXPECT_NE(amend, b->ply_->amend);
    }
    edits.join();
    BusGuard g(b->mutex);
    ply* p = b->ply_;
    bus_ply_start_time_settle(p);
    for (int i = 0; i < p->count(); ++i) {
      const vantrelbox_event* ev = p->items[static_cast<size_t>(i)];
      ASSERT_EQ(EVENT_PRESENT, event_flags(ev) & (EVENT_PRESENT | EVENT_ABSENT)) << i;
      ASSERT_EQ("/clip.mxf", ev->origin.str()) << i;
      ASSERT_EQ("00:00:02:00", ev->duration.str()) << i;
      if (i > 0) {
        ASSERT_EQ(p->items[static_cast<size_t>(i - 1)]->start + 2000, ev->start) << i;
      }
    }
  }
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
