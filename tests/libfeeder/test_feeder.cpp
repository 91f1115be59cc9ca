// The feeder's passes against in-process fakes of the boxes and the
// transfer service, with a clock the test moves.
#include <gtest/gtest.h>

#include "feeder.h"
#include "maint_fakes.h"

namespace {

// Base of the test clock; tests write times as offsets from it, so T0 + 181 reads as 181 seconds
// after the first pass.
constexpr int64_t T0 = 1800000000;

// Gives npos for text that is absent, so tests compare with npos for presence and compare two
// offsets for order.
size_t pos(const std::string& text, const std::string& what) { return text.find(what); }

// Keeps the matching calls in the order they were made, so comparing the result checks order as
// well as content.
std::vector<std::string> only(const std::vector<std::string>& calls, const std::string& prefix) {
  std::vector<std::string> out;
  for (const auto& c : calls) {
    // With a start position of 0, rfind can match at the very beginning and nowhere else, which
    // makes this a prefix test.
    if (c.rfind(prefix, 0) == 0) out.push_back(c);
  }
  return out;
}

// gtest builds a new fixture for each test, so the request cache and the recorded waits start
// empty. deps points at members of the fixture and its lambdas capture this, so it must not be
// used after the fixture is gone.
class FeederTest : public ::testing::Test {
 protected:
  void SetUp() override {
    inst.stop = &stop;
    inst.transfer_url = "http://transfer/RPC2";
    inst.boxes.push_back({0, "http://box1/RPC2"});
    deps.box = &box;
    deps.transfer = &transfer;
    // Reads the member at each call, so assigning now between passes moves the feeder's clock.
    deps.now = [this] { return now; };
    // Records the requested wait and returns at once. The clock does not advance with it, so
    // waiting for a request does not age the cache.
    deps.wait_stop = [this](int ms) {
      waits.push_back(ms);
      return stop.load() != 0;
    };
  }
  // The returned reference points into inst.sources, so finish changing the source through it
  // before adding another one, which may move the elements.
  feeder_source& probe_source(const std::string& target, std::vector<std::string> paths,
                              std::vector<std::string> exts) {
    feeder_source s;
    s.type = FEEDER_SRC_PROBE;
    s.target = target;
    for (const auto& p : paths) feeder_add_path(&s, p);
    s.exts = std::move(exts);
    // Counts what feeder_add_path kept, not what was passed in, so it has to follow the loop and
    // precede the move into inst.sources.
    s.configured = s.paths.size();
    inst.sources.push_back(std::move(s));
    return inst.sources.back();
  }

  LogCapture log;
  FakeBox box;
  FakeTransfer transfer;
  std::atomic<int> stop{0};
  feeder_instance inst;
  feeder_deps deps;
  int64_t now = T0;
  std::vector<int> waits;
};

// The '#' in the media id stands for an extension: clip.mxf is tried first and is missing,
// clip.mov is found, and the library is asked about it before the request is added. States 1, 1, 2
// then take three reads, with one 1000 ms wait for each.
TEST_F(FeederTest, ProbesInOrderRequestsOnceAndCachesFor180Seconds) {
  box.absent["http://box1/RPC2"] = {absent_event("/news/clip#", 100)};
  probe_source("T", {"/in"}, {"mxf", "mov"});
  transfer.files["T"] = {"/in/clip.mov"};
  transfer.states = {1, 1, 2};
  feeder_pass(&inst, deps);
  EXPECT_EQ(transfer.calls, (std::vector<std::string>{
                                "ProbeRemote T /in/clip.mxf", "ProbeRemote T /in/clip.mov",
                                "LibBasenameItem /news/clip.mov", "RequestAdd T 1 0 /news/clip.mov /in/clip.mov",
                                "RequestGet 1", "RequestGet 1", "RequestGet 1"}));
  EXPECT_EQ(waits, (std::vector<int>{1000, 1000, 1000}));

  // An age of exactly 180 seconds still blocks the request. The cache holds back RequestAdd but
  // not the search, so both extensions are probed again in each of these passes.
  for (int64_t later : {100, 180}) {
    now = T0 + later;
    transfer.calls.clear();
    feeder_pass(&inst, deps);
    EXPECT_EQ(transfer.count("RequestAdd"), 0) << later;
    EXPECT_EQ(transfer.count("ProbeRemote"), 2) << later;
  }
  // One second past the limit. The calls were last cleared before the pass at 180, which added
  // nothing, so the single RequestAdd counted here belongs to this pass.
  now = T0 + 181;
  feeder_pass(&inst, deps);
  EXPECT_EQ(transfer.count("RequestAdd"), 1);
  std::string text = log.text();
  EXPECT_NE(pos(text, "watch_run: request 1, state 1, progress 0"), std::string::npos);
}

// Two boxes report the same clip#, so three merged events lead to two searches. The clip is found
// on the source but the library already has it, so nothing is requested.
TEST_F(FeederTest, OneSearchPerMediaIdAtItsEarliestStartAndNoneForWhatTheLibraryHolds) {
  inst.boxes.push_back({3, "http://box2/RPC2"});
  box.absent["http://box1/RPC2"] = {absent_event("/news/clip#", 200), absent_event("/news/other.mov", 300)};
  box.absent["http://box2/RPC2"] = {absent_event("/news/clip#", 100)};
  probe_source("T", {"/in"}, {"mxf", "mov"});
  transfer.files["T"] = {"/in/clip.mov"};
  transfer.library = {"/news/clip.mov"};
  inst.common.debug = 1;
  feeder_pass(&inst, deps);
  // other.mov has a fixed name, so the two extensions of the source do not multiply its probes.
  EXPECT_EQ(only(transfer.calls, "ProbeRemote"),
            (std::vector<std::string>{"ProbeRemote T /in/clip.mxf", "ProbeRemote T /in/clip.mov",
                                      "ProbeRemote T /in/other.mov"}));
  EXPECT_EQ(transfer.count("RequestAdd"), 0);
  // Each box is asked with its own bus number, 0 and 3 here.
  EXPECT_EQ(box.calls, (std::vector<std::string>{"ErrorFlagList http://box1/RPC2 0", "ErrorFlagList http://box2/RPC2 3"}));
  std::string text = log.text();
  EXPECT_NE(pos(text, "watch_run: merged list has 3 elements"), std::string::npos);
  EXPECT_NE(pos(text, "watch_run: vantrel_lib_basename_item([/news/clip.mov])=0"), std::string::npos);
  EXPECT_NE(pos(text, "watch_run:400: exts_count=[2]"), std::string::npos);
  EXPECT_LT(pos(text, "probing media_id=[/news/clip#]"), pos(text, "probing media_id=[/news/other.mov]"));
}

// The walk starts at "/" and goes level by level down to the depth limit. A directory it has
// listed is probed for a clip when its listing names that clip; a configured path such as /in has
// no listing and is probed anyway.
TEST_F(FeederTest, DeepDiveListingsDecideWhichPathsAreProbed) {
  box.absent["http://box1/RPC2"] = {absent_event("/news/clip.mov", 1)};
  feeder_source& src = probe_source("T", {"/in"}, {});
  src.depth = 3;
  // A trailing slash marks a directory to descend into, so x.mov is not listed. "./" and "../"
  // must be skipped, or the walk would revisit the same directory or climb out of it.
  transfer.listings["T /"] = {"a/", "b/", "./", "../", "x.mov"};
  transfer.listings["T /a/"] = {"clip.mov"};
  transfer.listings["T /b/"] = {"other.mov", "c/"};
  // "/b/c/" fails to list: logged, the pass goes on.
  feeder_pass(&inst, deps);
  EXPECT_EQ(only(transfer.calls, "ListRemote"),
            (std::vector<std::string>{"ListRemote T /", "ListRemote T /a/", "ListRemote T /b/", "ListRemote T /b/c/"}));
  // /b/ was listed without clip.mov and gets no probe. The double slash comes from joining the
  // listed path "/a/" and the name with another slash.
  EXPECT_EQ(only(transfer.calls, "ProbeRemote"),
            (std::vector<std::string>{"ProbeRemote T /in/clip.mov", "ProbeRemote T /a//clip.mov"}));
  std::string text = log.text();
  EXPECT_NE(pos(text, "deep_dive: vantrel_filetransfer_list([T], [/b/c/]) failed, r=-14"), std::string::npos);
  // Four directories were listed and one failed, which leaves three paths.
  EXPECT_NE(pos(text, "watch_run: deep dive [0/3] added 3 pathes"), std::string::npos);
}

// Two timers meet here: the 180-second request cache and the hour between dives. A pass that makes
// no request cancels the rest of the hour, so the next pass dives again.
TEST_F(FeederTest, TheDiveWaitsAnHourWhileRequestsAreMadeAndComesBackWhenNothingIsFound) {
  box.absent["http://box1/RPC2"] = {absent_event("/news/clip.mov", 1)};
  // With no configured path, the clip can be reached only through what the dive finds.
  feeder_source& src = probe_source("T", {}, {});
  src.depth = 1;
  transfer.listings["T /"] = {"clip.mov"};
  transfer.files["T"] = {"//clip.mov"};
  feeder_pass(&inst, deps);
  EXPECT_EQ(transfer.count("ListRemote"), 1);
  EXPECT_EQ(transfer.count("RequestAdd"), 1);
  now = T0 + 100;  // the request is cached: nothing is found, so the next pass dives again
  feeder_pass(&inst, deps);
  EXPECT_EQ(transfer.count("ListRemote"), 1);
  // The clock has not moved since the pass before. The new dive follows from that pass having made
  // no request, not from elapsed time.
  feeder_pass(&inst, deps);
  EXPECT_EQ(transfer.count("ListRemote"), 2);
  EXPECT_EQ(transfer.count("RequestAdd"), 1);
  // A pass that makes a request keeps the hour.
  now = T0 + 400;
  transfer.calls.clear();
  feeder_pass(&inst, deps);
  EXPECT_EQ(transfer.count("ListRemote"), 1);
  EXPECT_EQ(transfer.count("RequestAdd"), 1);
  // 400 seconds after the last dive and request: the cache entry has expired, the hour has not, so
  // the known path yields a second request without a listing.
  now = T0 + 800;
  feeder_pass(&inst, deps);
  EXPECT_EQ(transfer.count("ListRemote"), 1);
  EXPECT_EQ(transfer.count("RequestAdd"), 2);
  // Three dives found the same directory, yet one path remains: a dive replaces the earlier
  // results instead of adding to them.
  EXPECT_EQ(inst.sources[0].paths.size(), 1u);
}

// One scripted result is used per read: -14 is transient and the request is read again, 0 with
// state 1 means still running, and -2 means the request is gone and ends the wait.
TEST_F(FeederTest, RequestReadsNotFoundTransientErrorsAndFailures) {
  box.absent["http://box1/RPC2"] = {absent_event("/news/clip.mov", 1)};
  probe_source("T", {"/in"}, {});
  transfer.files["T"] = {"/in/clip.mov"};
  transfer.get_results = {-14, 0, -2};
  transfer.states = {1};
  feeder_pass(&inst, deps);
  // Three reads account for the three 1000 ms waits; the 5000 is the extra pause after the
  // transient -14.
  EXPECT_EQ(waits, (std::vector<int>{1000, 5000, 1000, 1000}));
  std::string text = log.text();
  EXPECT_NE(pos(text, "watch_run: NON FATAL ERROR (-14) for request 1"), std::string::npos);
  EXPECT_NE(pos(text, "watch_run: ERROR! request 1 was not found"), std::string::npos);
}

// State 3 ends the wait after one read. The second half uses an instance with its own empty cache,
// so the request made above cannot hide the failing one.
TEST_F(FeederTest, StateThreeEndsTheWaitAndAFailedAddIsCached) {
  box.absent["http://box1/RPC2"] = {absent_event("/news/clip.mov", 1)};
  probe_source("T", {"/in"}, {});
  transfer.files["T"] = {"/in/clip.mov"};
  transfer.states = {3};
  feeder_pass(&inst, deps);
  EXPECT_EQ(transfer.count("RequestGet"), 1);

  feeder_instance other;
  other.boxes = inst.boxes;
  other.stop = &stop;
  FakeTransfer t2;
  t2.files["T"] = {"/in/clip.mov"};
  t2.add_result = -14;
  deps.transfer = &t2;
  feeder_source s;
  s.type = FEEDER_SRC_PROBE;
  s.target = "T";
  feeder_add_path(&s, "/in");
  other.sources.push_back(s);
  feeder_pass(&other, deps);
  feeder_pass(&other, deps);
  // The failed add is cached like a successful one, so the second pass at the same time does not
  // repeat it. With no valid request id there is nothing to read either.
  EXPECT_EQ(t2.count("RequestAdd"), 1);
  EXPECT_EQ(t2.count("RequestGet"), 0);
  // Stops the test before the next line dereferences an empty slot.
  ASSERT_TRUE(other.cache[0].req);
  EXPECT_EQ(other.cache[0].req->id, -14);
}

// Fills the 64 slots with /o2 stamped ten seconds before T0. The oldest entry is therefore not in
// the first slot, which shows that the victim is chosen by age and not by position.
TEST(FeederCache, The65thRequestDropsTheOldest) {
  feeder_instance inst;
  // Zeroed once and reused, so the stored requests differ in object_local alone.
  vantrel_transfer_request req{};
  snprintf(req.target, sizeof req.target, "T");
  for (int i = 0; i < 64; ++i) {
    snprintf(req.object_local, sizeof req.object_local, "/o%d", i);
    // The oldest is the third one stored.
    req_cache_store(&inst, T0 + (i == 2 ? -10 : i), req);
  }
  // Still stored, so a new request for it is refused. After /new takes its place the same request
  // is allowed, while /o3 stays blocked.
  snprintf(req.object_local, sizeof req.object_local, "/o2");
  EXPECT_FALSE(req_cache_allowed(&inst, req));
  snprintf(req.object_local, sizeof req.object_local, "/new");
  req_cache_store(&inst, T0 + 100, req);
  snprintf(req.object_local, sizeof req.object_local, "/o2");
  EXPECT_TRUE(req_cache_allowed(&inst, req));
  snprintf(req.object_local, sizeof req.object_local, "/o3");
  EXPECT_FALSE(req_cache_allowed(&inst, req));
  // The new entry reuses the slot of the one dropped, index 2.
  EXPECT_EQ(std::string(inst.cache[2].req->object_local), "/new");
  // Expiry: entries older than 180 s go.
  EXPECT_EQ(req_cache_expire(&inst, T0 + 63 + 180), 62);  // all but T0+63 and the new one
  // The call above ran at T0 + 243 and removed stamps below T0 + 63: indexes 0 to 62 without the
  // replaced 2, so 62 entries. Here T0 + 63 goes at age 217, while /new, stamped T0 + 100, is
  // exactly 180 old and stays one second longer.
  EXPECT_EQ(req_cache_expire(&inst, T0 + 280), 1);
  EXPECT_EQ(req_cache_expire(&inst, T0 + 281), 1);
}

// Two events for one media id give one line, holding the name without its directory and ending in
// CR LF. A second pass with the same events leaves the file as it was.
TEST_F(FeederTest, AbsentListFileFollowsWhatNoSourceHolds) {
  TempDir dir;
  inst.absent_path = dir / "absent.txt";
  write_file(inst.absent_path, "stale\r\n");
  ASSERT_EQ(absent_list_clear(&inst), 0);
  box.absent["http://box1/RPC2"] = {absent_event("/news/a.mxf", 1), absent_event("/news/a.mxf", 2)};
  probe_source("T", {"/in"}, {});
  feeder_pass(&inst, deps);
  EXPECT_EQ(read_file(inst.absent_path), "a.mxf\r\n");
  feeder_pass(&inst, deps);
  EXPECT_EQ(read_file(inst.absent_path), "a.mxf\r\n");
  // Once the box stops reporting the item, the next pass takes it off the list and the file reads
  // empty.
  box.absent["http://box1/RPC2"] = {};
  feeder_pass(&inst, deps);
  EXPECT_EQ(read_file(inst.absent_path), "");
  std::string text = log.text();
  EXPECT_NE(pos(text, "absent_list_confirm: new item=[a.mxf]{/news/a.mxf}"), std::string::npos);
  EXPECT_NE(pos(text, "absent_list_orphan: item [a.mxf] no more here"), std::string::npos);
}

// With no absent_path set, the clear reports -2, and the pass still keeps the list in memory.
TEST_F(FeederTest, WithoutAnAbsentListNothingIsWritten) {
  EXPECT_EQ(absent_list_clear(&inst), -2);
  box.absent["http://box1/RPC2"] = {absent_event("/news/a.mxf", 1)};
  feeder_pass(&inst, deps);
  EXPECT_EQ(inst.absent, std::vector<std::string>{"a.mxf"});
  std::string text = log.text();
  EXPECT_NE(pos(text, "absent_list_clear: unlink()=-2"), std::string::npos);
  EXPECT_NE(pos(text, "absent_list_save: updating []"), std::string::npos);
}

// A line ends at the first tab, CR or LF, so "/p1" loses its comment, and the blank line yields no
// path.
TEST_F(FeederTest, PathsFileLinesAreCutAndReadForEverySearch) {
  TempDir dir;
  box.absent["http://box1/RPC2"] = {absent_event("/news/clip.mov", 1)};
  feeder_source& src = probe_source("T", {"/in"}, {});
  src.paths_file = dir / "paths";
  write_file(src.paths_file, "/p1\tcomment\r\n\n/p2\r\n");
  feeder_pass(&inst, deps);
  EXPECT_EQ(only(transfer.calls, "ProbeRemote"),
            (std::vector<std::string>{"ProbeRemote T /in/clip.mov", "ProbeRemote T /p1/clip.mov",
                                      "ProbeRemote T /p2/clip.mov"}));
  // The two paths from the file served that search without being added to the source; its
  // configured /in is still the only one. A file that cannot be read is logged on the next pass.
  EXPECT_EQ(inst.sources[0].paths.size(), 1u);
  inst.sources[0].paths_file = dir / "missing";
  feeder_pass(&inst, deps);
  EXPECT_NE(pos(log.text(), "failed to load pathes from external file ["), std::string::npos);
}

// The configured paths alone fill the table, so the single line of the paths file has no room.
TEST_F(FeederTest, AFullPathTableDropsFurtherPathsWithOneLinePerPass) {
  TempDir dir;
  box.absent["http://box1/RPC2"] = {absent_event("/news/clip.mov", 1), absent_event("/news/b.mov", 2)};
  std::vector<std::string> paths;
  for (int i = 0; i < FEEDER_PATHS_MAX; ++i) paths.push_back("/p" + std::to_string(i));
  feeder_source& src = probe_source("T", paths, {});
  src.paths_file = dir / "paths";
  write_file(src.paths_file, "/extra\n");
  feeder_pass(&inst, deps);
  // Two media ids are searched on each of the 8192 table entries, 16384 probes; had /extra been
  // taken, there would be more.
  EXPECT_EQ(transfer.count("ProbeRemote"), 2 * FEEDER_PATHS_MAX);
  std::string text = log.text();
  size_t first = pos(text, "holds 8192 pathes, 1 more dropped");
  ASSERT_NE(first, std::string::npos);
}

// ---- options ---------------------------------------------------------------

int parse(feeder_instance* inst, const std::vector<std::string>& args) {
  TestArgv a("VantrelBoxLibFeeder", args);
  return feeder_opts_parse(inst, a.argc(), a.argv());
}

// Order matters on this command line: a bus belongs to the box before it, and target, path, depth
// and extension belong to the source before them. The early ones, given before any box or source,
// leave no trace in the result.
TEST(FeederOptions, BoxesSourcesAndLimits) {
  feeder_instance inst;
  std::vector<std::string> args{"--target=early", "--path=/early", "--bus=9", "--box=A:1", "--bus=2", "--box=B:2",
                                "--transfer=t:3", "--src-probe", "--target=T", "--path=/in", "--deep-dive=2",
                                "--absent-list=/tmp/x.txt", "--src-lib=l:4", "--target=L"};
  // With A and B this makes twelve boxes; ten are kept and the parse still returns 0.
  for (int i = 0; i < 10; ++i) args.push_back("--box=more" + std::to_string(i) + ":1");
  // These go to the --src-lib source because it was opened last; the 33rd is dropped.
  for (int i = 0; i < 33; ++i) args.push_back("--ext=e" + std::to_string(i));
  ASSERT_EQ(parse(&inst, args), 0);
  ASSERT_EQ(inst.boxes.size(), 10u);
  EXPECT_EQ(inst.boxes[0].bus, 2);
  EXPECT_EQ(inst.boxes[1].bus, 0);
  EXPECT_EQ(inst.boxes[1].url, "http://B:2/RPC2");
  EXPECT_EQ(inst.transfer_url, "http://t:3/RPC2");
  ASSERT_EQ(inst.sources.size(), 2u);
  EXPECT_EQ(inst.sources[0].type, FEEDER_SRC_PROBE);
  EXPECT_EQ(inst.sources[0].target, "T");
  EXPECT_EQ(inst.sources[0].paths, std::vector<std::string>{"/in"});
  EXPECT_EQ(inst.sources[0].depth, 2);
  EXPECT_EQ(inst.sources[1].type, FEEDER_SRC_LIB);
  EXPECT_EQ(inst.sources[1].url, "http://l:4/RPC2");
  EXPECT_EQ(inst.sources[1].exts.size(), 32u);
  EXPECT_EQ(inst.absent_path, "/tmp/x.txt");
  EXPECT_EQ(inst.common.log_file_name, "VantrelBoxLibFeeder.log");

  // Surplus sources are dropped in the same way, ten of twelve staying, whereas an unknown option
  // makes the parse fail.
  feeder_instance many;
  std::vector<std::string> srcs;
  for (int i = 0; i < 12; ++i) srcs.push_back("--src-probe");
  ASSERT_EQ(parse(&many, srcs), 0);
  EXPECT_EQ(many.sources.size(), 10u);
  feeder_instance bad;
  EXPECT_EQ(parse(&bad, {"--nonsense"}), -1);
}

}  // namespace
