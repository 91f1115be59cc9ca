// Hand-run benchmark of the library core: start-up scan against find(1),
// name lookups at two sizes, the first search, and journal pushes.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "amend.h"
#include "log.h"
#include "meta_search.h"
#include "meta_store.h"
#include "utils.h"
#include "watch.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Every figure is the best of a few runs: the machine is shared.
constexpr int kRuns = 5;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// What the creator does for an unchanged file, minus the probe: take,
// stat, register.
void stand_in_creator(lib_ctx* ctx, std::atomic<bool>* stop) {
  while (!stop->load()) {
    {
      std::unique_lock<std::recursive_mutex> g(ctx->lib_lock);
      // Both a notification and the 20 ms limit lead back to the top of the loop, so the stop flag
      // is noticed even when nobody signals.
      if (ctx->pending.empty()) ctx->work.wait_for(g, std::chrono::milliseconds(20));
    }
    meta_item* item = meta_creator_take(ctx);
    if (!item) continue;
    struct stat st;
    // lstat describes a symbolic link itself and not its target. A file that has gone gives -1 and
    // is still settled below, so a taken item is always handed back.
    int r = lstat((ctx->lib_root + item->path).c_str(), &st) == 0 ? 0 : -1;
    if (r == 0) item->st = st;
    meta_creator_settle(ctx, item, r, true);
  }
}

// Files are empty and dealt out in turn: with 100 directories, file 205 becomes /d5/clip205.mxf.
// Both sizes used by main come to 100 files per directory, so only the number of directories
// grows.
void make_tree(const std::string& data, int files, int dirs) {
  for (int d = 0; d < dirs; ++d) fs::create_directories(data + "/d" + std::to_string(d));
  for (int i = 0; i < files; ++i) {
    std::ofstream(data + "/d" + std::to_string(i % dirs) + "/clip" + std::to_string(i) + ".mxf");
  }
}

// The format asks for inode, size and modification time as well as the path, so find has to stat
// the files much as the scan does. The first, untimed run fills the cache.
double time_find(const std::string& base) {
  std::string dir = base + "/data";
  char* argv[] = {const_cast<char*>("find"), dir.data(), const_cast<char*>("-printf"),
                  const_cast<char*>("%i %s %T@ %p\n"), nullptr};
  pid_t child;
  utils_spawn_wait("find", &child, argv, nullptr, "/dev/null", "/dev/null");  // warm the cache
  double best = 1e9;
  for (int i = 0; i < kRuns; ++i) {
    auto t0 = Clock::now();
    utils_spawn_wait("find", &child, argv, nullptr, "/dev/null", "/dev/null");
    best = std::min(best, seconds_since(t0));
  }
  return best;
}

// Waits until the log queue is empty, so that writing out messages from one step does not slow the
// next timing.
void drain_log() {
  while (log_test_queued() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

struct SizeResult {
  double scan = 0, find = 0;
  double find_exact_ns = 0, find_ext_ns = 0, find_stem_ns = 0, find_hash_ns = 0;
  double first_search = 0;
};

// The names are built before the clock starts, so string building is not part of the figure. The
// result is the best run, in nanoseconds per call.
double lookup_ns(lib_ctx* ctx, int files, const char* ext, const std::function<std::string(int)>& name) {
  const int calls = 50000;
  std::vector<std::string> names;
  names.reserve(calls);
  // 7919 shares no factor with 10,000 or 100,000, so the lookups jump about the tree: 0, 7919,
  // then 5838 in the small one. The small tree has each name asked for five times, the large one
  // half its names once. The largest product, 395,942,081, fits an int.
  for (int i = 0; i < calls; ++i) names.push_back(name((i * 7919) % files));
  drain_log();
  std::string out;
  double ns = 1e12;
  for (int run = 0; run < kRuns; ++run) {
    int found = 0;
    auto t0 = Clock::now();
    {
      // The lock is taken once for the whole batch, so its own cost is divided by 50,000.
      std::lock_guard<std::recursive_mutex> g(ctx->lib_lock);
      for (const auto& n : names) found += meta_item_find(ctx, n.c_str(), ext, out) >= 0;
    }
    ns = std::min(ns, seconds_since(t0) * 1e9 / calls);
    // The figures are meant for hits; a shortfall is reported because a miss may cost a different
    // amount.
    if (found != calls) fprintf(stderr, "lookup: only %d of %d found\n", found, calls);
    drain_log();
  }
  return ns;
}

SizeResult run_size(const std::string& base, int files, int dirs) {
  SizeResult r;
  // Files left from an interrupted run would push the registered count past the number awaited
  // below, and that wait looks for equality.
  fs::remove_all(base);
  make_tree(base + "/data", files, dirs);
  fs::create_directories(base + "/meta");
  r.find = time_find(base);

  // The context and creator of the last run are kept, so the lookups and searches work on a filled
  // registry without another scan.
  std::unique_ptr<lib_ctx> keep;
  std::unique_ptr<std::thread> keep_creator;
  std::atomic<bool> stop{false};
  std::atomic<int> stop_watch{0};
  r.scan = 1e9;
  for (int run = 0; run < kRuns; ++run) {
    auto ctx = std::make_unique<lib_ctx>();
    ctx->stop = &stop_watch;
    ctx->lib_root = base + "/data";
    ctx->lib_meta = base + "/meta";
    ctx->lib_ext = {"mxf", "mov", "wav"};
    meta_init(ctx.get());
    // The run before left the flag set; a creator started without this reset would leave at once.
    stop = false;
    auto creator = std::make_unique<std::thread>(stand_in_creator, ctx.get(), &stop);
    auto t0 = Clock::now();
    watch_init(ctx.get());
    for (;;) {
      {
        std::lock_guard<std::recursive_mutex> g(ctx->lib_lock);
        // The scan counts as finished when the last file is registered, not when watch_init
        // returns. The lock is released between polls to let the creator go on, and polling adds
        // about 200 microseconds at most plus scheduling.
        if (ctx->registered.size() == static_cast<size_t>(files)) break;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    r.scan = std::min(r.scan, seconds_since(t0));
    drain_log();
    if (run + 1 < kRuns) {
      // The flag is set before the notification, so a woken creator sees it. The thread is joined
      // before the context is released because it works on that context.
      stop = true;
      {
        std::lock_guard<std::recursive_mutex> g(ctx->lib_lock);
        ctx->work.notify_all();
      }
      creator->join();
      watch_release(ctx.get());
      meta_release(ctx.get());
      drain_log();
    } else {
      keep = std::move(ctx);
      keep_creator = std::move(creator);
    }
  }
  lib_ctx& ctx = *keep;

  auto path_of = [dirs](int i) { return "/d" + std::to_string(i % dirs) + "/clip" + std::to_string(i); };
  // Four ways to name the same file, for i = 7: /d7/clip7.mxf in full, /d7/clip7 with mxf passed
  // apart, /d7/clip7 with no extension, and /d7/clip7# with mov, although the file is an mxf. All
  // four are expected to be found.
  r.find_exact_ns = lookup_ns(&ctx, files, "", [&](int i) { return path_of(i) + ".mxf"; });
  r.find_ext_ns = lookup_ns(&ctx, files, "mxf", [&](int i) { return path_of(i); });
  r.find_stem_ns = lookup_ns(&ctx, files, "", [&](int i) { return path_of(i); });
  r.find_hash_ns = lookup_ns(&ctx, files, "mov", [&](int i) { return path_of(i) + "#"; });

  std::string out;
  r.first_search = 1e9;
  for (int run = 0; run < kRuns; ++run) {
    {
      std::lock_guard<std::recursive_mutex> g(ctx.lib_lock);
      ++ctx.reg_generation;  // the next search renews its snapshot
    }
    auto t0 = Clock::now();
    // clip99999 is the last file of the large tree; the small one ends at clip9999 and has no such
    // name.
    meta_search_keyword(&ctx, -1, "", "clip99999", out);
    r.first_search = std::min(r.first_search, seconds_since(t0));
  }

  stop = true;
  {
    std::lock_guard<std::recursive_mutex> g(ctx.lib_lock);
    ctx.work.notify_all();
  }
  keep_creator->join();
  watch_release(&ctx);
  meta_release(&ctx);
  drain_log();
  fs::remove_all(base);
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  std::string base = argc > 1 ? argv[1] : "/tmp/vantrel-lib-bench";
  fs::create_directories(base);
  log_set_echo(0);
  log_open((base + "/bench.log").c_str(), 86400);

  SizeResult small = run_size(base + "/t10k", 10000, 100);
  SizeResult large = run_size(base + "/t100k", 100000, 1000);

  printf("scan (probes excluded, stand-in creator)\n");
  printf("  10k : %.3f s   find %.3f s   ratio %.2f\n", small.scan, small.find, small.scan / small.find);
  printf("  100k: %.3f s   find %.3f s   ratio %.2f (target <= 2)\n", large.scan, large.find, large.scan / large.find);
  // Ten times the files would give 10 for a purely linear scan, so the target leaves a tenth for
  // other growth.
  printf("  time(100k)/time(10k) = %.2f (target <= 11)\n", large.scan / small.scan);
  printf("meta_item_find per call (10k -> 100k, target ratio <= 1.5)\n");
  auto row = [](const char* what, double a, double b) {
    printf("  %-6s %8.0f ns -> %8.0f ns   ratio %.2f\n", what, a, b, b / a);
  };
  row("exact", small.find_exact_ns, large.find_exact_ns);
  row("ext", small.find_ext_ns, large.find_ext_ns);
  row("stem", small.find_stem_ns, large.find_stem_ns);
  row("#", small.find_hash_ns, large.find_hash_ns);
  printf("first keyword search: 10k %.4f s, 100k %.4f s, ratio %.2f (target <= 14)\n", small.first_search,
         large.first_search, large.first_search / small.first_search);

  lib_ctx j;
  const int pushes = 1000000;
  auto t0 = Clock::now();
  for (int i = 0; i < pushes; ++i) amend_push(&j, '+', "/news/clip.mxf");
  printf("journal push: %.1f ns each over %d pushes\n", seconds_since(t0) * 1e9 / pushes, pushes);

  // The log lies inside the directory removed next, so it is closed first.
  log_close();
  fs::remove_all(base);
  return 0;
}
