// ply_load and ply_save of a 10,000-event file against the raw line reader
// and the atomic writer on the same file. The directory is BENCH_PLY_DIR,
// else /var/tmp (a disk, not a memory file system).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_ply_sample.h"
#include "fileio.h"
#include "ply_playlist.h"
#include "utils.h"

namespace {

constexpr int kEvents = 10000;

// State shared by all four benchmarks: the playlist in memory, its lines as text and the file on
// disk. Both save benchmarks replace that file, but again with one line per event, so the two
// readers find kEvents lines in whatever order the benchmarks run.
struct Fixture {
  std::string dir;
  std::string path;
  ply* p = nullptr;
  std::vector<std::string> lines;

  Fixture() {
    const char* base = getenv("BENCH_PLY_DIR");
    std::string tmpl = std::string(base ? base : "/var/tmp") + "/bench_ply_XXXXXX";
    // mkdtemp fills in the XXXXXX inside the buffer itself, so dir can be copied from tmpl only
    // after this call.
    if (!mkdtemp(tmpl.data())) abort();
    dir = tmpl;
    path = dir + "/day.ply";
    ply_new(&p);
    for (int i = 0; i < kEvents; ++i) {
      vantrelbox_event* ev = bench_sample_event(i);
      ply_insert(p, ev, -1, 0);
      lines.push_back(vantrelbox_event_line(ev) + "\n");
      // The event is still needed for its text line after the insert, so this reference is dropped
      // last.
      vantrelbox_event_unref(&ev);
    }
    if (ply_save(p, path) != kEvents) abort();
  }
  ~Fixture() {
    ply_destroy(&p);
    utils_rmdir_r(dir.c_str());
  }
};

// Built on the first call, which each benchmark makes before its loop, so the setup stays out of
// the timings. The destructor removes the directory at program exit.
Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_PlyLoad(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    ply* p = nullptr;
    // SkipWithError doesn't leave the loop body, so the destroy below still runs after a short
    // load.
    if (ply_load(&p, f.path) != kEvents) state.SkipWithError("short load");
    ply_destroy(&p);
  }
  state.SetItemsProcessed(state.iterations() * kEvents);
}
BENCHMARK(BM_PlyLoad)->Unit(benchmark::kMillisecond);

void BM_RawLineRead(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    FILE* in = fopen(f.path.c_str(), "re");
    std::string line;
    std::vector<std::string> all;
    while (utils_read_line(in, line)) all.push_back(line);
    fclose(in);
    if (all.size() != kEvents) state.SkipWithError("short read");
  }
  state.SetItemsProcessed(state.iterations() * kEvents);
}
BENCHMARK(BM_RawLineRead)->Unit(benchmark::kMillisecond);

void BM_PlySave(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state)
    if (ply_save(f.p, f.path) != kEvents) state.SkipWithError("save failed");
  state.SetItemsProcessed(state.iterations() * kEvents);
}
BENCHMARK(BM_PlySave)->Unit(benchmark::kMillisecond);

void BM_RawAtomicWrite(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    AtomicFile out(f.path);
    int r = out.open();
    // The first non-zero result sticks in r: it skips the remaining writes and the commit, and is
    // reported once at the end.
    for (const std::string& l : f.lines)
      if (!r) r = out.write(l);
    if (!r) r = out.commit();
    if (r) state.SkipWithError("write failed");
  }
  state.SetItemsProcessed(state.iterations() * kEvents);
}
BENCHMARK(BM_RawAtomicWrite)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
