// The directory watcher on real temp trees with real inotify, with the
// stand-in creator registering what it queues.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "amend.h"
#include "lib_test_support.h"
#include "meta_store.h"
#include "watch.h"

using namespace libtest;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// A running library on <tmp>/data and <tmp>/meta: creator stand-in, watcher
// and its thread, stopped in the right order at the end.
class Library {
 public:
  // stop is declared above ctx, so it is built first and destroyed last. ctx holds a pointer to it
  // for its whole life, which makes that member order matter.
  explicit Library(const std::string& base) : ctx(make_ctx(base)) { ctx->stop = &stop; }
  ~Library() { shutdown(); }
  // The creator exists before the watcher starts, so whatever the first scan queues has a taker. A
  // failing ASSERT here leaves only this function; the test body carries on.
  void start() {
    creator = std::make_unique<StandInCreator>(ctx.get());
    ASSERT_EQ(watch_init(ctx.get()), 0);
    ASSERT_EQ(watch_run(ctx.get()), 0);
  }
  // The done flag lets a test call this early and the destructor call it again without a second
  // teardown. The watcher thread is joined before the creator stops and before anything is
  // released. ctx itself stays alive, so a test can still read the journal afterwards.
  void shutdown() {
    if (done) return;
    done = true;
    stop = 1;
    watch_join(ctx.get());
    if (creator) creator->stop();
    watch_release(ctx.get());
    meta_release(ctx.get());
  }
  // Polls the journal rather than waiting for a new entry, so one pushed before the call counts as
  // well.
  bool has_entry(const std::string& e, std::chrono::milliseconds timeout = 5000ms) {
    return wait_until(
        [&] {
          auto j = journal(ctx.get());
          return std::find(j.begin(), j.end(), e) != j.end();
        },
        timeout);
  }
  // Position of an entry counted from the oldest (push order); -1 if absent.
  int push_pos(const std::string& e) {
    auto j = journal(ctx.get());
    auto it = std::find(j.begin(), j.end(), e);
    // The journal lists the newest entry first. With [C, B, A], A gives 1 and C gives 3, so a
    // smaller number means pushed earlier. For a repeated entry this is the place of its newest
    // copy.
    return it == j.end() ? -1 : static_cast<int>(j.end() - it);
  }
  std::atomic<int> stop{0};
  std::unique_ptr<lib_ctx> ctx;
  std::unique_ptr<StandInCreator> creator;
  bool done = false;
};

// Compares the whole set, so an unwanted extra path fails it just as a missing one does. Polling
// lets the set pass through intermediate states until the timeout.
bool registered_is(lib_ctx* ctx, const std::set<std::string>& want, std::chrono::milliseconds timeout = 5000ms) {
  return wait_until([&] { return registered_paths(ctx) == want; }, timeout);
}

}  // namespace

TEST(Watch, ScanRegistersMediaAndJournalsDirectories) {
  TempDir t;
  for (const char* f : {"clip.mxf", "Clip2.MXF", ".hidden.mxf", "~tmp.mxf", "notes.txt", "news/hd.mov",
                        "sub/deeper/x.mov"})
    write_file(t / (std::string("data/") + f), "x");
  Library lib(t.path());
  lib.start();
  const std::set<std::string> want{"/clip.mxf", "/Clip2.MXF", "/news/hd.mov", "/sub/deeper/x.mov"};
  ASSERT_TRUE(registered_is(lib.ctx.get(), want));
  // The registered set says nothing about the directory entries, so the index is awaited too: four
  // files plus four directories (the root, news, sub and sub/deeper) make 8.
  ASSERT_TRUE(wait_until([&] { return lib.ctx->amend_idx == 8; }, 3000ms));
  auto j = journal(lib.ctx.get());
  EXPECT_EQ(std::set<std::string>(j.begin(), j.end()),
            (std::set<std::string>{"+/clip.mxf", "+/Clip2.MXF", "+/news/hd.mov", "+/sub/deeper/x.mov", "&", "&/news",
                                   "&/sub", "&/sub/deeper"}));
  // A directory is journaled after the directories below it, with the root, written as a bare &,
  // behind them.
  EXPECT_LT(lib.push_pos("&/sub/deeper"), lib.push_pos("&/sub"));
  EXPECT_LT(lib.push_pos("&/sub"), lib.push_pos("&"));
  EXPECT_LT(lib.push_pos("&/news"), lib.push_pos("&"));
}

TEST(Watch, EventsFollowTheTree) {
  TempDir t;
  write_file(t / "meta/gone.mxf/desc.txt", "format.duration=1\n");  // media vanished while stopped
  write_file(t / "meta/gonedir/x.mxf/desc.txt", "");
  write_file(t / "data/keep.mxf", "k");
  write_file(t / "meta/keep.mxf/desc.txt", "k");
  write_file(t / "meta/keep.mxf/stray/file", "");  // a dir inside an item's meta dir
  write_file(t / "meta/stray.txt", "");            // a file where a directory belongs
  Library lib(t.path());
  lib.start();
  // No waiting here: the leftovers under meta have to be gone by the time start() returns, while
  // the description of an item that still has its media stays.
  EXPECT_FALSE(exists(t / "meta/gone.mxf"));
  EXPECT_FALSE(exists(t / "meta/gonedir"));
  EXPECT_FALSE(exists(t / "meta/keep.mxf/stray"));
  EXPECT_FALSE(exists(t / "meta/stray.txt"));
  EXPECT_TRUE(exists(t / "meta/keep.mxf/desc.txt"));

  // The .part file becomes media only through the rename, so the + entry has to come from the move
  // and not from the file's creation or closing.
  write_file(t / "data/x.part", "partial");
  ASSERT_EQ(rename((t / "data/x.part").c_str(), (t / "data/new.mxf").c_str()), 0);
  ASSERT_TRUE(lib.has_entry("+/new.mxf"));
  write_file(t / "meta/new.mxf/desc.txt", "made by the creator");
  ASSERT_EQ(unlink((t / "data/new.mxf").c_str()), 0);
  ASSERT_TRUE(lib.has_entry("-/new.mxf"));
  EXPECT_TRUE(wait_until([&] { return !exists(t / "meta/new.mxf"); }, 2000ms));

  fs::create_directory(t / "data/live");
  // Waiting for the directory's entry first puts the arrival of a.mxf after it. The file is
  // prepared in stage, outside the watched tree, and so appears under live in one complete step.
  ASSERT_TRUE(lib.has_entry("&/live"));
  write_file(t / "stage/a.mxf", "a");
  ASSERT_EQ(rename((t / "stage/a.mxf").c_str(), (t / "data/live/a.mxf").c_str()), 0);
  ASSERT_TRUE(lib.has_entry("+/live/a.mxf"));
  write_file(t / "meta/live/a.mxf/desc.txt", "");
  fs::remove_all(t / "data/live");
  ASSERT_TRUE(lib.has_entry("^/live"));
  ASSERT_TRUE(lib.has_entry("-/live/a.mxf"));
  // remove_all empties a directory before removing it, and the journal has to keep that order: the
  // item goes first, then its directory.
  EXPECT_LT(lib.push_pos("-/live/a.mxf"), lib.push_pos("^/live"));
  EXPECT_TRUE(wait_until([&] { return !exists(t / "meta/live"); }, 2000ms));

  // A copy: created, then closed after writing; hidden and temporary names
  // are never queued.
  write_file(t / "data/copy.mov", std::string(100000, 'c'));
  write_file(t / "data/.h.mxf", "h");
  write_file(t / "data/~t.mxf", "t");
  ASSERT_TRUE(lib.has_entry("+/copy.mov"));
  EXPECT_TRUE(registered_is(lib.ctx.get(), {"/keep.mxf", "/copy.mov"}));
  // A moved-in directory with content.
  write_file(t / "stage/d/inner.mxf", "i");
  // Moving a directory in raises an inotify event for the directory alone, none for the files
  // inside it. inner.mxf can be found only by scanning what arrived.
  ASSERT_EQ(rename((t / "stage/d").c_str(), (t / "data/d").c_str()), 0);
  ASSERT_TRUE(lib.has_entry("+/d/inner.mxf"));
  EXPECT_TRUE(lib.has_entry("&/d"));
  // Moved out: unregistered with its meta.
  ASSERT_EQ(rename((t / "data/copy.mov").c_str(), (t / "stage/copy.mov").c_str()), 0);
  ASSERT_TRUE(lib.has_entry("-/copy.mov"));
}

// Following the links would do harm in two ways: loop leads back to data, so a scan would go round
// in it, and the two links under meta lead to outside, whose files would be removed as leftovers.
// The links themselves are to go, their targets to stay.
TEST(Watch, LinksAreNeverFollowed) {
  TempDir t;
  write_file(t / "data/top.mxf", "t");
  write_file(t / "data/a/f.mxf", "f");
  ASSERT_EQ(symlink("..", (t / "data/a/loop").c_str()), 0);
  ASSERT_EQ(symlink("top.mxf", (t / "data/link.mxf").c_str()), 0);
  write_file(t / "outside/precious.mxf", "p");
  write_file(t / "outside/sub/also.txt", "p");
  write_file(t / "meta/top.mxf/desc.txt", "");
  ASSERT_EQ(symlink((t / "outside").c_str(), (t / "meta/X").c_str()), 0);
  ASSERT_EQ(symlink((t / "outside").c_str(), (t / "meta/top.mxf/evil").c_str()), 0);
  Library lib(t.path());
  lib.start();
  ASSERT_TRUE(registered_is(lib.ctx.get(), {"/top.mxf", "/a/f.mxf"}));
  EXPECT_FALSE(exists(t / "meta/X"));
  EXPECT_FALSE(exists(t / "meta/top.mxf/evil"));
  EXPECT_TRUE(exists(t / "outside/precious.mxf"));
  EXPECT_TRUE(exists(t / "outside/sub/also.txt"));
  // A link made while running is no item either.
  ASSERT_EQ(symlink("top.mxf", (t / "data/l2.mxf").c_str()), 0);
  // inotify delivers events in order, so once the marker's entry is there the link made before it
  // has been dealt with, and its absence from the registered set means something.
  write_file(t / "data/marker.mxf", "m");
  ASSERT_TRUE(lib.has_entry("+/marker.mxf"));
  // (a file registered at its creation is queued again when closed)
  EXPECT_TRUE(registered_is(lib.ctx.get(), {"/top.mxf", "/a/f.mxf", "/marker.mxf"}));
  // Stopping everything first keeps the journal from changing between the copy and the counts.
  lib.shutdown();
  auto j = journal(lib.ctx.get());
  EXPECT_EQ(std::count(j.begin(), j.end(), "+/top.mxf"), 1);
  EXPECT_EQ(std::count(j.begin(), j.end(), "&/a/loop"), 0);
}

TEST(Watch, OverflowReconciles) {
  TempDir t;
  write_file(t / "data/keep.mxf", "k");
  write_file(t / "data/old.mxf", "o");
  write_file(t / "data/changed.mxf", "c");
  fs::create_directories(t / "data/bulk");
  fs::create_directories(t / "data/vanish/deep");
  Library lib(t.path());
  lib.start();
  ASSERT_TRUE(registered_is(lib.ctx.get(), {"/keep.mxf", "/old.mxf", "/changed.mxf"}));
  write_file(t / "meta/keep.mxf/desc.txt", "untouched");
  write_file(t / "meta/keep.mxf/user.note", "placed by hand");
  write_file(t / "meta/old.mxf/desc.txt", "");

  // Each rename into bulk raises one event. 20000 is above the usual kernel queue limit of 16384,
  // so the queue overflows while the thread is held. Staging the files beforehand keeps their
  // creation out of the count.
  const int n = 20000;
  fs::create_directories(t / "stage");
  for (int i = 0; i < n; ++i) write_file(t / ("stage/f" + std::to_string(i) + ".mxf"));
  watch_test_hold(lib.ctx.get(), true);
  std::this_thread::sleep_for(50ms);  // the thread is parked
  for (int i = 0; i < n; ++i) {
    std::string name = "f" + std::to_string(i) + ".mxf";
    ASSERT_EQ(rename((t / ("stage/" + name)).c_str(), (t / ("data/bulk/" + name)).c_str()), 0);
  }
  // These changes come when the queue should already be full, so their own events are lost. Only
  // comparing the disk with the registered items can bring out the deletion, the new size, the
  // vanished directories and the new one.
  unlink((t / "data/old.mxf").c_str());
  write_file(t / "data/changed.mxf", "changed, and longer");
  fs::remove_all(t / "data/vanish");
  write_file(t / "data/late/one.mov", "l");
  watch_test_hold(lib.ctx.get(), false);

  // Without an overflow the checks below could pass through ordinary events, so it is required
  // first.
  ASSERT_TRUE(wait_until([&] { return watch_test_overflows(lib.ctx.get()) > 0; }, 20000ms));
  std::set<std::string> disk{"/keep.mxf", "/changed.mxf", "/late/one.mov"};
  for (int i = 0; i < n; ++i) disk.insert("/bulk/f" + std::to_string(i) + ".mxf");
  ASSERT_TRUE(registered_is(lib.ctx.get(), disk, 60000ms));
  EXPECT_EQ(read_file(t / "meta/keep.mxf/user.note"), "placed by hand");
  EXPECT_FALSE(exists(t / "meta/old.mxf"));
  {
    // The index from the lookup is used on the registered list in a second step, so the lock is
    // held across both.
    std::lock_guard<std::recursive_mutex> g(lib.ctx->lib_lock);
    int i = meta_item_lookup(lib.ctx.get(), "/changed.mxf");
    ASSERT_GE(i, 0);
    // "changed, and longer" has 19 characters where the first content had 1, so the stored file
    // data must have been refreshed for an item that was already registered.
    EXPECT_EQ(lib.ctx->registered[static_cast<size_t>(i)]->st.st_size, 19);
  }
  std::set<std::string> watched;
  for (const auto& e : lib.ctx->watcher->entries) watched.insert(e.dir);
  // Watches have to be reconciled as well: vanish and vanish/deep are gone, late is added, and the
  // empty name is the root.
  EXPECT_EQ(watched, (std::set<std::string>{"", "/bulk", "/late"}));
}

TEST(Watch, ThreadStopsAndReleaseJournals) {
  TempDir t;
  fs::create_directories(t / "data/a/b");
  fs::create_directories(t / "data/c");
  Library lib(t.path());
  lib.start();
  ASSERT_TRUE(wait_until([&] { return lib.ctx->amend_idx == 4; }, 3000ms));
  std::this_thread::sleep_for(100ms);  // inside its wait
  auto t0 = std::chrono::steady_clock::now();
  lib.stop = 1;
  watch_join(lib.ctx.get());
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_LT(took, 1500ms);
  // Four directories are watched (the root, a, a/b and c), so the valid indexes are 0 to 3, and 4
  // is refused with -34, which is ERANGE negated.
  EXPECT_EQ(watch_drop_by_idx(lib.ctx.get(), 4), -34);
  // Releasing adds one ^ entry for each of the four watched directories, taking the index from 4
  // to 8. The Library destructor joins and releases again later, so both calls have to accept
  // being repeated.
  watch_release(lib.ctx.get());
  EXPECT_EQ(lib.ctx->amend_idx, 8u);
  auto j = amend_list(lib.ctx.get(), 4);
  EXPECT_EQ(std::set<std::string>(j.begin(), j.end()), (std::set<std::string>{"^", "^/a", "^/a/b", "^/c"}));
}
