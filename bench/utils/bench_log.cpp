// Logger throughput and caller latency, against a plain fprintf-to-file loop.
// Usage: bench_log <directory>   (run it on tmpfs and on disk)
#include <sys/time.h>

#include <algorithm>
#include <ctime>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "log.h"
#include "utils.h"

namespace {

// Each threaded run logs 8 x 12,000 = 96,000 lines.
constexpr int kThreads = 8;
constexpr int kLines = 12000;

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Throughput alone, without timing each call.
void run_ours_throughput(const std::string& dir) {
  std::string path = dir + "/bench_ours_tp.log";
  // Removes the file of an earlier run, so old content can't affect this one.
  remove(path.c_str());
  log_set_echo(0);
  log_open(path.c_str(), 86400);
  auto t0 = Clock::now();
  std::vector<std::thread> th;
  for (int t = 0; t < kThreads; ++t) {
    th.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) log_msg(0, "bench: thread %d line %d value [%s]", t, i, "some text of a typical length");
    });
  }
  for (auto& x : th) x.join();
  // Taken after the join but before log_close, so it covers the calling threads and not the lines
  // still waiting to be written.
  double queued = seconds_since(t0);
  log_close();
  printf("ours:  %d lines queued in %.3f s = %.0f lines/s (no per-call timing)\n", kThreads * kLines, queued,
         kThreads * kLines / queued);
}

// Reads the clock twice around each call for the latency figures. That overhead lowers its
// lines/s, which is why run_ours_throughput measures the rate separately.
void run_ours(const std::string& dir) {
  std::string path = dir + "/bench_ours.log";
  remove(path.c_str());
  log_set_echo(0);
  log_open(path.c_str(), 86400);
  // One vector per thread, all created before the threads start. Each thread touches only its own
  // element and the outer vector is never resized, so no lock is needed.
  std::vector<std::vector<int64_t>> lat(kThreads);
  auto t0 = Clock::now();
  std::vector<std::thread> th;
  for (int t = 0; t < kThreads; ++t) {
    th.emplace_back([t, &lat] {
      // Avoids reallocations in the loop, which would slow the queued rate.
      lat[t].reserve(kLines);
      for (int i = 0; i < kLines; ++i) {
        int64_t a = utils_monotonic_ns();
        log_msg(0, "bench: thread %d line %d value [%s]", t, i, "some text of a typical length");
        lat[t].push_back(utils_monotonic_ns() - a);
      }
    });
  }
  for (auto& x : th) x.join();
  double queued = seconds_since(t0);
  log_close();
  // Read after log_close, so unlike queued it includes writing out what was left.
  double total = seconds_since(t0);
  std::vector<int64_t> all;
  for (auto& v : lat) all.insert(all.end(), v.begin(), v.end());
  std::sort(all.begin(), all.end());
  // With 96,000 sorted values, p50 is index 48,000 and p99 is index 95,040. Multiplying by 99
  // before dividing keeps the integer division exact enough.
  printf("ours:  %d lines queued in %.3f s = %.0f lines/s; written by %.3f s; caller p50 %lld ns p99 %lld ns\n",
         kThreads * kLines, queued, kThreads * kLines / queued, total, static_cast<long long>(all[all.size() / 2]),
         static_cast<long long>(all[all.size() * 99 / 100]));
}

void run_peer(const std::string& dir) {
  std::string path = dir + "/bench_peer.log";
  remove(path.c_str());
  FILE* f = fopen(path.c_str(), "a");
  auto t0 = Clock::now();
  std::vector<std::thread> th;
  for (int t = 0; t < kThreads; ++t) {
    // All threads share one FILE; stdio locks it for each call, so whole lines don't mix.
    th.emplace_back([t, f] {
      // The same lines, with their own time stamps, as a plain logger writes them.
      for (int i = 0; i < kLines; ++i) {
        struct timeval tv;
        gettimeofday(&tv, nullptr);
        struct tm tmv;
        localtime_r(&tv.tv_sec, &tmv);
        char date[64];
        strftime(date, sizeof date, "[%Y-%m-%d %H:%M:%S", &tmv);
        // The precision pads milliseconds to three digits: 7,250 microseconds become 7 and print
        // as 007.
        fprintf(f, "  %s.%.03d] bench: thread %d line %d value [%s]\n", date, static_cast<int>(tv.tv_usec / 1000), t,
                i, "some text of a typical length");
      }
    });
  }
  for (auto& x : th) x.join();
  fclose(f);
  // Taken after fclose, so flushing the stdio buffer counts.
  double s = seconds_since(t0);
  printf("peer:  %d lines fprintf'ed in %.3f s = %.0f lines/s\n", kThreads * kLines, s, kThreads * kLines / s);
}

void run_backlog(const std::string& dir) {
  std::string path = dir + "/bench_backlog.log";
  remove(path.c_str());
  log_open(path.c_str(), 86400);
  // Holding the writer lets the lines pile up first. The clock starts just before it is released
  // and stops after log_close, so only the drain is timed, not the queueing.
  log_test_hold_writer(true);
  for (int i = 0; i < LOG_QUEUE_CAP; ++i) log_msg(0, "backlog line %d", i);
  auto t0 = Clock::now();
  log_test_hold_writer(false);
  log_close();
  printf("drain: %d waiting lines written in %.3f s\n", LOG_QUEUE_CAP, seconds_since(t0));
}

}  // namespace

// run_backlog doesn't call log_set_echo itself, so it relies on an earlier run having turned echo
// off.
int main(int argc, char** argv) {
  std::string dir = argc > 1 ? argv[1] : "/tmp";
  run_ours_throughput(dir);
  run_peer(dir);
  run_ours(dir);
  run_backlog(dir);
  return 0;
}
