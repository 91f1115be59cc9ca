// The tick waits, lateness, launch geometry and frame mapping.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "host_frame_store.h"
#include "matrix_fixture.h"
#include "utils.h"

namespace {

// True when the calling thread holds the segment mutex: another thread
// cannot take it.
bool held_here(vantrel_elements_matrix* m) {
  int r = -1;
  // Tried from a second thread, because a recursive mutex would let its own holder in again. A
  // trylock that succeeds is undone at once, so the check leaves the mutex as it was.
  std::thread t([&] {
    r = pthread_mutex_trylock(&m->mutex);
    if (r == 0) pthread_mutex_unlock(&m->mutex);
  });
  t.join();
  // EBUSY says that some thread holds the mutex; it points to the caller only while nobody else
  // uses the segment.
  return r == EBUSY;
}

}  // namespace

TEST_F(MatrixTest, AWaitWithoutTicksEndsAfterTheLimit) {
  const int64_t t0 = utils_monotonic_ns();
  // The 99 must be overwritten: the 0 expected below shows that the wait stores the tick even when
  // it times out.
  uint64_t tick = 99;
  EXPECT_EQ(vantrel_elements_matrix_wait_tick(m_, &tick, nullptr), -110);
  const int64_t elapsed_ms = (utils_monotonic_ns() - t0) / 1000000;
  // A timeout returns with the mutex held just as a tick does, so callers must unlock after
  // either.
  EXPECT_TRUE(held_here(m_));
  vantrel_elements_matrix_unlock(m_);
  EXPECT_EQ(tick, 0u);
  EXPECT_GE(elapsed_ms, 190);
  EXPECT_LT(elapsed_ms, 5000);  // bounded; the exact figure is the scheduler's
}

TEST_F(MatrixTest, AWakeUpWithoutATickIsNoTick) {
  std::atomic<bool> done{false};
  // Broadcasts about every 5 ms and leaves the tick alone, so the waiter is woken many times
  // within its limit.
  std::thread waker([&] {
    while (!done) {
      pthread_mutex_lock(&m_->mutex);
      pthread_cond_broadcast(&m_->cond);
      pthread_mutex_unlock(&m_->mutex);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  // After each such wake-up the wait must sleep on towards its original end; a limit restarted by
  // every broadcast would never run out here.
  EXPECT_EQ(vantrel_elements_matrix_wait(m_), -110);
  // Unlocked before the join: the waker needs the mutex to finish its round, and the join would
  // otherwise never return.
  vantrel_elements_matrix_unlock(m_);
  done = true;
  waker.join();
}

TEST_F(MatrixTest, ATickSentWhileBusyIsReturnedByTheNextWait) {
  std::atomic<bool> done{false};
  std::thread ticker([&] {
    while (!done) {
      vantrel_elements_matrix_owner_tick(m_);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  uint64_t first = 0, time = 0;
  int r = -110;
  // The ticker may not have started yet, so timeouts are retried, up to 50 times.
  for (int i = 0; i < 50 && r == -110; ++i) {
    r = vantrel_elements_matrix_wait_tick(m_, &first, &time);
    vantrel_elements_matrix_unlock(m_);
  }
  done = true;
  // Joined before the next part, so that the one tick sent by hand is the only one that follows.
  ticker.join();
  ASSERT_EQ(r, 0);
  EXPECT_GE(first, 1u);
  EXPECT_GT(time, 0u);
  // Busy: the owner ticks meanwhile. The next wait returns at once.
  int64_t now = vantrel_elements_matrix_owner_tick(m_);
  uint64_t second = 0;
  const int64_t t0 = utils_monotonic_ns();
  // A broadcast that nobody waited for is not lost, because the wait goes by the tick number and
  // finds it newer than the last one it returned.
  EXPECT_EQ(vantrel_elements_matrix_wait_tick(m_, &second, nullptr), 0);
  vantrel_elements_matrix_unlock(m_);
  // The newest tick is returned; those that passed since the first wait are skipped, not delivered
  // one by one.
  EXPECT_EQ(second, static_cast<uint64_t>(now));
  // Below the 190 ms that a wait without a tick lasts at least, so this one cannot have slept to
  // its end.
  EXPECT_LT((utils_monotonic_ns() - t0) / 1000000, 150);
  // Nothing new since: the following wait times out.
  EXPECT_EQ(vantrel_elements_matrix_wait_tick(m_, &second, nullptr), -110);
  vantrel_elements_matrix_unlock(m_);
}

TEST_F(MatrixTest, FieldModeReturnsEvenTicksOnly) {
  m_->fields = 1;
  std::atomic<bool> done{false};
  std::thread ticker([&] {
    while (!done) {
      vantrel_elements_matrix_owner_tick(m_);
      std::this_thread::sleep_for(std::chrono::milliseconds(3));
    }
  });
  std::vector<uint64_t> seen;
  // Stops at 8 ticks or 200 tries, so a wait that only times out gives a failure and not an
  // endless loop.
  for (int i = 0; i < 200 && seen.size() < 8; ++i) {
    uint64_t tick = 0;
    int r = vantrel_elements_matrix_wait_frame_tick(m_, &tick, nullptr);
    vantrel_elements_matrix_unlock(m_);
    if (r == 0) seen.push_back(tick);
  }
  done = true;
  ticker.join();
  ASSERT_EQ(seen.size(), 8u);
  for (size_t i = 0; i < seen.size(); ++i) {
    // Ticks may be skipped, so 4 can be followed by 6 or by 8, but not by 5 and not by 4 again.
    EXPECT_EQ(seen[i] % 2, 0u) << seen[i];
    if (i) {
      EXPECT_GT(seen[i], seen[i - 1]);
    }
  }
  // Without the flag every tick counts.
  m_->fields = 0;
  vantrel_elements_matrix_owner_tick(m_);  // odd or even, it is new
  uint64_t tick = 0;
  vantrel_elements_matrix_owner_tick(m_);
  EXPECT_EQ(vantrel_elements_matrix_wait_frame_tick(m_, &tick, nullptr), 0);
  vantrel_elements_matrix_unlock(m_);
  // Two ticks were sent before this wait; it gives the later one, whatever its parity.
  EXPECT_EQ(tick, m_->tick);
}

TEST_F(MatrixTest, LatenessAgainstTheFramePeriod) {
  m_->rate_num = 25;
  m_->rate_den = 1;
  uint64_t now = vantrel_elements_matrix_now_ns();
  // A tick 100 ms ago is at least 60 ms late for a 40 ms frame.
  EXPECT_GE(vantrel_elements_matrix_late_ns(m_, now - 100000000ULL), 60000000);
  // Lateness is the time since the tick minus the frame period: 100 - 40 = 60 ms above, and about
  // -40 ms here, where the frame has just begun.
  EXPECT_LT(vantrel_elements_matrix_late_ns(m_, now), 0);
  int64_t period = 0;
  m_->fields = 1;
  vantrel_elements_matrix_late_field_ns(m_, now, &period);
  // A frame at 25/1 lasts 10^9 / 25 = 40,000,000 ns, and field mode halves it.
  EXPECT_EQ(period, 20000000);
  m_->fields = 0;
  vantrel_elements_matrix_late_field_ns(m_, now, &period);
  EXPECT_EQ(period, 40000000);
  m_->rate_num = 30000;
  m_->rate_den = 1001;
  vantrel_elements_matrix_late_field_ns(m_, now, &period);
  // 10^9 * 1001 / 30000 = 33,366,666.67, cut and not rounded.
  EXPECT_EQ(period, 33366666);
}

TEST(MatrixGeometry, BlockShapes) {
  struct Case {
    // sx and sy are shifts: a block has 1 << sx by 1 << sy threads, no more than max_threads in
    // all, and divides the picture evenly. 1920 x 1080 gives 7 and 3: 128 * 8 = 1024, with 1920 /
    // 128 = 15 and 1080 / 8 = 135. The odd size 1921 x 1081 leaves a block of 1 x 1, as do zero
    // threads and a zero size.
    int max_threads, width, height, sx, sy;
  } cases[] = {
      {1024, 1920, 1080, 7, 3}, {1024, 720, 576, 4, 6},  {1024, 1280, 720, 6, 4},
      {1024, 1921, 1081, 0, 0}, {0, 1920, 1080, 0, 0},   {1024, 0, 0, 0, 0},
      {256, 1920, 1080, 5, 3},  {1024, 4096, 2048, 5, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.max_threads) + " " + std::to_string(c.width) + "x" + std::to_string(c.height));
    vantrel_elements_matrix_test_set_max_threads(c.max_threads);
    // -1 going in, so a result left unwritten cannot pass for an expected 0.
    int sx = -1, sy = -1, sz = -1;
    // The return value is the thread limit itself, even where the shape falls back to 1 x 1.
    EXPECT_EQ(vantrel_elements_matrix_cuda_block_dims(c.width, c.height, &sx, &sy, &sz), c.max_threads);
    EXPECT_EQ(sx, c.sx);
    EXPECT_EQ(sy, c.sy);
    EXPECT_EQ(sz, 0);
  }
  // 1280 x 720: block 64 x 16, grid 20 x 45.
  vantrel_elements_matrix_test_set_max_threads(1024);
  int sx = 0, sy = 0, sz = 0;
  vantrel_elements_matrix_cuda_block_dims(1280, 720, &sx, &sy, &sz);
  EXPECT_EQ(1 << sx, 64);
  EXPECT_EQ(1 << sy, 16);
  EXPECT_EQ(1280 >> sx, 20);
  EXPECT_EQ(720 >> sy, 45);
  // The host backend reports 1024 threads per block.
  vantrel_elements_matrix_test_set_max_threads(0);
  StderrCapture err;
  EXPECT_EQ(vantrel_elements_matrix_cuda_threads_init(0), 0);
  err.restore();
  EXPECT_NE(err.text().find("maxThreadsPerBlock=1024, maxThreadsDim=[1024, 1024, 64], warpSize=32"),
            std::string::npos);
  // The limit set to 0 above has been replaced by the one that init read, and this call uses it.
  EXPECT_EQ(vantrel_elements_matrix_cuda_block_dims(1920, 1080, &sx, &sy, &sz), 1024);
}

TEST(MatrixDevice, DeviceFromTheEnvironment) {
  // Cleared first, since an inherited value would decide the default case, and again at the end so
  // that later tests in this process see none.
  unsetenv("VANTREL_ELEMENTS_DEVICE");
  EXPECT_EQ(vantrel_elements_cuda_device(), 0);
  setenv("VANTREL_ELEMENTS_DEVICE", "1", 1);
  EXPECT_EQ(vantrel_elements_cuda_device(), 1);
  unsetenv("VANTREL_ELEMENTS_DEVICE");
}

TEST_F(MatrixTest, MapOpensHostFramesOnly) {
  HostFrameStore store;
  const size_t frame_size = static_cast<size_t>(kWidth) * 4 * kHeight;
  ASSERT_EQ(store.create(frame_size, kFrames), 0);
  for (int i = 0; i < kFrames; ++i) host_frame_desc_write(m_->frames[i].ipc_handle, store.desc(i));
  memset(m_->frames[3].ipc_handle, 0, 64);  // a CUDA handle means nothing to the host backend
  host_frame_desc bad = store.desc(5);
  bad.offset = frame_size * kFrames;  // past the store
  host_frame_desc_write(m_->frames[5].ipc_handle, bad);
  // Written through the store's own pointer before the map, so that ptrs[2] shows it only if both
  // refer to the same memory.
  store.frame(2)[7] = 0x42;

  // Sized for the largest segment, since map is given no length and fills the entries by frame
  // index.
  void* ptrs[MATRIX_MAX_FRAMES] = {};
  StderrCapture err;
  setenv("VANTREL_ELEMENTS_READ_MAPPED", "1", 1);
  // Two bad handles do not fail the call: it logs each, leaves a null pointer at that index and
  // returns 0, so users must test an entry before they use it.
  EXPECT_EQ(vantrel_elements_matrix_map(m_, ptrs), 0);
  unsetenv("VANTREL_ELEMENTS_READ_MAPPED");
  err.restore();
  EXPECT_NE(err.text().find("vantrel_elements_matrix_map:"), std::string::npos);
  EXPECT_NE(err.text().find("cudaIpcOpenMemHandle(3) failed: CUDA_ERROR_INVALID_HANDLE (400)"), std::string::npos);
  EXPECT_NE(err.text().find("cudaIpcOpenMemHandle(5) failed"), std::string::npos);
  EXPECT_EQ(err.text().find("cudaMemcpyAsync"), std::string::npos);
  EXPECT_EQ(ptrs[3], nullptr);
  EXPECT_EQ(ptrs[5], nullptr);
  ASSERT_NE(ptrs[2], nullptr);
  EXPECT_EQ(static_cast<uint8_t*>(ptrs[2])[7], 0x42);
  // Another mapping of the same memory: writes show in the store.
  static_cast<uint8_t*>(ptrs[6])[0] = 0x17;
  EXPECT_EQ(store.frame(6)[0], 0x17);
  // Unmap meets the null entries 3 and 5 and must still return 0; it runs while the store exists.
  EXPECT_EQ(vantrel_elements_matrix_unmap(m_, ptrs), 0);
  store.remove();
}
