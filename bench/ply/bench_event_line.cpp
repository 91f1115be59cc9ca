// Writing and parsing one event line against a plain TAB split of the same
// line: the cost of the escapes, cuts and record around the split.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "bench_ply_sample.h"

namespace {

// Times a full round trip. Write cost alone can be estimated by subtracting the time of
// BM_EventLineParse, which parses the same event's line.
void BM_EventLineWriteParse(benchmark::State& state) {
  vantrelbox_event* ev = bench_sample_event(1);
  std::string line;
  for (auto _ : state) {
    // The append adds to the end, so without the clear the line would grow with every iteration.
    // The string's capacity is reused after the first pass.
    line.clear();
    vantrelbox_event_line_append(ev, line);
    vantrelbox_event* back = vantrelbox_event_parse_line(line);
    benchmark::DoNotOptimize(back);
    // Each parse hands back an event of its own. Releasing it here keeps memory flat and puts its
    // destruction into the measured time.
    vantrelbox_event_unref(&back);
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["line_bytes"] = static_cast<double>(line.size());
  vantrelbox_event_unref(&ev);
}
BENCHMARK(BM_EventLineWriteParse);

void BM_EventLineParse(benchmark::State& state) {
  vantrelbox_event* ev = bench_sample_event(1);
  std::string line = vantrelbox_event_line(ev);
  for (auto _ : state) {
    vantrelbox_event* back = vantrelbox_event_parse_line(line);
    benchmark::DoNotOptimize(back);
    vantrelbox_event_unref(&back);
  }
  state.SetItemsProcessed(state.iterations());
  vantrelbox_event_unref(&ev);
}
BENCHMARK(BM_EventLineParse);

void BM_PlainTabSplit(benchmark::State& state) {
  vantrelbox_event* ev = bench_sample_event(1);
  std::string line = vantrelbox_event_line(ev);
  for (auto _ : state) {
    std::vector<std::string> fields;
    size_t start = 0;
    // A line with n TABs yields n + 1 fields: "a\t\tb" gives "a", "" and "b". The last field runs
    // to the end of the line, and only then does the loop stop.
    for (;;) {
      size_t tab = line.find('\t', start);
      fields.emplace_back(line, start, tab == std::string::npos ? std::string::npos : tab - start);
      if (tab == std::string::npos) break;
      start = tab + 1;
    }
    benchmark::DoNotOptimize(fields.data());
  }
  state.SetItemsProcessed(state.iterations());
  vantrelbox_event_unref(&ev);
}
BENCHMARK(BM_PlainTabSplit);

}  // namespace

BENCHMARK_MAIN();
