// Playlist files, marks and preview against the real library and engine:
// loads and appends register their media with the library, closes release
// it, reset marks take the library's length, and a preview reaches a
// second engine.
#include <algorithm>

#include "bus_ply_ops.h"
#include "bus_test_support.h"
#include "global_client.h"
#include "rpc_stub.h"

namespace {

class BusPlyFiles : public LibIoSuite<BusPlyFiles> {
 public:  // hooks the shared suite calls
  static void prepare(LibIoServices&) { global_client_start("VantrelBox1-tests", "v1.2-1001-g93a5c2c"); }
 protected:

  // An object found in no list and an entry whose count has dropped to zero both answer 0, so a
  // want of 0 doesn't prove that the entry is gone.
  static int ref_of(TestBus& b, const std::string& object) {
    BusGuard g(b->mutex);
    bus_ref* e = nullptr;
    return b->refs.find_any(object, &e) >= 0 ? e->ref : 0;
  }
  // Polls for up to 20 s until every object shows exactly the wanted count in one pass. Each count
  // is read under its own hold of the lock, so a pass is not a single snapshot.
  static bool wait_refs(TestBus& b, const std::vector<std::string>& objects, int want) {
    return test_wait_for(
        [&] {
          for (const std::string& o : objects)
            if (ref_of(b, o) != want) return false;
          return true;
        },
        20000);
  }
  // Copies the start times, in milliseconds and playlist order, under one hold of the lock, so
  // that neighbours can be compared after it is released.
  static std::vector<int64_t> starts(TestBus& b) {
    BusGuard g(b->mutex);
    std::vector<int64_t> out;
    for (auto* e : b->ply_->items) out.push_back(e->start);
    return out;
  }
  static std::vector<std::string> three_clips() {
    // Lines of a file need 32 characters at least: the titles give them.
    return {ev_line("10:00:00:00", ' ', "", "", "", 'A', "clip1", "the first of three"),
            ev_line("", ' ', "", "", "", 'A', "clip2", "the second of three"),
            ev_line("", ' ', "", "", "", 'A', "clip3", "the third of three")};
  }

};


TEST_F(BusPlyFiles, LoadAppendAndCloseMoveTheLibraryReferences) {
  TempDir path;
  write_ply(path / "three.ply", three_clips());
  TestBus b(svc_->lib_url(), path.path(), "", 21);
  b.start();
  const std::vector<std::string> clips{"clip1", "clip2", "clip3"};
  vantrelbox_state st;
  // The file exists, but nothing is loaded yet: an append needs a loaded playlist and leaves the
  // count at 0.
  EXPECT_EQ(-2, bus_ply_append(b.get(), path / "three.ply", &st));
  EXPECT_EQ(0, st.count);
  EXPECT_EQ(-2, bus_ply_load(b.get(), path / "missing.ply", &st));
  EXPECT_EQ(3, bus_ply_load(b.get(), path / "three.ply", &st));
  EXPECT_EQ(3, st.count);
  ASSERT_TRUE(wait_refs(b, clips, 1));
  // The mask holds both flags, so an event still waiting for the library's answer, with neither
  // set, doesn't pass.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(b.wait_flags(i, EVENT_PRESENT, EVENT_PRESENT | EVENT_ABSENT)) << i;

  // A second load changes nothing.
  int amend = b.state().amend;
  EXPECT_EQ(-17, bus_ply_load(b.get(), path / "three.ply", &st));
  EXPECT_EQ(3, st.count);
  EXPECT_EQ(amend, st.amend);
  EXPECT_EQ(-2, bus_ply_append(b.get(), path / "missing.ply", &st));
  EXPECT_EQ(3, st.count);

  // An append answers where its events begin; each takes a reference.
  EXPECT_EQ(3, bus_ply_append(b.get(), path / "three.ply", &st));
  EXPECT_EQ(6, st.count);
  // The appended events name the same three objects, so the existing entries go from 1 to 2.
  ASSERT_TRUE(wait_refs(b, clips, 2));
  for (int i = 3; i < 6; ++i) ASSERT_TRUE(b.wait_flags(i, EVENT_PRESENT, EVENT_PRESENT | EVENT_ABSENT)) << i;
  auto s = starts(b);
  // The fourth event's line names 10:00:00:00 like the first, yet it must follow the third:
  // counted from the first start, the six begin at 0, 2000, 4000, 6000, 8000 and 10000.
  for (size_t i = 1; i < s.size(); ++i) EXPECT_EQ(s[i - 1] + 2000, s[i]) << i;
  EXPECT_EQ("/clip1.mxf", b.origin(3));
  {
    BusGuard g(b->mutex);
    std::vector<int64_t> ids;
    for (auto* e : b->ply_->items) ids.push_back(e->sys_id);
    // The same lines read twice must still get distinct ids. Sorting comes first because
    // std::unique only finds equal neighbours.
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids.end(), std::unique(ids.begin(), ids.end()));
  }

  EXPECT_EQ(0, bus_ply_close(b.get(), &st));
  EXPECT_EQ(0, st.count);
  // Read without waiting: the references must be released by the time the close returns. The
  // entries themselves may leave the lists later, which the wait below allows for.
  for (const std::string& c : clips) EXPECT_EQ(0, ref_of(b, c)) << c;
  ASSERT_TRUE(test_wait_for(
      [&] {
        vantrelbox_state now = b.state();
        return now.lib_queued_count + now.lib_absent_count + now.lib_present_count == 0;
      },
      20000));
}

TEST_F(BusPlyFiles, ResetMarksGivesTheLibraryLengthAndMovesTheNextStarts) {
  TestBus b(svc_->lib_url(), "", "", 22);
  b.start();
  // Marks cut the 2 s clip to 1 s: a subclip.
  b.add(ev_line("10:00:00:00", ' ', "00:00:00:00", "00:00:00:24", "", 'A', "clip1", "cut"));
  b.add(ev_line("", ' ', "", "", "", 'A', "clip2"));
  b.add(ev_line("", ' ', "", "", "", 'A', "clip3"));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(b.wait_flags(i, EVENT_PRESENT, EVENT_PRESENT | EVENT_ABSENT)) << i;
  ASSERT_TRUE(b.wait_flags(0, EVENT_SUBCLIP, EVENT_SUBCLIP));
  auto before = starts(b);
  // The out mark is inclusive: frames 0 to 24 are 25 frames of 40 ms, so the next event starts
  // 1000 ms later.
  ASSERT_EQ(before[0] + 1000, before[1]);
  int64_t id = 0;
  {
    BusGuard g(b->mutex);
    id = b->ply_->items[0]->sys_id;
  }
  vantrelbox_state st;
  int amend = b.state().amend;
  // A known id beside an unknown one: the unknown id is passed over and the known event is still
  // reset.
  int64_t list[] = {id, 987654321};
  EXPECT_EQ(0, bus_ply_reset_tc(b.get(), 2, list, &st));
  EXPECT_GT(st.amend, amend);
  EXPECT_EQ("", b.field(0, &vantrelbox_event::mark_in));
  EXPECT_EQ("", b.field(0, &vantrelbox_event::mark_out));
  EXPECT_EQ("00:00:02:00", b.field(0, &vantrelbox_event::duration));
  EXPECT_EQ(0u, b.flags(0) & (EVENT_SUBCLIP | EVENT_RANGE_ERROR));
  EXPECT_TRUE(b.flags(0) & EVENT_PRESENT);
  auto after = starts(b);
  EXPECT_EQ(before[0], after[0]);
  // The first event grows from 1 s to 2 s, so the starts after it move from 1000 and 3000 to 2000
  // and 4000, counted from the first.
  EXPECT_EQ(after[0] + 2000, after[1]);
  EXPECT_EQ(after[1] + 2000, after[2]);
  // No new reference was taken.
  EXPECT_EQ(1, ref_of(b, "clip1"));
  // Unknown ids only: nothing changes.
  amend = b.state().amend;
  int64_t unknown[] = {987654321};
  EXPECT_EQ(0, bus_ply_reset_tc(b.get(), 1, unknown, &st));
  EXPECT_EQ(amend, st.amend);
}

TEST_F(BusPlyFiles, PreviewCuesOnTheOtherEngineAndLeavesTheBusAsItIs) {
  auto engine = svc_->extra_engine(svc_->lib_host_port(), "VantrelIO-preview");
  ASSERT_TRUE(engine) << svc_->error();
  RpcStub tap;
  // The stub passes each call on to the second engine and records it, so the cue really runs and
  // its parameters can be read afterwards.
  tap.relay_all(engine->url());
  TestBus b(svc_->lib_url(), "", "", 23);
  vantrelbox_state st;
  // The playlist is still empty, so even index 0 names no event.
  EXPECT_EQ(-2, bus_ply_preview(b.get(), 0, tap.url(), &st));
  b.start();
  b.add(ev_line("10:00:00:00", ' ', "", "", "", 'A', "clip1", "one"));
  b.add(ev_line("", ' ', "00:00:00:05", "00:00:00:20", "", 'A', "clip2", "two"));
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(b.wait_flags(i, EVENT_PRESENT, EVENT_PRESENT | EVENT_ABSENT)) << i;
  std::vector<uint64_t> before{b.flags(0), b.flags(1)};
  int64_t id = 0;
  {
    BusGuard g(b->mutex);
    id = b->ply_->items[1]->sys_id;
  }
  // Taken before the first preview, since the mark only shows lines logged after it.
  LogMark mark;
  // A negative argument is an event id with its sign turned; zero and above is an index. This one
  // must resolve to index 1, as the log line checked below says.
  EXPECT_EQ(0, bus_ply_preview(b.get(), -id, tap.url(), &st));
  EXPECT_EQ(2, st.count);
  EXPECT_EQ(0, bus_ply_preview(b.get(), 0, tap.url(), &st));
  EXPECT_EQ(-2, bus_ply_preview(b.get(), 2, tap.url(), &st));
  EXPECT_EQ(-2, bus_ply_preview(b.get(), -987654321, tap.url(), &st));
  // INT64_MIN has no positive counterpart in 64 bits, so it can't be turned back into an id and
  // must be refused like an unknown one.
  EXPECT_EQ(-2, bus_ply_preview(b.get(), INT64_MIN, tap.url(), &st));
  EXPECT_TRUE(mark.wait("bus_ply_preview:")) << mark.since();
  EXPECT_NE(std::string::npos, mark.since().find("idx_or_id=[" + std::to_string(-id) + "], idx=[1]"));
  std::vector<std::string> inserts;
  for (auto& c : tap.calls()) {
    if (c.method != "VantrelIO.PlaylistInsertTemplate") continue;
    XrEnv env;
    int idx = -1, in = -1, out = -1;
    XrStr name;
    xr_decompose(env.get(), c.params.get(), "(isii*)", &idx, name.out(), &in, &out);
    inserts.push_back(std::string(name.c_str()) + " " + std::to_string(in) + " " + std::to_string(out));
  }
  // In call order, and nothing from the refused previews. Marks become frame numbers: clip2 runs
  // from 5 to 20, while clip1 has no marks and takes its whole 2 s, frames 0 to 49.
  EXPECT_EQ((std::vector<std::string>{"/clip2.mxf 5 20", "/clip1.mxf 0 49"}), inserts);
  // The cue belongs to the other engine, so this bus's own events must not take on any cue or play
  // flag.
  EXPECT_EQ(before[0], b.flags(0));
  EXPECT_EQ(before[1], b.flags(1));

  // An engine that refuses the cue (none listening) is still an answer 0.
  std::string nowhere = "http://127.0.0.1:" + std::to_string(test_free_port()) + "/RPC2";
  EXPECT_EQ(0, bus_ply_preview(b.get(), 0, nowhere, &st));
  EXPECT_EQ(before[0], b.flags(0));
}

}  // namespace
