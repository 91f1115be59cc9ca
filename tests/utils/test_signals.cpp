// Signal thread under load: its own main blocks the stop signals before any
// thread starts, as every program does.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>
#include <thread>

#include "log.h"
#include "signals.h"
#include "test_support.h"

namespace {

TEST(Signals, StopSignalsDuringLoggingNeverHang) {
  TempDir d;
  log_set_echo(0);
  for (int run = 0; run < 20; ++run) {
    auto start = std::chrono::steady_clock::now();
    std::string path = d / ("run" + std::to_string(run) + ".log");
    log_open(path.c_str(), 86400);
    stop_counter = 0;
    std::atomic<int> first_calls{0};
    ASSERT_EQ(sighandler_install([&](int) { first_calls++; }), 0);
    std::vector<std::thread> loggers;
    for (int t = 0; t < 8; ++t) {
      loggers.emplace_back([t] {
        for (int i = 0; i < 1500; ++i) log_msg(0, "worker %d line %d", t, i);
      });
    }
    for (int i = 0; i < 200; ++i) {
      kill(getpid(), i % 2 ? SIGHUP : SIGALRM);
      if (i % 20 == 0) kill(getpid(), SIGPIPE);
    }
    for (auto& th : loggers) th.join();
    // Standard signals merge while pending: at least one arrives.
    for (int i = 0; i < 1000 && stop_counter.load() == 0; ++i) usleep(1000);
    sighandler_release();
    log_close();
    EXPECT_EQ(first_calls.load(), 1);
    EXPECT_GE(stop_counter.load(), 1);
    std::string text = read_file(path);
    EXPECT_NE(text.find("sighandler: ["), std::string::npos);
    EXPECT_NE(text.find("sighandler_ignore: ["), std::string::npos);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  }
}

// The stop hooks in order: first_stop once, before the counter is raised;
// every_stop on each signal, after the raise, so it always sees the count
// that includes its own signal.
TEST(Signals, EveryStopHookRunsAfterEachRaise) {
  TempDir d;
  log_set_echo(0);
  std::string path = d / "hooks.log";
  log_open(path.c_str(), 86400);
  stop_counter = 0;
  std::mutex m;
  std::vector<std::string> calls;
  ASSERT_EQ(sighandler_install(
                [&](int sig) {
                  std::lock_guard<std::mutex> g(m);
                  calls.push_back("first " + std::to_string(sig) + " at " + std::to_string(stop_counter.load()));
                },
                nullptr,
                [&](int sig) {
                  std::lock_guard<std::mutex> g(m);
                  calls.push_back("every " + std::to_string(sig) + " at " + std::to_string(stop_counter.load()));
                }),
            0);
  const int sigs[] = {SIGTERM, SIGHUP, SIGINT};
  for (int i = 0; i < 3; ++i) {
    kill(getpid(), sigs[i]);
    // One at a time: pending standard signals of one kind would merge.
    for (int w = 0; w < 10000 && stop_counter.load() < i + 1; ++w) usleep(1000);
    ASSERT_EQ(stop_counter.load(), i + 1);
  }
  for (int w = 0; w < 10000; ++w) {
    {
      std::lock_guard<std::mutex> g(m);
      if (calls.size() >= 4) break;
    }
    usleep(1000);
  }
  sighandler_release();
  log_close();
  std::vector<std::string> want = {
      "first " + std::to_string(SIGTERM) + " at 0", "every " + std::to_string(SIGTERM) + " at 1",
      "every " + std::to_string(SIGHUP) + " at 2", "every " + std::to_string(SIGINT) + " at 3"};
  EXPECT_EQ(calls, want);
}

}  // namespace

int main(int argc, char** argv) {
  sig_block_stop_signals();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
