// Signal thread under load: its own main blocks the stop signals before any
// thread starts, as every program does.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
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

}  // namespace

int main(int argc, char** argv) {
  sig_block_stop_signals();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
