// Hand-run benchmark (Release): what a clip insertion costs on top of
// opening the same file with MLT alone.
//   record_bench_insert <clip> [rounds]
// The engine runs in this process at atsc_1080i_50 on the "null" output,
// cued and paused, with the library stand-in on 127.0.0.1 knowing the clip
// as "clip". Three timings, each over warm rounds (the file is in the page
// cache after the first):
//   open    mlt_factory_producer on the path, closed again (MLT alone)
//   build   the engine's clip builder: the library's LibBasenameItem and
//           LibMetaItem, the open, the audio pad, timecode and object
//   insert  the whole insertion: build, the engine lock and the playlist
//           append (removed again outside the timing)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core.h"
#include "core_clip.h"
#include "io_settings.h"
#include "lib_stub.h"
#include "log.h"
#include "utils.h"
#include "vantrel_transport.h"

namespace {

using clock_type = std::chrono::steady_clock;

struct timing {
  std::vector<double> ms;
  void add(clock_type::time_point t0) {
    ms.push_back(std::chrono::duration<double, std::milli>(clock_type::now() - t0).count());
  }
  double pct(double p) const {
    if (ms.empty()) return 0;
    std::vector<double> s = ms;
    std::sort(s.begin(), s.end());
    return s[std::min(s.size() - 1, static_cast<size_t>(p * (s.size() - 1) + 0.5))];
  }
  void print(const char* name) const {
    printf("%-7s n=%4zu  p50 %7.2f ms  p90 %7.2f ms  max %7.2f ms\n", name, ms.size(), pct(0.5), pct(0.9),
           ms.empty() ? 0.0 : *std::max_element(ms.begin(), ms.end()));
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: record_bench_insert <clip> [rounds]\n");
    return 2;
  }
  const std::string clip = argv[1];
  const int rounds = argc > 2 ? atoi(argv[2]) : 50;
  char work_tmpl[] = "/tmp/vantrel-insertbench-XXXXXX";
  if (!mkdtemp(work_tmpl)) return 1;
  const std::string work = work_tmpl;

  log_set_echo(0);
  log_open((work + "/io.log").c_str(), 86400);
  if (vantrel_init("record_bench_insert", "0") != 0) return 1;
  LibStub lib;
  lib.add_item("clip", clip);

  io_ctx* ctx = nullptr;
  if (io_ctx_new(&ctx)) return 1;
  ctx->settings_path = work + "/settings.txt";
  ctx->video_device = "null";
  ctx->disable_ndi_prv = 1;
  ctx->lib_url = lib.url();
  settings_init(ctx);
  mlt_properties_set(ctx->settings, "mode", "atsc_1080i_50");
  if (core_init(ctx) != 0) return 1;
  // The engine passes MLT's (and FFmpeg's) messages on; none are wanted here.
  mlt_log_set_level(MLT_LOG_QUIET);
  core_clip_register();
  core_cue_play(ctx, 0);
  core_play(ctx, 0.0);

  timing open, build, insert;
  vantrel_io_clip_t item;
  item.name = "clip";
  item.in = 0;
  item.dur = 50;
  item.cookie = "bench";
  int failures = 0;
  // One round of each first, so every timing below finds the file cached.
  for (int r = -1; r < rounds; ++r) {
    auto t0 = clock_type::now();
    mlt_producer p = mlt_factory_producer(ctx->core->producer_profile, nullptr, clip.c_str());
    if (r >= 0) open.add(t0);
    if (!p) ++failures;
    if (p) mlt_producer_close(p);

    t0 = clock_type::now();
    mlt_producer built = nullptr;
    const int rb = core_playlist_item_new(ctx, item, &built);
    if (r >= 0) build.add(t0);
    if (rb != 0) ++failures;
    if (built) mlt_producer_close(built);

    t0 = clock_type::now();
    const int ri = core_playlist_append2(ctx, item);
    if (r >= 0) insert.add(t0);
    if (ri == 0) core_playlist_remove(ctx, 0);
    if (ri != 0) ++failures;
  }

  printf("clip insertion vs MLT-only open, %s, %d rounds%s\n", clip.c_str(), rounds,
         failures ? " (SOME CALLS FAILED)" : "");
  open.print("open");
  build.print("build");
  insert.print("insert");
  printf("overhead over the open (p50): build +%.2f ms, insert +%.2f ms\n", build.pct(0.5) - open.pct(0.5),
         insert.pct(0.5) - open.pct(0.5));

  core_stop(ctx);
  core_release(ctx);
  settings_close(ctx);
  utils_ctx_free(&ctx);
  vantrel_cleanup();
  log_close();
  utils_rmdir_r(work.c_str());
  return failures ? 1 : 0;
}
