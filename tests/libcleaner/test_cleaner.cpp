// The cleaner's pass against in-process fakes of the library and the boxes,
// with a clock that stands wherever the test puts it.
#include <gtest/gtest.h>

#include "cleaner.h"
#include "cleaner_busy.h"
#include "maint_fakes.h"

namespace {

constexpr int64_t DAY = 86400;
// The log lines checked further down spell out times worked out from this value in UTC, so
// changing it means changing those texts too.
constexpr int64_t NOW = 1800000000;

size_t pos(const std::string& text, const std::string& what) { return text.find(what); }

class CleanerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Built here and not as a plain member because it needs the path of the runtime directory.
    // runtime and stop are declared before inst, so both outlive it.
    inst = std::make_unique<cleaner_instance>(runtime.path());
    inst->lib_url = "http://lib/RPC2";
    inst->paths = {"/news"};
    inst->usage_limit = 80;
    inst->confirm_delete = 1;
    inst->stop = &stop;
    deps.lib = &lib;
    deps.box = &box;
    deps.now = [this] { return now; };
    // Stands in for sleeping between passes: it returns at once, counts the call and reports a
    // stop on call number max_waits. The passes therefore run without real time going by.
    deps.wait_stop = [this](int) { return ++waits >= max_waits; };
  }
  // A modification time of 0 lies about 20833 days before NOW, far past the 60 idle days, so an
  // item added with the defaults is old unless the test gives it a play date.
  void add(const std::string& name, int64_t mtime = 0, double dur = 10.0) {
    lib.dirs["/news"].push_back(make_item("/news", name, 1920, 1080, mtime, dur));
  }
  // Sets the play count and the time of the last play, counted back in days from NOW.
  void played(const std::string& full, int64_t days_ago, int64_t count = 1) {
    lib.cues[full] = {count, NOW - days_ago * DAY};
  }
  int run() { return cleaner_run(inst.get(), deps); }

  TempDir runtime;
  LogCapture log;
  FakeLib lib;
  FakeBox box;
  std::atomic<int> stop{0};
  std::unique_ptr<cleaner_instance> inst;
  cleaner_deps deps;
  int64_t now = NOW;
  int waits = 0;
  int max_waits = 1;
};

// The same item may be named with the library's data prefix, without a leading slash or with
// doubled slashes. An object matches by the name without its extension, so /news/a# holds a.mov.
// The last rows guard the edges: ba.mov, a.mov.old and ab# contain the name but are other items.
TEST(CleanerBusy, OriginsInEveryFormAndObjectsKeepTheItem) {
  struct row {
    std::string origin, object;
    bool busy;
  } rows[] = {
      {"/news/a.mov", "", true},
      {"/Vantrel/data/news/a.mov", "", true},
      {"news/a.mov", "", true},
      {"//news//a.mov", "", true},
      {"", "/news/a#", true},
      {"", "/news/a.mov", true},
      {"/news/ba.mov", "", false},
      {"/news/a.mov.old", "", false},
      {"", "/news/ab#", false},
  };
  for (const auto& r : rows) {
    // The item too is asked for with and without its leading slash, and the answer must not depend
    // on it.
    for (const std::string full : {"/news/a.mov", "news/a.mov"}) {
      maint_refs refs;
      auto* e = new librefs_entry();
      // An empty origin is left unset rather than stored, so rows that test the object have an
      // entry with no origin at all. Rows that test the origin get an object that matches nothing.
      if (!r.origin.empty()) e->origin = r.origin;
      e->object = r.object.empty() ? "/other#" : r.object;
      librefs_push(&refs.refs, e);
      BusyIndex index;
      index.add(refs.refs);
      EXPECT_EQ(index.busy(full), r.busy) << "origin [" << r.origin << "] object [" << r.object << "] item " << full;
    }
  }
}

// Listed names and box references in the shapes a library or a box may
// give them: compared in the form the library resolves, and a name that is
// not a plain name below its directory is never judged or deleted (the
// library would delete another file, or one outside the directory).
TEST_F(CleanerTest, NamesAndReferencesMeetInTheLibrarysFormBeforeADelete) {
  // In each row an empty deleted list means the item must survive, and line is the log text that
  // tells why. The rows with a slash after the name or a dot in the path check that both sides are
  // reduced to one form; two..dots.mov checks that dots inside a name do no harm.
  struct row {
    std::string dir, name, origin;
    std::vector<std::string> deleted;
    std::string line;
  } rows[] = {
      {"/news", "onair.mov/", "/news/onair.mov", {}, "BUSY [/news/onair.mov]"},
      {"sub/", "onair.mov/", "/Vantrel/data/sub/onair.mov", {}, "BUSY [sub/onair.mov]"},
      {"/news", "a.mov", "/news/./a.mov", {}, "BUSY [/news/a.mov]"},
      {"/news", "sub//onair.mov", "", {}, "SKIPPED [sub//onair.mov], not a plain name in [/news]"},
      {"/news", "..", "", {}, "SKIPPED [..], not a plain name in [/news]"},
      {"/news", "../news/a.mov", "", {}, "SKIPPED [../news/a.mov], not a plain name in [/news]"},
      {"/news", "Tom & Jerry.mov", "", {}, "SKIPPED [Tom & Jerry.mov], not a plain name in [/news]"},
      {"/news/./", "/free.mov", "/news/onair.mov", {"/news/free.mov"}, "DELETING"},
      {"/news", "two..dots.mov", "", {"/news/two..dots.mov"}, "DELETING"},
  };
  for (const auto& r : rows) {
    // Fresh fakes for each row keep calls and deletions apart, while the log is shared and gathers
    // the lines of all rows.
    FakeLib l;
    FakeBox b;
    l.dirs[r.dir].push_back(make_item(r.dir, r.name));
    if (!r.origin.empty()) b.refs["http://box/RPC2"] = {{r.origin, "/other#"}};
    deps.lib = &l;
    deps.box = &b;
    inst->boxes = {{0, "http://box/RPC2"}};
    inst->paths = {r.dir};
    EXPECT_EQ(run(), 0);
    std::string what = "[" + r.dir + "] [" + r.name + "] origin [" + r.origin + "]";
    EXPECT_EQ(l.deleted, r.deleted) << what;
    if (r.deleted.empty()) {
      // Stronger than an empty deleted list: no delete request may even have been sent.
      EXPECT_EQ(l.count("LibDeleteItem"), 0) << what;
    }
    // The play count has to be asked under the reduced name, such as /news/free.mov, and not under
    // the directory and name as they were listed.
    for (const auto& full : r.deleted) EXPECT_EQ(l.count("LibRegisterCue " + full + " 1"), 1) << what;
  }
  std::string text = log.text();
  for (const auto& r : rows) EXPECT_NE(pos(text, "cleaner_run: " + r.line), std::string::npos) << r.line << "\n" << text;
}

TEST_F(CleanerTest, UsageBelowTheLimitEndsThePassBeforeAnyListing) {
  // Each reply is a result code, the used amount and the total, so this is 79%, one below the
  // limit. The single library call and the untouched box show that the check comes before any
  // other work.
  lib.usage = {{0, 79, 100}};
  box.refs["http://box/RPC2"] = {};
  inst->boxes.push_back({0, "http://box/RPC2"});
  add("a.mov");
  EXPECT_EQ(run(), 0);
  EXPECT_EQ(lib.calls, std::vector<std::string>{"LibDiskUsage"});
  EXPECT_TRUE(box.calls.empty());
  EXPECT_NE(pos(log.text(), "cleaner_run: library usage is 79% < 80%, exiting "), std::string::npos);
}

TEST_F(CleanerTest, DeletingStopsOnceTheUsageFallsUnderTheLimit) {
  // Exactly 80% counts as reaching the limit, so the pass starts. Usage is read again between
  // deletions: a.mov, the one played longest ago, goes, then the reading of 79% spares b.mov.
  lib.usage = {{0, 80, 100}, {0, 80, 100}, {0, 79, 100}};
  add("a.mov");
  add("b.mov");
  played("/news/a.mov", 50);
  played("/news/b.mov", 40);
  EXPECT_EQ(run(), 0);
  EXPECT_EQ(lib.deleted, std::vector<std::string>{"/news/a.mov"});
  std::string text = log.text();
  EXPECT_NE(pos(text, "library usage=80% >= limit=80%"), std::string::npos);
  EXPECT_NE(pos(text, "no more deleting, usage=79% < limit=80%"), std::string::npos);
  // The deleted paths are written to a file in the runtime directory named after the pass's clock,
  // one to a line.
  EXPECT_EQ(read_file(runtime / (std::to_string(NOW) + ".lst")), "/news/a.mov\n");
}

// Figures the library sends as they are: a usage product beyond 64 bits is
// worked out, not wrapped, and a far-future file or play date plus an age
// stays in the future (the item is kept) instead of wrapping into the past.
TEST_F(CleanerTest, FiguresAtTheEndsOfTheirRangesDoNotWrap) {
  // The first case is 2^62 used of 1.5 * 2^62, which is 66.67%, cut to 66; multiplying by 100
  // first would not fit in 64 bits. The other two percentages are held at the limits of a 32-bit
  // int.
  struct Case {
    int64_t used, total;
    const char* line;
  } cases[] = {
      {int64_t{1} << 62, (int64_t{1} << 62) + (int64_t{1} << 61), "library usage is 66% < 80%, exiting "},
      {INT64_MAX, 1, "library usage is 2147483647%"},
      {INT64_MIN, 1, "library usage is -2147483648% < 80%, exiting "},
  };
  for (const Case& c : cases) {
    lib.usage = {{0, c.used, c.total}};
    EXPECT_EQ(run(), 0);
  }
  lib.usage = {{0, int64_t{1} << 62, int64_t{1} << 62}};
  // Items are added only now, at a usage of 100%, so the age checks are reached. Adding 60 idle
  // days (5184000 seconds) to the file time, or 30 played days to the play date, would pass
  // INT64_MAX and wrap into the distant past, making both items look old.
  add("future.mov", INT64_MAX - 10);
  add("played.mov");
  lib.cues["/news/played.mov"] = {1, INT64_MAX - 5};
  EXPECT_EQ(run(), 0);
  EXPECT_TRUE(lib.deleted.empty());
  std::string text = log.text();
  for (const Case& c : cases) EXPECT_NE(pos(text, std::string("cleaner_run: ") + c.line), std::string::npos) << c.line;
  EXPECT_NE(pos(text, "library usage is 100%"), std::string::npos);
  EXPECT_NE(pos(text, "IDLE IGNORED [/news/future.mov]"), std::string::npos);
  EXPECT_NE(pos(text, "TOO FRESH [/news/played.mov]"), std::string::npos);
}

TEST_F(CleanerTest, FailedOrEmptyUsageSkipsThePass) {
  // A total of zero gives no percentage and is reported as -22, EINVAL negated, while a failed
  // call keeps its own code.
  for (FakeLib::usage_reply u : {FakeLib::usage_reply{0, 50, 0}, FakeLib::usage_reply{-14, 0, 0}}) {
    FakeLib l;
    l.usage = {u};
    l.dirs["/news"].push_back(make_item("/news", "a.mov"));
    deps.lib = &l;
    // With a limit of 0 any valid usage would let the pass go on, so it can only be the unusable
    // reply that ends it before the listing.
    inst->usage_limit = 0;
    EXPECT_EQ(run(), 0);
    EXPECT_EQ(l.calls, std::vector<std::string>{"LibDiskUsage"});
  }
  std::string text = log.text();
  EXPECT_NE(pos(text, "cleaner_run: vantrel_lib_state(http://lib/RPC2) failed with r=-22"), std::string::npos);
  EXPECT_NE(pos(text, "cleaner_run: vantrel_lib_state(http://lib/RPC2) failed with r=-14"), std::string::npos);
}

// With the default 30 days, the plays 35 and 40 days ago are old enough and the one 10 days ago is
// not. The older play goes first although it is listed last. busy.mov has the oldest play of all
// and is kept only by the box's reference.
TEST_F(CleanerTest, PlayedItemsGoOldestFirstAndFreshAndBusyOnesStay) {
  inst->boxes.push_back({1, "http://box/RPC2"});
  box.refs["http://box/RPC2"] = {{"/news/busy.mov", "/news/busy#"}};
  add("fresh.mov");
  add("old35.mov");
  add("busy.mov");
  add("old40.mov");
  played("/news/fresh.mov", 10);
  played("/news/old35.mov", 35, 3);
  played("/news/busy.mov", 100);
  played("/news/old40.mov", 40, 7);
  EXPECT_EQ(run(), 0);
  EXPECT_EQ(lib.deleted, (std::vector<std::string>{"/news/old40.mov", "/news/old35.mov"}));
  EXPECT_EQ(box.calls, std::vector<std::string>{"http://box/RPC2 1 2"});
  EXPECT_EQ(read_file(runtime / (std::to_string(NOW) + ".lst")), "/news/old40.mov\n/news/old35.mov\n");
  std::string text = log.text();
  size_t d40 = pos(text, "DELETING [2026-12-06 08:00:00] [/news/old40.mov] was played 7 times");
  size_t d35 = pos(text, "DELETING [2026-12-11 08:00:00] [/news/old35.mov] was played 3 times");
  // Finding both lines is required first, as the order check below could pass with one of them
  // missing.
  ASSERT_NE(d40, std::string::npos) << text;
  ASSERT_NE(d35, std::string::npos);
  EXPECT_LT(d40, d35);
  EXPECT_NE(pos(text, "BUSY [/news/busy.mov]"), std::string::npos);
  EXPECT_NE(pos(text, "TOO FRESH [/news/fresh.mov]"), std::string::npos);
  // The box was asked, and busy was never asked for its play count.
  EXPECT_EQ(lib.count("LibRegisterCue /news/busy.mov"), 0);
  EXPECT_EQ(lib.count("LibRegisterCue /news/old40.mov 1"), 1);
}

// Usage cannot fall when nothing is deleted, so the reporting does not stop early: both old items
// are logged, in the order in which they would have gone.
TEST_F(CleanerTest, WithoutConfirmEveryKeptItemIsReportedAndNothingDeleted) {
  inst->confirm_delete = 0;
  add("old35.mov");
  add("old40.mov");
  played("/news/old35.mov", 35);
  played("/news/old40.mov", 40);
  EXPECT_EQ(run(), 0);
  EXPECT_TRUE(lib.deleted.empty());
  EXPECT_EQ(lib.count("LibDeleteItem"), 0);
  std::string text = log.text();
  EXPECT_LT(pos(text, "[/news/old40.mov] was played"), pos(text, "[/news/old35.mov] was played"));
  // Finding the later line also proves that the earlier one exists, since a missing text would be
  // npos and fail the comparison above.
  EXPECT_NE(pos(text, "[/news/old35.mov] was played"), std::string::npos);
}

// An item that was never played is judged by its file time against age_idle. 61 days is past the
// limit of 60 and 59 is not. An age_idle of 0 does not mean delete at once: it keeps such items
// whatever their age, even at 400 days.
TEST_F(CleanerTest, NeverPlayedItemsFollowTheirFileTimesOnTheInjectedClock) {
  struct row {
    int age_idle;
    int64_t days_after;
    const char* line;  // nullptr: deleted
  } rows[] = {
      {0, 400, "FORCE IGNORED [/news/a.mov]"},
      {60, 61, nullptr},
      {60, 59, "IDLE IGNORED [/news/a.mov]"},
  };
  for (const auto& r : rows) {
    FakeLib l;
    l.dirs["/news"].push_back(make_item("/news", "a.mov", 1920, 1080, NOW - r.days_after * DAY));
    deps.lib = &l;
    inst->age_idle = r.age_idle;
    EXPECT_EQ(run(), 0);
    EXPECT_EQ(l.deleted.size(), r.line ? 0u : 1u) << r.age_idle << " " << r.days_after;
  }
  std::string text = log.text();
  EXPECT_NE(pos(text, "FORCE IGNORED [/news/a.mov]"), std::string::npos);
  EXPECT_NE(pos(text, "IDLE IGNORED [/news/a.mov]"), std::string::npos);
}

TEST_F(CleanerTest, ChangeTimeCountsWhenLaterThanTheModification) {
  auto item = make_item("/news", "a.mov", 1920, 1080, NOW - 100 * DAY);
  // The later of the two times counts. A copy that preserves its modification time can look 100
  // days old on arrival, but its change time, here 10 days back, shows how recent it is.
  item->ctime = NOW - 10 * DAY;
  lib.dirs["/news"].push_back(std::move(item));
  EXPECT_EQ(run(), 0);
  EXPECT_TRUE(lib.deleted.empty());
  EXPECT_NE(pos(log.text(), "IDLE IGNORED [/news/a.mov]"), std::string::npos);
}

// Both items were played 100 days ago and are old enough to go, so the length alone decides: 2
// seconds is below the minimum of 10, 12 is not.
TEST_F(CleanerTest, ShortItemsStay) {
  inst->minimal_duration = 10;
  add("short.mov", 0, 2.0);
  add("long.mov", 0, 12.0);
  played("/news/short.mov", 100);
  played("/news/long.mov", 100);
  EXPECT_EQ(run(), 0);
  EXPECT_EQ(lib.deleted, std::vector<std::string>{"/news/long.mov"});
  EXPECT_NE(pos(log.text(), "TOO SHORT [/news/short.mov], (2.000000 < 10)"), std::string::npos);
}

TEST_F(CleanerTest, APlayCountThatCannotBeReadKeepsTheItem) {
  // Without a play count the item must not pass for one that was never played: with its file time
  // of 0 it would then be idle long enough to be deleted.
  lib.cue_result = -14;
  add("a.mov");
  EXPECT_EQ(run(), 0);
  EXPECT_TRUE(lib.deleted.empty());
  EXPECT_NE(pos(log.text(), "vantrel_lib_register_cue(/news/a.mov) failed with r=-14, kept"), std::string::npos);
}

TEST_F(CleanerTest, ListingGoesByPagesOf200AndEndsAtAnEmptyPage) {
  for (int i = 0; i < 450; ++i) add("c" + std::to_string(1000 + i) + ".mov", 0, 10.0);
  inst->confirm_delete = 0;
  EXPECT_EQ(run(), 0);
  // The pages start at 0, 200, 400 and 600. The third brings only 50 items and the listing still
  // goes on until a page comes back empty.
  EXPECT_EQ(lib.count("LibListItems"), 4);
  EXPECT_EQ(lib.count("LibListItems /news 600 200"), 1);
  // One play count query for each listed item, none skipped or repeated at the page borders.
  EXPECT_EQ(lib.count("LibRegisterCue"), 450);
  std::string text = log.text();
  EXPECT_NE(pos(text, "read 50 items, now 450 items"), std::string::npos);
}

TEST_F(CleanerTest, AFailedListingOrDeleteEndsOnlyItsPart) {
  // The result applies to the whole fake, so the listing of /news fails too; the pass still ends
  // with 0.
  lib.list_result = -2;
  inst->paths = {"/gone", "/news"};
  EXPECT_EQ(run(), 0);
  EXPECT_NE(pos(log.text(), "cleaner_run: vantrel_lib_list_items2(http://lib/RPC2, /gone, 0, 200) failed with -2"),
            std::string::npos);

  FakeLib l;
  l.delete_result = -13;
  l.dirs["/news"].push_back(make_item("/news", "a.mov"));
  l.dirs["/news"].push_back(make_item("/news", "b.mov"));
  deps.lib = &l;
  inst->paths = {"/news"};
  EXPECT_EQ(run(), 0);
  // Both items could be deleted, but the first refusal ends the deleting, so b.mov is not tried.
  // The pass itself still returns 0.
  EXPECT_EQ(l.count("LibDeleteItem"), 1);
}

// Without a box's references an item in use cannot be told from a free one, so this failure is
// treated more strictly than a failed listing: run() returns the box's code, nothing is listed,
// and the sleep interval does not bring another pass.
TEST_F(CleanerTest, AFailingBoxListEndsTheRunAlsoWithASleepInterval) {
  box.result = -14;
  inst->boxes.push_back({3, "http://box/RPC2"});
  inst->sleep_interval = 3600;
  max_waits = 100;
  add("a.mov");
  EXPECT_EQ(run(), -14);
  EXPECT_EQ(waits, 0);
  EXPECT_EQ(lib.count("LibListItems"), 0);
  EXPECT_NE(pos(log.text(), "cleaner_run: vantrelbox_lib_list(http://box/RPC2, 3, 2) failed with r=-14"),
            std::string::npos);
}

// Usage of 1% ends each pass right after its check, so the usage calls count the passes. The third
// wait reports the stop, giving three passes.
TEST_F(CleanerTest, PassesRepeatUntilTheWaitSeesAStop) {
  inst->sleep_interval = 5;
  lib.usage = {{0, 1, 100}};
  max_waits = 3;
  EXPECT_EQ(run(), 0);
  EXPECT_EQ(lib.count("LibDiskUsage"), 3);
  EXPECT_NE(pos(log.text(), "cleaner_run: will sleep for 5 seconds"), std::string::npos);
}

// ---- options ---------------------------------------------------------------

int parse(cleaner_instance* inst, const std::vector<std::string>& args) {
  TestArgv a("VantrelBoxLibCleaner", args);
  return cleaner_opts_parse(inst, a.argc(), a.argv());
}

TEST(CleanerOptions, DefaultsBoxesAndLimits) {
  cleaner_instance inst;
  EXPECT_EQ(inst.runtime_dir, "/Vantrel/runtime/cleaner");
  // A bus belongs to the box named before it. The leading --bus=5 has no box yet and shows up in
  // neither, the 2 goes to h1, and h2 keeps 0.
  ASSERT_EQ(parse(&inst, {"--bus=5", "--box=h1:1", "--bus", "2", "--box=h2:2", "--lib=l:3", "--path=/a",
                          "--path", "news", "--confirm-delete", "--confirm-delete"}),
            0);
  EXPECT_EQ(inst.age_played, 30);
  EXPECT_EQ(inst.age_idle, 60);
  EXPECT_EQ(inst.usage_limit, 80);
  EXPECT_EQ(inst.common.log_file_name, "VantrelBoxLibCleaner.log");
  EXPECT_EQ(inst.common.log_rotate_interval, 86400);
  ASSERT_EQ(inst.boxes.size(), 2u);
  EXPECT_EQ(inst.boxes[0].url, "http://h1:1/RPC2");
  EXPECT_EQ(inst.boxes[0].bus, 2);
  EXPECT_EQ(inst.boxes[1].bus, 0);
  EXPECT_EQ(inst.lib_url, "http://l:3/RPC2");
  EXPECT_EQ(inst.paths, (std::vector<std::string>{"/a", "news"}));
  // The option is counted rather than switched on, so giving it twice makes 2.
  EXPECT_EQ(inst.confirm_delete, 2);

  cleaner_instance many;
  std::vector<std::string> args;
  for (int i = 0; i < 10; ++i) args.push_back("--box=b" + std::to_string(i) + ":1");
  for (int i = 0; i < 40; ++i) args.push_back("--path=/p" + std::to_string(i));
  // Zero is accepted as a value of its own, and 010 is read as decimal 10, not as octal 8.
  args.insert(args.end(), {"--age-idle=0", "--age-played=010", "--lib-usage-limit=0", "--sleep-interval=3600",
                           "--minimal-duration=10"});
  ASSERT_EQ(parse(&many, args), 0);
  // Ten boxes and forty paths are given, but only 8 and 32 are kept. As with the other repeated
  // options, the surplus is no parse error.
  EXPECT_EQ(many.boxes.size(), 8u);
  EXPECT_EQ(many.paths.size(), 32u);
  EXPECT_EQ(many.age_idle, 0);
  EXPECT_EQ(many.age_played, 10);
  EXPECT_EQ(many.usage_limit, 0);
  EXPECT_EQ(many.sleep_interval, 3600);
  EXPECT_EQ(many.minimal_duration, 10);
}

TEST(CleanerOptions, AnOptionsFileNeverUndoesAnEarlierLogName) {
  TempDir dir;
  // Blank lines and lines starting with # are skipped, and the spaces around an option are
  // trimmed.
  write_file(dir / "opts", "--path=/from-file\n# comment\n\n  --age-idle=7  \n");
  cleaner_instance inst;
  // A bare argument is taken as the options file. It is read after the log name was set, so the
  // default name must not be put back while the file's options are applied.
  ASSERT_EQ(parse(&inst, {"--log-file-name=/x/my.log", dir / "opts"}), 0);
  EXPECT_EQ(inst.common.log_file_name, "/x/my.log");
  EXPECT_EQ(inst.paths, std::vector<std::string>{"/from-file"});
  EXPECT_EQ(inst.age_idle, 7);
  EXPECT_EQ(inst.options_file, dir / "opts");
}

TEST(CleanerOptions, RefusedOptions) {
  cleaner_instance a, b, c;
  EXPECT_EQ(parse(&a, {"--no-such"}), -1);
  EXPECT_EQ(parse(&b, {"--age-idle=ten"}), -1);
  // Help returns -1 like a refused option, so a caller that stops on -1 does not go on to a
  // cleaning pass.
  EXPECT_EQ(parse(&c, {"--help"}), -1);
}

}  // namespace
