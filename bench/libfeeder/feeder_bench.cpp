// feeder_bench: one feeder pass against in-process fakes with N merged
// absent events (one media id in ten repeats), sorted and de-duplicated,
// beside `sort -s -n -k1,1` then `awk '!seen[$2]++'` on the same events as
// text (run one after the other, no shell); then the ListRemote load of a
// deep dive over 1,000 remote directories (depth 3) while nothing is found.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <fstream>

#include "feeder.h"
#include "log.h"
#include "maint_fakes.h"

namespace {

std::vector<vantrelbox_event> events(int n) {
  std::vector<vantrelbox_event> out;
  out.reserve(n);
  uint32_t x = 12345;
  for (int i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    out.push_back(absent_event("/news/clip" + std::to_string(x % static_cast<uint32_t>(n / 10)) + ".mov",
                               static_cast<int64_t>((x >> 8) % 100000)));
  }
  return out;
}

struct setup {
  FakeBox box;
  FakeTransfer transfer;
  std::atomic<int> stop{0};
  feeder_instance inst;
  feeder_deps deps;
  explicit setup(int n) {
    inst.stop = &stop;
    inst.boxes.push_back({0, "http://box/RPC2"});
    box.absent["http://box/RPC2"] = events(n);
    feeder_source s;
    s.type = FEEDER_SRC_PROBE;
    s.target = "T";
    feeder_add_path(&s, "/in");
    inst.sources.push_back(s);
    deps.box = &box;
    deps.transfer = &transfer;
    deps.wait_stop = [](int) { return false; };
  }
};

void BM_FeederPass(benchmark::State& state) {
  int n = static_cast<int>(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    setup s(n);
    state.ResumeTiming();
    feeder_pass(&s.inst, s.deps);
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_FeederPass)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

// The sorting and de-duplication step alone, on the same events.
void BM_OrderEvents(benchmark::State& state) {
  int n = static_cast<int>(state.range(0));
  auto base = events(n);
  for (auto _ : state) {
    auto order = feeder_order_events(base);
    benchmark::DoNotOptimize(order.data());
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_OrderEvents)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_SortAwk(benchmark::State& state) {
  int n = static_cast<int>(state.range(0));
  TempDir dir;
  {
    std::ofstream f(dir / "events.txt");
    for (const auto& ev : events(n)) f << ev.start << ' ' << ev.media_id << '\n';
  }
  for (auto _ : state) {
    run_program({"sort", "-s", "-n", "-k1,1", "-o", dir / "sorted.txt", dir / "events.txt"});
    run_program({"awk", "!seen[$2]++", dir / "sorted.txt"});
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_SortAwk)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

// ListRemote calls of one pass that dives through 10 x 10 x 10 directories
// and finds nothing (so every pass dives); per minute with the 3-s sleep.
void BM_DeepDiveLoad(benchmark::State& state) {
  int calls = 0;
  double seconds = 0;
  for (auto _ : state) {
    state.PauseTiming();
    setup s(10);
    s.inst.sources[0].depth = 4;
    std::vector<std::string> top;
    for (int a = 0; a < 10; ++a) {
      std::string da = "/d" + std::to_string(a) + "/";
      top.push_back("d" + std::to_string(a) + "/");
      std::vector<std::string> mid;
      for (int b = 0; b < 10; ++b) {
        std::string db = da + "e" + std::to_string(b) + "/";
        mid.push_back("e" + std::to_string(b) + "/");
        std::vector<std::string> low;
        for (int c = 0; c < 10; ++c) {
          low.push_back("f" + std::to_string(c) + "/");
          s.transfer.listings["T " + db + "f" + std::to_string(c) + "/"] = {"other.mov"};
        }
        s.transfer.listings["T " + db] = low;
      }
      s.transfer.listings["T " + da] = mid;
    }
    s.transfer.listings["T /"] = top;
    state.ResumeTiming();
    auto t0 = std::chrono::steady_clock::now();
    feeder_pass(&s.inst, s.deps);
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    calls = s.transfer.count("ListRemote");
  }
  state.counters["ListRemote_per_pass"] = calls;
  state.counters["ListRemote_per_min_at_3s"] = calls * 60.0 / (3.0 + seconds);
}
BENCHMARK(BM_DeepDiveLoad)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  log_open("/dev/null", 86400);
  log_set_echo(0);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  log_close();
  return 0;
}
