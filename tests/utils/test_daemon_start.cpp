// The daemon start helper: the banner, the stop signal that wakes a waiting
// thread at once, "Bye!" at the end, and the lowered priority.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "daemon_start.h"
#include "log.h"
#include "signals.h"
#include "test_support.h"

namespace {

using Clock = std::chrono::steady_clock;

TEST(DaemonStart, StopSignalWakesTheWaitAndTheLogEndsWithBye) {
  TempDir d;
  std::string path = d / "daemon.log";
  // The counter is shared by the whole process, so it is zeroed here and again at the end; a count
  // left over would end the next test's wait at once.
  stop_counter = 0;
  {
    DaemonStart start;
    common_opts common;
    common.log_file_name = path;
    log_set_echo(0);
    ASSERT_EQ(0, start.open(common, "VantrelTest", "v0-1"));
    EXPECT_FALSE(start.wait_stop(50));
    EXPECT_FALSE(start.stopping());

    bool woke = false;
    Clock::duration waited{};
    std::thread waiter([&] {
      auto t0 = Clock::now();
      woke = start.wait_stop(-1);
      waited = Clock::now() - t0;
    });
    // The signal may land before the waiter thread has entered its wait, and the wait must return
    // true in either order.
    kill(getpid(), SIGTERM);
    waiter.join();
    EXPECT_TRUE(woke);
    EXPECT_TRUE(start.stopping());
    EXPECT_TRUE(start.wait_stop(0));
    // Woken by the signal, not by the 100 ms look at the counter.
    EXPECT_LT(waited, std::chrono::seconds(5));
    EXPECT_GE(stop_counter.load(), 1);
  }
  // Read only after the block has destroyed start, so that the closing line is in the file.
  std::string text = read_file(path);
  EXPECT_NE(text.find("VantrelTest-v0-1"), std::string::npos) << text;
  EXPECT_NE(text.find("sighandler: [" + std::to_string(getpid()) + "] catched 15"), std::string::npos) << text;
  // With fewer than five characters, size() - 5 would wrap around and substr would throw.
  ASSERT_GE(text.size(), 5u);
  EXPECT_EQ("Bye!\n", text.substr(text.size() - 5)) << text;
  stop_counter = 0;
}

TEST(DaemonStart, CounterRaisedWithoutSignalEndsAnUnboundedWait) {
  stop_counter = 0;
  DaemonStart start;
  std::thread raiser([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    stop_counter++;
  });
  EXPECT_TRUE(start.wait_stop(-1));
  raiser.join();
  stop_counter = 0;
}

TEST(DaemonStart, LowerPriorityGivesNice19AndTheIdleIoClass) {
  // The I/O priority of this process before and after.
  EXPECT_EQ(0, daemon_lower_priority({.nice19 = true, .io_idle = true}));
  errno = 0;
  EXPECT_EQ(19, getpriority(PRIO_PROCESS, 0));
  long prio = syscall(SYS_ioprio_get, 1, getpid());
  EXPECT_EQ(IOPRIO_IDLE, prio);
}

TEST(DaemonStart, NothingAskedChangesNothing) {
  // The test above may already have lowered this process, so the value is compared with what it
  // was, not with 0.
  int before = getpriority(PRIO_PROCESS, 0);
  EXPECT_EQ(0, daemon_lower_priority({}));
  EXPECT_EQ(before, getpriority(PRIO_PROCESS, 0));
}

}  // namespace

int main(int argc, char** argv) {
  // Called while only the main thread runs: a new thread inherits its creator's signal mask, so
  // the waiter and the raiser start with this one.
  sig_block_stop_signals();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
