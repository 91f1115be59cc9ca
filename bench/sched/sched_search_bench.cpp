// Run by hand (Release): the day-by-day search beside the literal 57-s walk
// over matching and never-matching items in UTC and Europe/Berlin, and the
// worker tick's lock hold with 100 never-matching items as a share of the
// 300 ms tick.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "log.h"
#include "sched_ctx.h"

namespace {

using clk = std::chrono::steady_clock;

double us_since(clk::time_point t0) {
  return std::chrono::duration<double, std::micro>(clk::now() - t0).count();
}

vantrel_sched_item never_item() {
  vantrel_sched_item it{};
  it.start_time = 3600;
  it.day = int64_t{1} << 30;  // the 31st ...
  it.month = 1 << 1;          // ... of February
  it.calc = -1;
  return it;
}

vantrel_sched_item matching_item(std::mt19937_64& rng) {
  vantrel_sched_item it{};
  it.start_time = static_cast<int>(rng() % 86400);
  if (rng() % 2) it.weekday = int64_t{1} << (rng() % 7);
  it.calc = -1;
  return it;
}

double per_search_us(int64_t (*search)(vantrel_sched_item*, int64_t, int64_t, int64_t),
                     std::vector<vantrel_sched_item> items, const std::vector<int64_t>& nows) {
  auto t0 = clk::now();
  int64_t sink = 0;
  for (size_t i = 0; i < items.size(); ++i) sink += search(&items[i], nows[i], SCHED_HORIZON, SCHED_GAP);
  double us = us_since(t0) / static_cast<double>(items.size());
  if (sink == 42) fprintf(stderr, " ");
  return us;
}

}  // namespace

int main() {
  char tmpl[] = "/tmp/sched-bench-XXXXXX";
  std::string dir = mkdtemp(tmpl);
  log_set_echo(0);
  log_open((dir + "/bench.log").c_str(), 86400);
  std::mt19937_64 rng(7);
  const int64_t base = 1767225600;  // 2026-01-01
  printf("search per call (us): zone, items, walk, day-by-day, ratio\n");
  for (const char* zone : {"UTC", "Europe/Berlin"}) {
    setenv("TZ", zone, 1);
    tzset();
    for (int kind = 0; kind < 2; ++kind) {
      const int n = kind ? 200 : 2000;
      std::vector<vantrel_sched_item> items;
      std::vector<int64_t> nows;
      for (int i = 0; i < n; ++i) {
        items.push_back(kind ? never_item() : matching_item(rng));
        nows.push_back(base + static_cast<int64_t>(rng() % (2 * 365 * 86400)));
      }
      double walk = per_search_us(crontab_time_search_walk, items, nows);
      double fast = per_search_us(crontab_time_search, items, nows);
      printf("%-14s %-13s %10.1f %10.1f %8.0fx\n", zone, kind ? "never-match" : "matching", walk, fast, walk / fast);
      usleep(200000);  // let the log writer drain
    }
  }

  // The tick with 100 never-matching items: every one is searched again
  // each second under the lock.
  setenv("TZ", "Europe/Berlin", 1);
  tzset();
  sched_context* ctx = nullptr;
  sched_new(&ctx);
  sched_set_state_dir(ctx, dir);
  ctx->io_url = "http://127.0.0.1:9/RPC2";
  int64_t now = base + 40 * 86400;
  ctx->now = [&] { return now; };
  for (int i = 0; i < 100; ++i) {
    vantrel_sched_item it = never_item();
    sched_add_state(ctx, &it, false);
  }
  std::vector<double> holds;
  for (int i = 0; i < 20; ++i) {
    ++now;
    ctx->last_upload_check = now;  // the library call is not part of the search's hold
    auto t0 = clk::now();
    sched_tick(ctx, now);
    holds.push_back(us_since(t0));
    usleep(100000);
  }
  std::sort(holds.begin(), holds.end());
  double med = holds[holds.size() / 2];
  std::vector<vantrel_sched_item> walk_items(100, never_item());
  auto t0 = clk::now();
  for (auto& it : walk_items) crontab_time_search_walk(&it, now, SCHED_HORIZON, SCHED_GAP);
  double walk_hold = us_since(t0);
  printf("tick lock hold, 100 never-matching items: median %.0f us (%.2f%% of 300 ms); "
         "the same 100 searches as the walk: %.0f us (%.1f%%)\n",
         med, med / 3000.0, walk_hold, walk_hold / 3000.0);
  sched_free(&ctx);
  log_close();
  unlink((dir + "/bench.log").c_str());
  rmdir(dir.c_str());
  return 0;
}
