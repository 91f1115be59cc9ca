// bench_client_transport: latency of vantrel_playlist_seek_to against the
// in-process stub on 127.0.0.1, beside a plain libcurl POST of the very same
// request document over one reused handle; and calls/s with 32 threads
// (run the _single binary for the single-client build).
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <xmlrpc-c/base.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "rpc_stub.h"
#include "vantrel_io.h"

namespace {

// Built on the first call and then shared by every benchmark and thread; main makes that call
// before the benchmarks run, so no figure includes the start.
RpcStub& stub() {
  static RpcStub s;
  return s;
}

// Sorts the samples in place and reads two ranks: 20,000 of them give p50 from index 10,000 and
// p99 from index 19,800. Without samples no counter is set.
void report_percentiles(benchmark::State& state, std::vector<double>& us) {
  if (us.empty()) return;
  std::sort(us.begin(), us.end());
  state.counters["p50_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
}

void BM_SeekToRoundTrip(benchmark::State& state) {
  std::string url = stub().url();
  std::vector<double> us;
  // Room for more than the 20,000 iterations, so push_back does not reallocate between calls.
  us.reserve(200000);
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    int r = vantrel_playlist_seek_to(url.c_str(), 1, 250);
    auto t1 = std::chrono::steady_clock::now();
    if (r != 0) state.SkipWithError("call failed");
    us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
  report_percentiles(state, us);
}

// libcurl takes any count other than the bytes it handed over as a write error and ends the
// transfer, so the reply is dropped but reported as consumed.
size_t discard(char*, size_t size, size_t n, void*) { return size * n; }

// The request document the client sends for the same call.
std::string seek_to_request() {
  XrEnv env;
  XrValue params(xmlrpc_build_value(env.get(), "(ii)", 1, 250));
  xmlrpc_mem_block* mem = XMLRPC_MEMBLOCK_NEW(char, env.get(), 0);
  xmlrpc_serialize_call(env.get(), mem, "VantrelIO.PlaylistSeekTo", params.get());
  // The block is not zero-terminated, hence the explicit size; the string copies the bytes before
  // the block is freed.
  std::string xml(XMLRPC_MEMBLOCK_CONTENTS(char, mem), XMLRPC_MEMBLOCK_SIZE(char, mem));
  XMLRPC_MEMBLOCK_FREE(char, mem);
  return xml;
}

void BM_PlainCurlPost(benchmark::State& state) {
  std::string url = stub().url();
  std::string body = seek_to_request();
  CURL* curl = curl_easy_init();
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: text/xml");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  // libcurl keeps the pointer and makes no copy, so body must outlive the last perform; the header
  // list too is freed only after the loop.
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard);
  std::vector<double> us;
  us.reserve(200000);
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    CURLcode rc = curl_easy_perform(curl);
    auto t1 = std::chrono::steady_clock::now();
    if (rc != CURLE_OK) state.SkipWithError("curl failed");
    us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
  report_percentiles(state, us);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
}

void BM_SeekToThroughput(benchmark::State& state) {
  std::string url = stub().url();
  for (auto _ : state) benchmark::DoNotOptimize(vantrel_playlist_seek_to(url.c_str(), 1, 250));
  // Each thread reports its own iterations; the library adds them up and, with UseRealTime,
  // divides by wall time, which gives calls/s for all threads together.
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_SeekToRoundTrip)->Iterations(20000)->UseRealTime();
BENCHMARK(BM_PlainCurlPost)->Iterations(20000)->UseRealTime();
BENCHMARK(BM_SeekToThroughput)->Threads(1)->Threads(32)->UseRealTime()->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
  xr_set_xml_limit();
  if (vantrel_init("bench_client_transport", "v0") < 0) return 1;
  stub();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  vantrel_cleanup();
  return 0;
}
