// The CPU blend launchers per 1920 x 1080 frame, in BGRA and YUVA, on one
// thread and on the pool, beside libavfilter's "overlay" (one thread) and
// a plain scalar loop of the same formulas; the ratios are printed at the
// end of the run.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "bench_blend_peers.h"
#include "blend_cpu.h"
#include "matrix.h"

namespace {

constexpr int W = 1920, H = 1080;

// Four source pictures and one destination in one format, with rows packed: the pitch is 7,680
// bytes at 4 bytes a pixel and 15,360 at 8. The fixed seed gives the same bytes on each run, so
// timings of data-dependent branches can be compared between runs.
struct Pictures {
  int bpp;
  int pitch;
  std::vector<std::vector<uint8_t>> src;
  std::vector<uint8_t> dst;
  explicit Pictures(int bytes) : bpp(bytes), pitch(W * bytes), dst(static_cast<size_t>(W) * bytes * H) {
    std::mt19937_64 rng(7);
    for (int k = 0; k < 4; ++k) {
      src.emplace_back(dst.size());
      for (auto& b : src.back()) b = static_cast<uint8_t>(rng());
    }
    // The first picture opaque, for the layers behind an opaque front.
    for (size_t i = static_cast<size_t>(bytes) - 1; i < dst.size(); i += static_cast<size_t>(bytes)) {
      // i stands on the last byte of each pixel: 3, 7, 11 with 4 bytes, 7, 15, 23 with 8. The
      // 8-byte format has a 16-bit alpha, so the byte before it is set as well to reach 65535.
      src[3][i] = 0xff;
      if (bytes == 8) src[3][i - 1] = 0xff;
    }
  }
};

// The first call builds both sets, whichever format it asks for. The benchmarks call this before
// their loops, which keeps the filling out of the times; they all write to the same dst of a
// format, and nothing resets it between runs.
Pictures& pictures(int yuva) {
  static Pictures bgra(4), yuv(8);
  return yuva ? yuv : bgra;
}

uint32_t full(int yuva) { return yuva ? 65535u : 255u; }

// Fills all layers by cycling through the three random pictures, with two different levels: 191
// and 127 of 255 in BGRA, 49151 and 32767 of 65535 in YUVA. An opaque front replaces layer 0 at
// full level, after which the plain loop stops at the second layer for every pixel.
void layers18(int yuva, bool opaque_front, blend_layer* out) {
  Pictures& p = pictures(yuva);
  for (int k = 0; k < BLEND_LAYERS; ++k)
    out[k] = {p.src[static_cast<size_t>(k % 3)].data(), full(yuva) * 3 / 4, full(yuva) / 2};
  if (opaque_front) out[0] = {p.src[3].data(), full(yuva), full(yuva)};
}

// Reads the second argument, so it fits only the launcher benchmarks; in BM_plain_18to1 that
// argument is the opaque front. Each launcher benchmark calls it before its loop and so does not
// depend on the setting of the one before.
void set_threads(const benchmark::State& state) { cpu_blend_set_threads(static_cast<int>(state.range(1))); }

void BM_launcher_1over1(benchmark::State& state) {
  int yuva = static_cast<int>(state.range(0));
  set_threads(state);
  Pictures& p = pictures(yuva);
  for (auto _ : state) cpu_blend_1over1(W, H, p.src[0].data(), p.dst.data(), p.pitch, yuva);
}

void BM_launcher_2to1(benchmark::State& state) {
  int yuva = static_cast<int>(state.range(0));
  set_threads(state);
  Pictures& p = pictures(yuva);
  // The launcher takes two levels for each source, the plain loop one; passing equal pairs, half
  // for the front and full for the back, gives both the same work.
  for (auto _ : state)
    cpu_blend_2to1(W, H, p.src[0].data(), full(yuva) / 2, full(yuva) / 2, p.src[1].data(), full(yuva), full(yuva),
                   p.dst.data(), p.pitch, yuva);
}

void BM_launcher_18to1(benchmark::State& state) {
  int yuva = static_cast<int>(state.range(0));
  set_threads(state);
  blend_layer l[BLEND_LAYERS];
  layers18(yuva, state.range(2) != 0, l);
  Pictures& p = pictures(yuva);
  for (auto _ : state) cpu_blend_18to1(W, H, l, p.dst.data(), p.pitch, yuva);
}

void BM_plain_2to1(benchmark::State& state) {
  int yuva = static_cast<int>(state.range(0));
  Pictures& p = pictures(yuva);
  for (auto _ : state)
    plain_2to1(W, H, p.src[0].data(), full(yuva) / 2, p.src[1].data(), full(yuva), p.dst.data(), p.pitch, yuva);
}

void BM_plain_18to1(benchmark::State& state) {
  int yuva = static_cast<int>(state.range(0));
  blend_layer l[BLEND_LAYERS];
  layers18(yuva, state.range(1) != 0, l);
  Pictures& p = pictures(yuva);
  for (auto _ : state) plain_18to1(W, H, l, p.dst.data(), p.pitch, yuva);
}

void BM_overlay_filter(benchmark::State& state) {
  Pictures& p = pictures(0);
  // The graph is built once, outside the timed loop, so only the passing of frames and the blend
  // are measured.
  OverlayFilter f(W, H);
  if (!f.ok()) {
    state.SkipWithError("overlay filter not available");
    return;
  }
  for (auto _ : state)
    if (!f.run(p.src[0].data(), p.dst.data())) state.SkipWithError("overlay failed");
}

// Args: format (0 BGRA, 1 YUVA), threads (1, or 0 = the pool), [opaque front].
BENCHMARK(BM_launcher_1over1)->ArgsProduct({{0, 1}, {1, 0}})->Unit(benchmark::kMillisecond)->UseRealTime();
// Wall time is needed for the pool, whose work does not show in the calling thread's processor
// time. UseRealTime also ends each run's name in "/real_time", which main relies on to find the
// results.
BENCHMARK(BM_launcher_2to1)->ArgsProduct({{0, 1}, {1, 0}})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_launcher_18to1)->ArgsProduct({{0, 1}, {1, 0}, {0, 1}})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_plain_2to1)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_plain_18to1)->ArgsProduct({{0, 1}, {0, 1}})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_overlay_filter)->Unit(benchmark::kMillisecond)->UseRealTime();

// Keeps each run's time per iteration for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    // With repetitions the median stands for the run.
    for (const auto& r : runs) {
      if (r.error_occurred) continue;
      std::string name = r.benchmark_name();
      const std::string median = "_median";
      if (r.run_type == Run::RT_Aggregate) {
        // Of the aggregates only the median is kept, under the plain run's name:
        // "BM_plain_2to1/0/real_time_median" is stored as "BM_plain_2to1/0/real_time", replacing
        // the value of a single repetition.
        if (name.size() <= median.size() || name.compare(name.size() - median.size(), median.size(), median) != 0)
          continue;
        name.resize(name.size() - median.size());
      }
      ms[name] = r.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
  // Milliseconds per iteration by run name; the unit holds because every benchmark here is
  // registered with kMillisecond.
  std::map<std::string, double> ms;
};

void ratio(const RatioReporter& r, const char* what, const std::string& a, const std::string& b) {
  auto ia = r.ms.find(a), ib = r.ms.find(b);
  // A run that was filtered out on the command line or ended in an error has no entry, and its
  // ratio is left out.
  if (ia == r.ms.end() || ib == r.ms.end()) return;
  printf("%-58s %6.2f  (%.2f ms / %.2f ms)\n", what, ia->second / ib->second, ia->second, ib->second);
}

}  // namespace

int main(int argc, char** argv) {
  // The launch geometry of the GPU the CPU launchers mirror.
  vantrel_elements_matrix_test_set_max_threads(1024);
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const std::string t = "/real_time";
  printf("\nratios\n");
  ratio(reporter, "1over1 BGRA one thread / overlay filter (target <= 1.5)", "BM_launcher_1over1/0/1" + t,
        "BM_overlay_filter" + t);
  for (int yuva = 0; yuva < 2; ++yuva) {
    std::string f = std::to_string(yuva), fmt = yuva ? "YUVA" : "BGRA";
    ratio(reporter, ("2to1 " + fmt + " one thread / plain loop (target <= 1.1)").c_str(),
          "BM_launcher_2to1/" + f + "/1" + t, "BM_plain_2to1/" + f + t);
    // The name parts follow the order of the registered arguments: format, threads, opaque front
    // for the launcher, but format, opaque front for the plain loop. A change to the arguments
    // above must be repeated here, or the lookup finds nothing and the line vanishes.
    ratio(reporter, ("18to1 " + fmt + " one thread / plain loop (target <= 1.1)").c_str(),
          "BM_launcher_18to1/" + f + "/1/0" + t, "BM_plain_18to1/" + f + "/0" + t);
    ratio(reporter, ("18to1 opaque front " + fmt + " one thread / plain loop").c_str(),
          "BM_launcher_18to1/" + f + "/1/1" + t, "BM_plain_18to1/" + f + "/1" + t);
    // One-thread time over pool time, so above 1 means the pool is faster; in the ratios against
    // the plain loop a value below 1 favours the launcher.
    ratio(reporter, ("1over1 " + fmt + " pool speed-up").c_str(), "BM_launcher_1over1/" + f + "/1" + t,
          "BM_launcher_1over1/" + f + "/0" + t);
    ratio(reporter, ("2to1 " + fmt + " pool speed-up").c_str(), "BM_launcher_2to1/" + f + "/1" + t,
          "BM_launcher_2to1/" + f + "/0" + t);
    ratio(reporter, ("18to1 " + fmt + " pool speed-up").c_str(), "BM_launcher_18to1/" + f + "/1/0" + t,
          "BM_launcher_18to1/" + f + "/0/0" + t);
  }
  benchmark::Shutdown();
  return 0;
}
