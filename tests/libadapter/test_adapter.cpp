// The adapter's matching, journal following and queue against an
// in-process fake of the library.
#include <gtest/gtest.h>

#include <thread>

#include "adapter.h"
#include "maint_fakes.h"

namespace {

// A text that is absent gives npos, the largest size_t, which sorts after every real position.
// Comparisons of order therefore need a check that the later text was found.
size_t pos(const std::string& text, const std::string& what) { return text.find(what); }

TEST(AdapterMatch, DirectoriesInAnyFormHoldScannedAndJournalNames) {
  for (const std::string dir : {"news", "/news", "/news/", "//news"}) {
    adapter_ctx ctx;
    ctx.paths = {dir};
    ctx.width = 1920;
    for (const std::string from : {"news", "/news", "/news/"}) {
      EXPECT_EQ(is_to_convert(&ctx, make_item(from, "a.mov", 1440).get()), 1) << dir << " " << from;
      EXPECT_EQ(is_to_convert(&ctx, make_item(from, "a.mov", 1920).get()), 0) << dir << " " << from;
    }
    // A configured directory holds only the items directly in it: neither its subdirectory nor a
    // name that merely begins with the same letters matches.
    EXPECT_EQ(is_to_convert(&ctx, make_item("/news/sub", "a.mov", 1440).get()), 0) << dir;
    EXPECT_EQ(is_to_convert(&ctx, make_item("/newsroom", "a.mov", 1440).get()), 0) << dir;
  }
  // The root is the exception and reaches items at any depth. Width has no target here, while the
  // height and both parts of the frame rate differ, giving 3 where a differing width alone gave 1.
  // The result is thus more than a yes or no.
  adapter_ctx root;
  root.paths = {"/"};
  root.height = 1080;
  root.rate_num = 25;
  root.rate_den = 1;
  auto item = make_item("/deep/down", "b.mov", 1920, 720);
  item->rate_num = 30000;
  item->rate_den = 1001;
  EXPECT_EQ(is_to_convert(&root, item.get()), 3);
  // Without a path nothing matches, and without any target value nothing is found to differ; both
  // give 0.
  adapter_ctx none;
  none.width = 1920;
  EXPECT_EQ(is_to_convert(&none, make_item("/news", "a.mov", 1440).get()), 0);
  adapter_ctx unchecked;
  unchecked.paths = {"/news"};
  EXPECT_EQ(is_to_convert(&unchecked, make_item("/news", "a.mov", 1440).get()), 0);
}

// The index and the number in the newest entry are separate arguments because the index counts
// entries ever made, while the list carries only the newest count of them.
maint_lib_totals journal(int64_t idx, int first, int count) {
  // Entries newest first: "+/e<idx>" down to "+/e<idx-count+1>".
  maint_lib_totals t;
  t.amend_idx = idx;
  for (int i = 0; i < count; ++i) t.amend.push_back("+/e" + std::to_string(first - i));
  return t;
}

TEST(AdapterJournal, NewEntriesOldestFirstAtMostThoseReturned) {
  JournalFollower f;
  EXPECT_TRUE(f.take(journal(100, 100, 64)).empty());  // the first poll only records
  EXPECT_TRUE(f.take(journal(100, 100, 64)).empty());
  // The index moved by 70 but only 64 entries came back, so e101 to e106 are out of reach. What is
  // left runs from 170 - 64 + 1 = 107 up to 170, turned round to oldest first.
  auto jump = f.take(journal(170, 170, 64));
  ASSERT_EQ(jump.size(), 64u);
  EXPECT_EQ(jump.front(), "+/e107");
  EXPECT_EQ(jump.back(), "+/e170");
  auto three = f.take(journal(173, 173, 64));
  EXPECT_EQ(three, (std::vector<std::string>{"+/e171", "+/e172", "+/e173"}));
  // A library that started again: the index is taken as it comes.
  EXPECT_TRUE(f.take(journal(5, 5, 5)).empty());
  // The drop from 173 to 5 was only recorded, like a first poll. From there 6 - 5 = 1 new entry is
  // taken.
  EXPECT_EQ(f.take(journal(6, 6, 6)), std::vector<std::string>{"+/e6"});
}

class AdapterQueueTest : public ::testing::Test {
 protected:
  // The three lettered files have the wrong width and qualify for converting; hd.mov already has
  // the wanted one. The fake's item table uses the leading slash of journal names, although the
  // configured path has none.
  void SetUp() override {
    ctx.paths = {"news"};
    ctx.width = 1920;
    ctx.stop = &stop;
    deps.lib = &lib;
    for (const char* n : {"a.mov", "b.mov", "c.mov"}) lib.meta[std::string("/news/") + n] = make_item("/news", n, 1440);
    lib.meta["/news/hd.mov"] = make_item("/news", "hd.mov", 1920);
  }
  // Reads the queue without its lock, which is fine as long as no converter thread is running.
  std::vector<std::string> queued() {
    std::vector<std::string> out;
    for (const auto& i : ctx.queue) out.emplace_back(i->path);
    return out;
  }
  LogCapture log;
  FakeLib lib;
  std::atomic<int> stop{0};
  adapter_ctx ctx;
  adapter_deps deps;
};

TEST_F(AdapterQueueTest, ScanPagesQueueWhatDiffers) {
  // Odd numbers get the wrong width, so 225 of the 450 items qualify and c1 is the first of them.
  for (int i = 0; i < 450; ++i) lib.dirs["news"].push_back(make_item("news", "c" + std::to_string(i) + ".mov", i % 2 ? 1440 : 1920));
  adapter_scan(&ctx, deps);
  EXPECT_EQ(ctx.queue.size(), 225u);
  // Pages start at 0, 200 and 400, the last holding 50 items. The fourth call shows that a short
  // page does not end the scan.
  EXPECT_EQ(lib.count("LibListItems news"), 4);
  EXPECT_EQ(lib.count("LibListItems news 400 200"), 1);
  EXPECT_EQ(std::string(ctx.queue.front()->path), "news/c1.mov");
  EXPECT_NE(pos(log.text(), "watch_run: enqeued [news/c1.mov]"), std::string::npos);
}

TEST_F(AdapterQueueTest, JournalEntriesAddDropAndRefuse) {
  lib.dirs["news"].push_back(make_item("news", "a.mov", 1440));
  adapter_scan(&ctx, deps);
  adapter_journal_entry(&ctx, deps, "+/news/a.mov");   // the scanned item again
  adapter_journal_entry(&ctx, deps, "+/news/b.mov");
  adapter_journal_entry(&ctx, deps, "+/news/hd.mov");  // right already
  adapter_journal_entry(&ctx, deps, "+/news/gone.mov");
  adapter_journal_entry(&ctx, deps, "&/news/sub");
  // The scan queued a.mov without a leading slash and the journal names it with one; both mean the
  // same item, so it is queued once, in the form that came first. The removal below has to match
  // across the two forms as well.
  EXPECT_EQ(queued(), (std::vector<std::string>{"news/a.mov", "/news/b.mov"}));
  adapter_journal_entry(&ctx, deps, "-/news/a.mov");
  EXPECT_EQ(queued(), std::vector<std::string>{"/news/b.mov"});
  std::string text = log.text();
  EXPECT_NE(pos(text, "watch_run: already enqeued [/news/a.mov] at 0"), std::string::npos);
  EXPECT_NE(pos(text, "watch_run: dropped from queue [news/a.mov]"), std::string::npos);
  // -2 is ENOENT negated: an item that vanished between its journal entry and the lookup is logged
  // and not queued.
  EXPECT_NE(pos(text, "watch_run: vantrel_lib_meta_item(/news/gone.mov) failed, r=-2"), std::string::npos);
  EXPECT_NE(pos(text, "watch_run: FAILED TO PARSE {&/news/sub}"), std::string::npos);
  EXPECT_NE(pos(text, "watch_run: {-/news/a.mov}"), std::string::npos);
}

TEST_F(AdapterQueueTest, TheConverterTakesTheNewestFirst) {
  for (const char* n : {"+/news/a.mov", "+/news/b.mov", "+/news/c.mov"}) adapter_journal_entry(&ctx, deps, n);
  // No media path for any: each is logged and dropped in the converter's order.
  std::thread t([this] { adapter_converter(&ctx, deps); });
  ASSERT_TRUE([&] {
    for (int i = 0; i < 1000; ++i) {
      // Three lookups mean the converter has taken all three items. The loop allows 1000 waits of
      // 10 ms, about ten seconds, before giving up.
      if (lib.count("LibBasenameItem") == 3) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }());
  {
    // The flag is set under the queue's lock, so the converter cannot check it, miss the
    // notification and then sleep on. Notifying wakes it if it is already waiting.
    std::lock_guard<std::mutex> g(ctx.queue_lock);
    ctx.stopping = true;
    ctx.queue_cond.notify_all();
  }
  t.join();
  std::string text = log.text();
  size_t c = pos(text, "converter: item->full=[/news/c.mov]");
  size_t b = pos(text, "converter: item->full=[/news/b.mov]");
  size_t a = pos(text, "converter: item->full=[/news/a.mov]");
  // With a found, b before a and c before b also prove that those two lines exist, since a missing
  // one would be npos.
  ASSERT_NE(a, std::string::npos);
  EXPECT_LT(c, b);
  EXPECT_LT(b, a);
  EXPECT_NE(pos(text, "converter: vantrel_lib_basename_item(/news/c.mov) failed, r=-2"), std::string::npos);
}

int parse(adapter_ctx* ctx, const std::vector<std::string>& args) {
  TestArgv a("VantrelLibAdapter", args);
  return adapter_opts_parse(ctx, a.argc(), a.argv());
}

// Values are accepted both after an equals sign and as the next argument, and the encoder
// arguments keep their order. The equals form also carries a value that itself starts with a dash,
// such as -vf.
TEST(AdapterOptions, ValuesInOrderAndLimits) {
  adapter_ctx ctx;
  std::vector<std::string> args{"--lib=l:1", "--ffmpeg-path", "ffmpeg", "--ffmpeg-arg=-vf", "--ffmpeg-arg",
                                "scale=1920:1080", "--media-width=1920", "--media-height=1080",
                                "--media-framerate-num=25", "--media-framerate-den=1"};
  for (int i = 0; i < 130; ++i) args.push_back("--path=/p" + std::to_string(i));
  ASSERT_EQ(parse(&ctx, args), 0);
  EXPECT_EQ(ctx.lib_url, "http://l:1/RPC2");
  EXPECT_EQ(ctx.encoder_path, "ffmpeg");
  EXPECT_EQ(ctx.encoder_args, (std::vector<std::string>{"-vf", "scale=1920:1080"}));
  // 130 paths are given and 128 kept. The surplus is dropped without an error, as the parse still
  // returns 0.
  EXPECT_EQ(ctx.paths.size(), 128u);
  EXPECT_EQ(ctx.width, 1920);
  EXPECT_EQ(ctx.height, 1080);
  EXPECT_EQ(ctx.rate_num, 25);
  EXPECT_EQ(ctx.rate_den, 1);
  EXPECT_EQ(ctx.common.log_file_name, "VantrelBoxLibAdapter.log");
  adapter_ctx bad;
  EXPECT_EQ(parse(&bad, {"--media-width=wide"}), -1);
  EXPECT_EQ(parse(&bad, {"--unknown"}), -1);
}

}  // namespace
