// The LTC record source reading a real ring, including a ring whose mutex
// is held by a live writer or was left behind by a killed one.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>

#include "tc_fixture.h"
#include "vantrel_io_tc.h"

namespace {
using Clock = std::chrono::steady_clock;

constexpr int64_t kArrived = 1700000000000000;

// A recording's capture with the LTC source attached.
struct LtcRecording {
  ProfilePtr profile = tc_test_profile();
  ProducerPtr capture;
  EngineTimecode tc;
  explicit LtcRecording(const std::string& ring_path, int frames_before = 0) {
    capture = capture_new(profile.get(), "arrived_us=" + std::to_string(kArrived));
    tc.frames = frames_before;
    filter_vitc_attach_record(tc.links(ring_path), MLT_PRODUCER_SERVICE(capture.get()), TC_REC_LTC);
  }
  std::string next() {
    auto frame = next_frame(MLT_PRODUCER_SERVICE(capture.get()));
    return markup(frame.get());
  }
};

// The writer tool holding the ring mutex until it is killed.
class HoldingWriter {
 public:
  explicit HoldingWriter(const std::string& path) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    std::string path_arg = "--path=" + path;
    char* argv[] = {const_cast<char*>(LTC_WRITER), path_arg.data(), const_cast<char*>("--hold"), nullptr};
    char* envp[] = {nullptr};
    if (posix_spawn(&pid_, LTC_WRITER, &fa, nullptr, argv, envp) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    close(fds[1]);
    // "holding 0" once the mutex is taken; bounded by the pipe closing.
    char buf[64] = {};
    size_t got = 0;
    while (got < sizeof buf - 1 && !std::strchr(buf, '\n')) {
      ssize_t n = read(fds[0], buf + got, sizeof buf - 1 - got);
      if (n <= 0) break;
      got += size_t(n);
    }
    close(fds[0]);
    line_ = buf;
  }
  ~HoldingWriter() { kill_now(); }
  const std::string& line() const { return line_; }
  void kill_now() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  std::string line_;
};
}  // namespace

TEST(LtcSourceTest, EventTimecodePlusTheFramesSinceItWasRead) {
  struct Case {
    uint32_t bcd;
    int64_t age_us;
    const char* first;
    const char* second;
  } cases[] = {
      {0x10203004, 80000, "10:20:30:06", "10:20:30:07"},
      {0x10203004, 79999, "10:20:30:05", "10:20:30:06"},
      {0x23595924, 40000, "00:00:00:00", "00:00:00:01"},  // hours fold at the day
      {0x00000000, 2000000, "00:00:02:00", "00:00:02:01"},
      {0x10203004, -4000000, "10:20:26:04", "10:20:26:05"},  // event newer than the frame
      // A timestamp from long ago: the count is held at its largest value
      // (INT_MAX frames, hours folded), never overflowed.
      {0x00000000, kArrived - 1, "04:55:45:22", "04:55:45:22"},
      {0x10203004, kArrived - INT64_MAX, "00:00:00:00", "00:00:00:01"},  // read far in the future: held at 0
  };
  for (const auto& c : cases) {
    RingPath path;
    const ltc_event e{uint64_t(kArrived - c.age_us), 0xABCD000000000000ull | c.bcd, 0};
    ASSERT_EQ(ltc_client_push_to(path.c_str(), &e), -2);  // made empty first
    ASSERT_EQ(ltc_client_push_to(path.c_str(), &e), 0);
    LtcRecording rec(path.path());
    EXPECT_EQ(rec.next(), c.first) << std::hex << c.bcd;
    EXPECT_EQ(rec.next(), c.second) << std::hex << c.bcd;
    EXPECT_EQ(rec.tc.started.load(), 1);
  }
}

TEST(LtcSourceTest, MissingRingIsCreatedEmptyAndStartsAtZero) {
  RingPath path;
  LtcRecording rec(path.path(), 500);
  EXPECT_EQ(rec.next(), "00:00:00:00");
  EXPECT_EQ(rec.next(), "00:00:00:01");
  EXPECT_TRUE(path.segment_exists());
}

TEST(LtcSourceTest, UnusableRingKeepsTheTimecode) {
  TempDir dir;
  LtcRecording rec((dir / "no-such-key"), 250);
  EXPECT_EQ(rec.next(), "00:00:10:00");
  EXPECT_EQ(rec.next(), "00:00:10:01");
}

// A writer alive inside the lock costs frames their LTC read, never the
// frames themselves; a writer killed inside the lock leaves a mutex the
// next recording takes over.
TEST(LtcSourceTest, HeldAndAbandonedMutexNeverHangs) {
  RingPath path;
  const ltc_event e{uint64_t(kArrived - 80000), 0x10203004, 0};
  ASSERT_EQ(ltc_client_push_to(path.c_str(), &e), -2);
  ASSERT_EQ(ltc_client_push_to(path.c_str(), &e), 0);

  HoldingWriter writer(path.path());
  ASSERT_EQ(writer.line(), "holding 0\n");
  {
    LtcRecording rec(path.path(), 250);
    const auto t0 = Clock::now();
    EXPECT_EQ(rec.next(), "00:00:10:00");  // kept, counting on
    EXPECT_EQ(rec.next(), "00:00:10:01");
    EXPECT_LT(Clock::now() - t0, std::chrono::seconds(5));
    ltc_event_ring* ring = nullptr;
    ASSERT_EQ(ltc_client_events_map(path.c_str(), &ring), 17);
    ltc_event got{};
    EXPECT_EQ(ltc_client_top(ring, &got, 0), LTC_LOCK_TIMEOUT);
    EXPECT_EQ(ltc_client_push(ring, &e), LTC_LOCK_TIMEOUT);
    ltc_client_events_unmap(ring);

    writer.kill_now();
    // Read again now, on the third frame: it arrived two frames later.
    EXPECT_EQ(rec.next(), "10:20:30:08");
    EXPECT_EQ(rec.next(), "10:20:30:09");
  }
  LtcRecording next(path.path());
  EXPECT_EQ(next.next(), "10:20:30:06");
  ltc_event_ring* ring = nullptr;
  ASSERT_EQ(ltc_client_events_map(path.c_str(), &ring), 17);
  EXPECT_EQ(ltc_client_push(ring, &e), 0);
  ltc_client_events_unmap(ring);
}

// A writer that never lets go: after a second of tries the recording keeps
// its own count and stops asking.
TEST(LtcSourceTest, MutexNeverFreedGivesUpAfterASecond) {
  RingPath path;
  const ltc_event e{uint64_t(kArrived - 80000), 0x10203004, 0};
  ASSERT_EQ(ltc_client_push_to(path.c_str(), &e), -2);
  ASSERT_EQ(ltc_client_push_to(path.c_str(), &e), 0);
  HoldingWriter writer(path.path());
  ASSERT_EQ(writer.line(), "holding 0\n");
  LtcRecording rec(path.path(), 250);
  for (int i = 0; i < 25; i++) EXPECT_EQ(rec.next(), tc25_text(250 + i, true)) << i;
  writer.kill_now();
  EXPECT_EQ(rec.next(), "00:00:11:00");  // no read any more
}
