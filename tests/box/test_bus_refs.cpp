// The reference lists and their indexes: the same answers as a walk of the
// lists, journal paths in every form an event may name, exact
// unregistration, and a stub library for what the real one cannot show
// (an object dropped while the library is being asked, live keywords).
#include <map>
#include <sstream>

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

TEST(BusRefs, NamesFindTheirEntryAsEntriesComeAndGo) {
  // Thousands of entries pushed, moved and erased in a fixed pseudo-random
  // order (the index grows and closes the gaps erasing leaves): after
  // every step each name finds the entry it last named, and a name whose
  // entry went finds nothing, as a map of the names kept beside says.
  librefs q, a, p;
  BusRefs refs(q, a, p);
  std::map<std::string, bus_ref*> want;
  std::vector<bus_ref*> live;
  uint32_t seed = 12345;
  auto next = [&seed](uint32_t n) {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 8) % n;
  };
  auto check_all = [&] {
    for (int i = 0; i < 3000; ++i) {
      std::string name = "media" + std::to_string(i);
      auto it = want.find(name);
      ASSERT_EQ(it == want.end() ? nullptr : it->second, refs.entry_of(name)) << name;
    }
  };
  for (int step = 0; step < 20000; ++step) {
    uint32_t what = next(10);
    if (what < 6 || live.empty()) {
      // Names repeat: a second entry of a name takes the name over.
      bus_ref* e = entry("media" + std::to_string(next(3000)));
      refs.push(BUS_REFS_QUEUED, e);
      want[e->object] = e;
      live.push_back(e);
    } else {
      size_t k = next(static_cast<uint32_t>(live.size()));
      bus_ref* e = live[k];
      live[k] = live.back();
      live.pop_back();
      if (what == 9) {
        refs.move(e, BUS_REFS_ABSENT);
        live.push_back(e);
        continue;
      }
      auto it = want.find(e->object);
      if (it != want.end() && it->second == e) want.erase(it);
      refs.erase(e);
    }
    if (step % 997 == 0) check_all();
  }
  check_all();
  EXPECT_EQ(live.size(), static_cast<size_t>(q.count() + a.count()));
  refs.clear();
  EXPECT_EQ(nullptr, refs.entry_of("media1"));
}

TEST(BusRefs, AnEntryKeepsItsEventsInOrderAsTheyComeAndGo) {
  // One event, then more (the first kept in the entry, the rest beside
  // it), events leaving from the front, the middle and the end, and new
  // ones after them: the entry's events stay in the order they came.
  librefs q, a, p;
  BusRefs refs(q, a, p);
  bus_ref* e = entry("clip1.mxf");
  refs.push(BUS_REFS_QUEUED, e);
  std::vector<vantrelbox_event*> evs;
  for (int i = 0; i < 12; ++i) {
    evs.push_back(vantrelbox_event_new());
    evs.back()->media_id = "clip1.mxf";
  }
  auto held = [&] {
    std::string out;
    for (const vantrelbox_event* ev : BusRefs::events_of(e))
      out += std::to_string(std::find(evs.begin(), evs.end(), ev) - evs.begin()) + ",";
    return out;
  };
  refs.tie(evs[0], e);
  EXPECT_EQ("0,", held());
  EXPECT_EQ(e, refs.untie(evs[0]));
  EXPECT_EQ("", held());
  EXPECT_EQ(nullptr, refs.untie(evs[0]));
  for (int i = 1; i <= 6; ++i) refs.tie(evs[static_cast<size_t>(i)], e);
  EXPECT_EQ("1,2,3,4,5,6,", held());
  refs.untie(evs[1]);  // the front
  refs.untie(evs[4]);  // the middle
  refs.untie(evs[6]);  // the end
  EXPECT_EQ("2,3,5,", held());
  for (int i = 7; i < 12; ++i) refs.tie(evs[static_cast<size_t>(i)], e);
  refs.untie(evs[2]);
  refs.untie(evs[3]);
  EXPECT_EQ("5,7,8,9,10,11,", held());
  size_t pos = 0;
  EXPECT_EQ(e, refs.tied(evs[9], &pos));
  EXPECT_EQ(evs[9], e->events[pos]);
  for (vantrelbox_event* ev : evs) vantrelbox_event_unref(&ev);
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

// A bus holding references of every kind, as a playlist closed and loaded
// again would find them: a present clip with its length, a present
// wildcard entry, an absent one and a queued one that no event holds any
// more (the queue worker has not dropped it yet).
void seed_references(bus* b) {
  BusGuard g(b->mutex);
  struct Seed {
    const char* object;
    int list;
    int ref;
    const char* origin;
    const char* duration;
  };
  const Seed seeds[] = {{"clip1.mxf", BUS_REFS_PRESENT, 1, "/clip1.mxf", "00:00:02:00"},
                        {"long#", BUS_REFS_PRESENT, 2, "/long.mxf", "00:00:10:00"},
                        {"gone.mxf", BUS_REFS_ABSENT, 2, nullptr, ""},
                        {"wait#", BUS_REFS_QUEUED, 0, nullptr, ""}};
  for (const Seed& s : seeds) {
    bus_ref* e = BusRefs::make(s.object);
    e->ref = s.ref;
    e->duration = s.duration;
    b->refs.push(BUS_REFS_QUEUED, e);
    if (s.origin) {
      std::string origin = s.origin;
      b->refs.set_origin(e, &origin);
    }
    if (s.list != BUS_REFS_QUEUED) b->refs.move(e, s.list);
  }
}

// What a registration leaves: every list with its entries (object, count,
// origin and the indexes of the events tied to it, in order), the bus's
// counts of checked events, and every event's flags, origin and duration.
std::string registration_state(bus* b) {
  BusGuard g(b->mutex);
  std::string out;
  auto index_of = [&](const vantrelbox_event* ev) {
    for (size_t i = 0; i < b->ply_->items.size(); ++i)
      if (b->ply_->items[i] == ev) return std::to_string(i);
    return std::string("?");
  };
  for (int list : {BUS_REFS_QUEUED, BUS_REFS_ABSENT, BUS_REFS_PRESENT}) {
    out += "list " + std::to_string(list) + ":\n";
    for (librefs_entry* e : b->refs.list(list).entries) {
      out += "  [" + e->object + "] ref=" + std::to_string(e->ref) + " origin=" + e->origin.value_or("(none)") +
             " events=";
      for (const vantrelbox_event* ev : BusRefs::events_of(e)) out += index_of(ev) + ",";
      out += "\n";
    }
  }
  out += "range errors " + std::to_string(b->flag_range_count) + ", subclips " + std::to_string(b->flag_subclip_count) +
         "\n";
  for (const vantrelbox_event* ev : b->ply_->items)
    out += "event [" + ev->media_id.str() + "] flags=" + std::to_string(event_flags(ev)) + " origin=" +
           ev->origin.str() + " duration=" + ev->duration.str() + "\n";
  return out;
}

// The registration lines written since mark, without their time stamps.
std::vector<std::string> register_lines(const LogMark& mark) {
  std::vector<std::string> out;
  std::istringstream text(mark.since());
  for (std::string l; std::getline(text, l);) {
    size_t at = l.find("bus_lib_register:");
    if (at != std::string::npos) out.push_back(l.substr(at));
  }
  return out;
}

TEST(BusRefs, ABatchRegistersAsOneRegistrationPerEvent) {
  // Names that meet existing entries of every list, directly and through
  // their wildcard form, names that meet entries of the same batch, the
  // same name again and again, and a present clip whose marks lie beyond
  // its length.
  const char* names[] = {"new1.mxf", "clip1.mxf", "new1.mxf", "gone.mxf", "wait.mxf", "x#",        "x.mxf",
                         "x.mov",    "y.mxf",     "y#",       "y.mxf",    "long.mov", "dir.v2/clip", "dir.v2/clip",
                         "gone.mxf", "x.mxf",     "wait#",    "z.mov",    "z.mxf",    "clip1.mxf"};
  std::vector<std::string> lines;
  for (const char* n : names) lines.push_back(ev_line("", ' ', "", "", "", 'A', n));
  lines.push_back(ev_line("", ' ', "00:00:00:00", "00:00:03:00", "", 'A', "clip1.mxf"));
  auto fill = [&](bus* b) {
    seed_references(b);
    BusGuard g(b->mutex);
    for (const std::string& l : lines) ASSERT_GE(ply_insert_line(b->ply_, l, -1), 0) << l;
  };

  TestBus one_by_one, batched;
  fill(one_by_one.get());
  fill(batched.get());
  const size_t n = lines.size();

  LogMark before_single;
  {
    BusGuard g(one_by_one->mutex);
    for (vantrelbox_event* ev : one_by_one->ply_->items) bus_ply_register_item(one_by_one.get(), ev);
  }
  ASSERT_TRUE(before_single.wait("bus_lib_register:", 10000, static_cast<int>(n)));
  std::vector<std::string> single_lines = register_lines(before_single);

  LogMark before_batch;
  bool present = false;
  {
    BusRegisterBatch batch(batched->ply_->items);
    present = batch.register_all(batched.get(), batched->ply_->items);
  }
  ASSERT_TRUE(before_batch.wait("bus_lib_register:", 10000, static_cast<int>(n)));
  std::vector<std::string> batch_lines = register_lines(before_batch);

  EXPECT_TRUE(present);
  EXPECT_EQ(registration_state(one_by_one.get()), registration_state(batched.get()));
  EXPECT_EQ(single_lines, batch_lines);
  ASSERT_EQ(n, batch_lines.size());
  // A few of them spelled out: the wildcard entry found by another name,
  // an entry of the batch found through its wildcard form, and the queued
  // entry no event held any more.
  int long_mov = 0, queued_x = 0, revived = 0;
  for (const std::string& l : batch_lines) {
    long_mov += l.find("registred present object=[long.mov], origin=[/long.mxf], ref=3") != std::string::npos;
    queued_x += l.find("registred queued object=[x.m") != std::string::npos;
    revived += l.find("registred queued object=[wait.mxf], origin=[(null)], ref=1") != std::string::npos;
  }
  EXPECT_EQ(1, long_mov);
  EXPECT_EQ(3, queued_x);
  EXPECT_EQ(1, revived);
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
