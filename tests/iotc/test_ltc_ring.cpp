// The LTC ring over real System V shared memory: map and attach, push order,
// waits, the missing-ring rules, and the writer tool in another process.
#include <sys/ipc.h>
#include <sys/shm.h>

#include <chrono>
#include <thread>

#include "tc_fixture.h"
#include "vantrel_io_tc.h"

namespace {
using Clock = std::chrono::steady_clock;

struct MappedRing {
  ltc_event_ring* ring = nullptr;
  int result = 0;
  explicit MappedRing(const char* path) { result = ltc_client_events_map(path, &ring); }
  ~MappedRing() { ltc_client_events_unmap(ring); }
};

ltc_event event_at(uint64_t i) { return ltc_event{1000000 + i, 0x10000000 + i, i}; }

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }
}  // namespace

TEST(LtcRingTest, FirstMapCreatesLaterMapsAttach) {
  RingPath path;
  MappedRing first(path.c_str());
  ASSERT_EQ(first.result, 0);
  MappedRing second(path.c_str());
  ASSERT_EQ(second.result, 17);
  EXPECT_NE(first.ring, second.ring);

  const int id = shmget(ftok(path.c_str(), 77), 0, 0);
  ASSERT_NE(id, -1);
  shmid_ds st{};
  ASSERT_EQ(shmctl(id, IPC_STAT, &st), 0);
  EXPECT_EQ(st.shm_segsz, 3160u);
  EXPECT_EQ(st.shm_perm.mode & 0777, 0666u);

  // Both views are one segment: what one pushes the other sees, and an
  // attach leaves what is there alone.
  const ltc_event e = event_at(5);
  ASSERT_EQ(ltc_client_push(first.ring, &e), 0);
  EXPECT_EQ(second.ring->events[0].timestamp, e.timestamp);
  MappedRing third(path.c_str());
  EXPECT_EQ(third.ring->events[0].bcd, e.bcd);
}

TEST(LtcRingTest, MapFailsWithoutKeyPath) {
  TempDir dir;
  ltc_event_ring* ring = reinterpret_cast<ltc_event_ring*>(&dir);
  EXPECT_EQ(ltc_client_events_map((dir / "missing").c_str(), &ring), -ENOENT);
  EXPECT_EQ(ring, nullptr);
  const ltc_event e = event_at(1);
  EXPECT_EQ(ltc_client_push_to((dir / "missing").c_str(), &e), -2);
}

TEST(LtcRingTest, NewestFirstAndOnly128Kept) {
  RingPath path;
  MappedRing m(path.c_str());
  ASSERT_EQ(m.result, 0);
  for (uint64_t i = 1; i <= 200; i++) {
    const ltc_event e = event_at(i);
    ASSERT_EQ(ltc_client_push(m.ring, &e), 0);
  }
  for (int k = 0; k < LTC_EVENTS; k++) {
    ASSERT_EQ(m.ring->events[k].timestamp, event_at(200 - k).timestamp) << k;
    ASSERT_EQ(m.ring->events[k].writer, uint64_t(200 - k)) << k;
  }
  ltc_event top{};
  EXPECT_EQ(ltc_client_top(m.ring, &top, 0), -110);
  EXPECT_EQ(top.bcd, event_at(200).bcd);
}

TEST(LtcRingTest, TopWaitsForThePushOrTheTimeLimit) {
  RingPath path;
  MappedRing reader(path.c_str());
  ASSERT_EQ(reader.result, 0);
  std::thread writer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const ltc_event e = event_at(42);
    EXPECT_EQ(ltc_client_push_to(path.c_str(), &e), 0);
  });
  ltc_event got{};
  const auto t0 = Clock::now();
  EXPECT_EQ(ltc_client_top(reader.ring, &got, 10000000), 0);
  writer.join();
  EXPECT_LT(ms_since(t0), 9000);
  EXPECT_EQ(got.writer, 42u);

  // Nothing pushed: the wait runs out and the newest event still comes back.
  const auto t1 = Clock::now();
  EXPECT_EQ(ltc_client_top(reader.ring, &got, 150000), -110);
  EXPECT_GE(ms_since(t1), 140);
  EXPECT_EQ(got.writer, 42u);
}

TEST(LtcRingTest, PushToMissingRingCreatesItEmpty) {
  RingPath path;
  ASSERT_FALSE(path.segment_exists());
  const ltc_event e = event_at(7);
  EXPECT_EQ(ltc_client_push_to(path.c_str(), &e), -2);
  ASSERT_TRUE(path.segment_exists());
  MappedRing m(path.c_str());
  ASSERT_EQ(m.result, 17);
  for (const auto& slot : m.ring->events) ASSERT_EQ(slot.timestamp, 0u);
  EXPECT_EQ(ltc_client_push_to(path.c_str(), &e), 0);
  EXPECT_EQ(m.ring->events[0].writer, 7u);
}

TEST(LtcRingTest, RecursiveLockAndNowIsWallClock) {
  RingPath path;
  MappedRing m(path.c_str());
  ASSERT_EQ(ltc_ring_lock(m.ring), 0);
  const ltc_event e = event_at(3);
  EXPECT_EQ(ltc_client_push(m.ring, &e), 0);  // the same thread takes it again
  ltc_ring_unlock(m.ring);
  const int64_t wall =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  EXPECT_NEAR(double(ltc_client_now_us()), double(wall), 2e6);
}

TEST(LtcWriterTest, PushesTwentyFivePerSecondFromTheTimecode) {
  RingPath path;
  ASSERT_EQ(run_program({LTC_WRITER, "--path=" + path.path(), "--tc=10:00:00:20", "--count=10"}), 0);
  MappedRing m(path.c_str());
  ASSERT_EQ(m.result, 17);
  EXPECT_EQ(uint32_t(m.ring->events[9].bcd), 0x10000020u);
  EXPECT_EQ(uint32_t(m.ring->events[0].bcd), 0x10000104u);  // 20 + 9 frames
  EXPECT_EQ(m.ring->events[10].timestamp, 0u);
  const double span_ms = double(m.ring->events[0].timestamp - m.ring->events[9].timestamp) / 1000.0;
  // Paced on deadlines 40 ms apart: nine gaps, give or take a late first push.
  EXPECT_GE(span_ms, 9 * 40 - 80);
  EXPECT_EQ(run_program({LTC_WRITER, "--path=" + path.path(), "--tc=xx"}), -4);  // exit status 2
}

// The writer in its own process wakes a reader waiting in this one: the
// condition and the mutex really are shared between processes.
TEST(LtcWriterTest, WakesAReaderInAnotherProcess) {
  RingPath path;
  MappedRing m(path.c_str());
  ASSERT_EQ(m.result, 0);
  int writer_result = -1;
  std::thread writer([&] {
    writer_result = run_program({LTC_WRITER, "--path=" + path.path(), "--tc=00:00:00:00", "--count=50"});
  });
  int woken = 0;
  uint32_t last = 0;
  const auto t0 = Clock::now();
  while (woken < 5 && ms_since(t0) < 20000) {
    ltc_event e{};
    const int r = ltc_client_top(m.ring, &e, 5000000);
    if (r != 0) continue;
    EXPECT_GE(uint32_t(e.bcd), last);
    last = uint32_t(e.bcd);
    woken++;
  }
  writer.join();
  EXPECT_EQ(woken, 5);
  EXPECT_EQ(writer_result, 0);
  EXPECT_EQ(uint32_t(m.ring->events[0].bcd), 0x00000124u);  // frame 49
}
