// The reference lists and their indexes: the same answers as a walk of the
// lists, journal paths in every form an event may name, exact
// unregistration, and a stub library for what the real one cannot show
// (an object dropped while the library is being asked, live keywords).
#include "bus_test_support.h"
#include "rpc_stub.h"

namespace {

bus_ref* entry(const std::string& object) { return BusRefs::make(object); }

TEST(BusRefs, IndexesAnswerAsTheListWalk) {
  librefs q, a, p;
  BusRefs refs(q, a, p);
  const char* objects[] = {"clip1.mxf", "clip1#", "/news/clip2#", "/news/clip2.mov", "clip3", "#LIVE0",
                           "dir.v2/clip4", "dir.v2/clip4#", "/x/clip5.mxf"};
  std::vector<bus_ref*> made;
  for (const char* o : objects) {
    made.push_back(entry(o));
    refs.push(BUS_REFS_QUEUED, made.back());
  }
  refs.move(made[1], BUS_REFS_PRESENT);
  refs.move(made[0], BUS_REFS_PRESENT);  // now behind "clip1#"
  refs.move(made[3], BUS_REFS_ABSENT);
  refs.move(made[2], BUS_REFS_ABSENT);
  refs.erase(made[4]);
  const char* names[] = {"clip1.mxf", "clip1.mov", "clip1#", "clip1", "/news/clip2.mov", "/news/clip2.mxf",
                         "/news/clip2#", "clip3", "#LIVE0", "dir.v2/clip4", "dir.v2/clip4.mxf", "/x/clip5.mxf",
                         "nothing"};
  for (int list : {BUS_REFS_QUEUED, BUS_REFS_ABSENT, BUS_REFS_PRESENT})
    for (const char* n : names) {
      SCOPED_TRACE(std::to_string(list) + " " + n);
      librefs_entry* e = nullptr;
      int want = librefs_find_object(&refs.list(list), n);
      EXPECT_EQ(want, refs.find_object(list, n, &e));
      if (want >= 0) {
        EXPECT_EQ(refs.list(list).entries[static_cast<size_t>(want)], e);
      }
    }
  EXPECT_EQ(4, q.count());
  refs.clear();
}

TEST(BusRefs, JournalPathsFindEveryFormOfTheName) {
  librefs q, a, p;
  BusRefs refs(q, a, p);
  for (const char* o : {"clip1", "clip1#", "/clip1.mxf", "clip1.mxf", "clip1.mov", "/sub/clip1", "other"}) {
    bus_ref* e = entry(o);
    refs.push(BUS_REFS_QUEUED, e);
    refs.move(e, BUS_REFS_ABSENT);
  }
  std::vector<std::string> found;
  for (librefs_entry* e : refs.absent_by_path("/clip1.mxf")) found.push_back(e->object);
  EXPECT_EQ((std::vector<std::string>{"clip1", "clip1#", "/clip1.mxf", "clip1.mxf"}), found);
  found.clear();
  for (librefs_entry* e : refs.absent_by_path("/sub/clip1.mxf")) found.push_back(e->object);
  EXPECT_EQ(std::vector<std::string>{"/sub/clip1"}, found);
  // Origins are indexed for present entries only.
  librefs_entry* e = refs.list(BUS_REFS_ABSENT).entries[0];
  std::string origin = "/clip1.mxf";
  refs.set_origin(e, &origin);
  EXPECT_TRUE(refs.present_by_origin(origin).empty());
  refs.move(e, BUS_REFS_PRESENT);
  ASSERT_EQ(1u, refs.present_by_origin(origin).size());
  refs.set_origin(e, nullptr);
  EXPECT_TRUE(refs.present_by_origin(origin).empty());
  refs.clear();
}

TEST(BusRefs, UnregisteringDropsTheReferenceTheEventTook) {
  TestBus b;
  b.add(ev_line("10:00:00:00", ' ', "", "", "", 'A', "clip1.mxf"));
  // Another name of the same media turns present before it.
  b.add(ev_line("10:00:00:00", ' ', "", "", "", 'A', "clip1#"));
  BusGuard g(b->mutex);
  librefs_entry* wild = nullptr;
  ASSERT_GE(b->refs.find_object(BUS_REFS_QUEUED, "clip1#", &wild), 0);
  std::string origin = "/clip1.mxf";
  b->refs.set_origin(wild, &origin);
  b->refs.move(wild, BUS_REFS_PRESENT);
  b.remove(0);
  EXPECT_EQ(1, wild->ref);
  librefs_entry* own = nullptr;
  ASSERT_GE(b->refs.find_object(BUS_REFS_QUEUED, "clip1.mxf", &own), 0);
  EXPECT_EQ(0, own->ref);
  // Unknown names are refused.
  EXPECT_EQ(-2, bus_lib_unregister(b.get(), "nothing"));
}

// The stub library: no journal, a scripted basename answer.
XrValue lib_state_reply() {
  return stub_value("{s:i,s:I,s:i,s:I,s:I,s:I,s:()}", "result", 0, "amend_idx", static_cast<xmlrpc_int64>(0),
                    "total_items", 0, "used_space", static_cast<xmlrpc_int64>(0), "free_space",
                    static_cast<xmlrpc_int64>(0), "total_space", static_cast<xmlrpc_int64>(0), "amend_list");
}

TEST(BusQueue, ObjectDroppedDuringTheLookupIsOrphaned) {
  RpcStub lib;
  ASSERT_TRUE(lib.running());
  lib.reply("VantrelLib.LibState", lib_state_reply());
  lib.reply("VantrelIO.LibBasenameItem", stub_value("{s:i,s:s,s:s,s:I}", "result", 0, "value", "/data/clip9.mxf",
                                                    "object", "/clip9.mxf", "cache_shm_id",
                                                    static_cast<xmlrpc_int64>(-1)));
  LogMark mark;
  TestBus b(lib.url(), "", "", 6);
  b.start();
  // The queue worker asks nothing before the journal's first poll.
  ASSERT_TRUE(test_wait_for([&] { return b->journal_ready.load(); }, 10000));
  lib.hold(true);
  b.add(ev_line("10:00:00:00", ' ', "", "", "", 'A', "clip9"));
  ASSERT_TRUE(lib.wait_for(
      [&] {
        for (auto& c : lib.calls())
          if (c.method == "VantrelIO.LibBasenameItem") return true;
        return false;
      },
      10000));
  b.remove(0);
  lib.hold(false);
  lib.release_holds();
  ASSERT_TRUE(mark.wait("bus_lib_proc_queue[6] ORPHANED object={clip9}, origin={/clip9.mxf}")) << mark.since();
  vantrelbox_state st = b.state();
  EXPECT_EQ(0, st.lib_queued_count + st.lib_absent_count + st.lib_present_count);
}

TEST(BusQueue, LiveKeywordsArePresentWithoutALibraryCall) {
  RpcStub lib;
  ASSERT_TRUE(lib.running());
  lib.reply("VantrelLib.LibState", lib_state_reply());
  lib.reply("VantrelIO.LibBasenameItem", stub_value("{s:i,s:s,s:s,s:I}", "result", -2, "value", "", "object", "",
                                                    "cache_shm_id", static_cast<xmlrpc_int64>(-1)));
  TestBus b(lib.url(), "", "", 7);
  b.start();
  b.add(ev_line("10:00:00:00", ' ', "", "", "", 'A', "#LIVE0"));
  b.add(ev_line("10:00:00:00", ' ', "", "", "", 'A', "gone"));
  ASSERT_TRUE(b.wait_flags(0, EVENT_PRESENT, EVENT_PRESENT | EVENT_ABSENT));
  ASSERT_TRUE(b.wait_flags(1, EVENT_ABSENT, EVENT_PRESENT | EVENT_ABSENT));
  EXPECT_EQ("#LIVE0", b.origin(0));
  EXPECT_EQ("00:10:00:00", b.field(0, &vantrelbox_event::duration));
  int basename_calls = 0;
  for (auto& c : lib.calls()) {
    EXPECT_NE("VantrelLib.LibMetaItem", c.method);
    if (c.method == "VantrelIO.LibBasenameItem") {
      ++basename_calls;
      EXPECT_EQ("(s)", c.types);
    }
  }
  EXPECT_EQ(1, basename_calls);
}

}  // namespace
