// The segment as other elements see it: size, mode, offsets, attach
// validation and registration, the robust lock.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "matrix_fixture.h"
#include "matrix_lock.h"

namespace {

// Treats the segment as a binary contract between processes: fields are read at fixed byte
// offsets, so a member moved or resized fails the first test. The later tests spoil or fill the
// segment directly through m_, start a child that attaches by path, and judge its exit status, its
// messages and the slots it leaves behind. In two of them a child dies holding the mutex, and the
// next process to take it must repair it before normal use goes on. Changes made through m_ stay
// in the segment, so a test that goes on afterwards has to put them back.
template <class T>
T raw(const void* base, size_t off) {
  // Copied out bytewise, so the offset needs no alignment and no pointer of a foreign type is
  // dereferenced.
  T v;
  memcpy(&v, static_cast<const uint8_t*>(base) + off, sizeof v);
  return v;
}

}  // namespace

TEST_F(MatrixTest, SegmentSizeModeAndOffsets) {
  shmid_ds st;
  // Asks the kernel by shmid, so size and mode are checked independently of what the header says.
  ASSERT_EQ(shmctl(m_->shmid, IPC_STAT, &st), 0);
  EXPECT_EQ(st.shm_segsz, 85519576u);
  // The mask keeps the permission bits, as the mode field can also carry status flags; 0660 gives
  // access to owner and group only.
  EXPECT_EQ(st.shm_perm.mode & 0777, 0660u);
  EXPECT_EQ(raw<int32_t>(m_, 0), m_->shmid);
  EXPECT_EQ(raw<int64_t>(m_, 8), getpid());
  EXPECT_EQ(raw<int64_t>(m_, 16), 85519576);
  // The owner registers itself in app slot 0.
  EXPECT_EQ(raw<int64_t>(m_, 84925648 + 8), getpid());
  EXPECT_NE(raw<char>(m_, 84925648 + 16), '\0');
  // Four tables of 64 ints, 256 bytes each, follow one another: 196 + 256 = 452, then 708 and 964.
  // The first three start with the empty marker -104, the last with 0.
  for (int i = 0; i < 64; ++i) {
    EXPECT_EQ(raw<int32_t>(m_, 196 + 4 * i), -104);
    EXPECT_EQ(raw<int32_t>(m_, 452 + 4 * i), -104);
    EXPECT_EQ(raw<int32_t>(m_, 708 + 4 * i), -104);
    EXPECT_EQ(raw<int32_t>(m_, 964 + 4 * i), 0);
  }
  m_->frames[3].pitch = 777;
  // Frame 3 starts at 3280 + 3 * 165864 = 500,872, and its pitch lies 24 bytes in. Using frame 3
  // checks the frame size as well, which frame 0 would not.
  EXPECT_EQ(raw<int32_t>(m_, 3280 + 3 * 165864 + 24), 777);
  EXPECT_EQ(vantrel_elements_matrix_set_route(m_, 2, 5), 0);
  // The counter that one accepted set_route raises to 1 fills the last 8 bytes: 85,519,568 + 8 is
  // the segment size.
  EXPECT_EQ(raw<uint64_t>(m_, 85519568), 1u);
}

TEST_F(MatrixTest, CreateOnAUsedKeyFailsAndLeavesTheSegment) {
  vantrel_elements_matrix* second = nullptr;
  StderrCapture err;
  // -17 is -EEXIST: the path leads to the key of the fixture's segment, which create must neither
  // open nor reset.
  EXPECT_EQ(vantrel_elements_matrix_create(&second, path_.c_str()), -17);
  err.restore();
  EXPECT_NE(err.text().find("vantrel_elements_matrix_create:"), std::string::npos);
  EXPECT_NE(err.text().find("shmget(0x"), std::string::npos);
  EXPECT_EQ(m_->owner_pid, getpid());
}

TEST_F(MatrixTest, AttachValidatesTheHeader) {
  struct Case {
    const char* field;
    std::function<void(vantrel_elements_matrix*)> spoil;
  };
  const Case cases[] = {
      {"frame count", [](vantrel_elements_matrix* m) { m->frame_count = 600; }},
      {"frame count", [](vantrel_elements_matrix* m) { m->frame_count = 0; }},
      {"width", [](vantrel_elements_matrix* m) { m->width = 0; }},
      {"height", [](vantrel_elements_matrix* m) { m->height = -1; }},
      {"rate num", [](vantrel_elements_matrix* m) { m->rate_num = 0; }},
      {"rate den", [](vantrel_elements_matrix* m) { m->rate_den = 0; }},
      // 1/1 would need 48,000 samples per frame, past the 2,160 a frame holds.
      {"rate den", [](vantrel_elements_matrix* m) { m->rate_num = 1; }},
      {"pitch", [](vantrel_elements_matrix* m) { m->frames[5].pitch = kWidth * 4 - 1; }},
  };
  // The cases share one segment, so the end of each round restores the spoiled fields; a case for
  // another field needs its reset there too.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.field);
    c.spoil(m_);
    StderrCapture err;
    int status = in_child([&]() {
      vantrel_elements_matrix* cl = nullptr;
      // An exit status cannot carry a negative number, so the error is negated: -22 arrives as 22,
      // and an attach that succeeds as 0.
      return -vantrel_elements_matrix_attach(&cl, path_.c_str());
    });
    err.restore();
    EXPECT_EQ(status, 22);
    EXPECT_NE(err.text().find(std::string("invalid matrix header: ") + c.field + "="), std::string::npos) << err.text();
    // Searching for pid 0 finds a free slot; 1 means that the one right after the owner's is still
    // free.
    EXPECT_EQ(slot_of(0), 1) << "no slot was taken";
    m_->frame_count = kFrames;
    m_->width = kWidth;
    m_->height = kHeight;
    m_->rate_num = 25;
    m_->rate_den = 1;
    m_->frames[5].pitch = kWidth * 4;
  }
  // The 30000/1001 rate needs 1,601 samples: accepted, and an unallocated
  // frame's pitch does not count.
  m_->rate_num = 30000;
  m_->rate_den = 1001;
  m_->frames[6].allocated = 0;
  m_->frames[6].pitch = 0;
  EXPECT_EQ(client([](vantrel_elements_matrix* c) { return vantrel_elements_matrix_detach(c); }), 0);
}

TEST_F(MatrixTest, AttachRegistersAndDetachFreesTheSlot) {
  pid_t child_pid = 0;
  int status = client([&](vantrel_elements_matrix* c) {
    CHILD_CHECK(c->apps[1].pid == getpid());
    CHILD_CHECK(c->apps[1].exe[0] == '/');
    CHILD_CHECK(vantrel_elements_matrix_detach(c) == 0);
    return 0;
  });
  EXPECT_EQ(status, 0);
  (void)child_pid;
  // A pid of 0 is what marks the slot as free for the next attach.
  EXPECT_EQ(m_->apps[1].pid, 0);
}

TEST_F(MatrixTest, EverySlotTakenRefusesTheAttach) {
  // Slot 0 stays the owner's; the others get made-up pids, so none of them counts as free.
  for (int i = 1; i < MATRIX_APP_SLOTS; ++i) m_->apps[i].pid = 1000000 + i;
  StderrCapture err;
  int status = in_child([&]() {
    vantrel_elements_matrix* c = nullptr;
    return -vantrel_elements_matrix_attach(&c, path_.c_str());
  });
  err.restore();
  EXPECT_EQ(status, 28);
  std::string text = err.text();
  size_t first = text.find("no more free slots for app registration");
  ASSERT_NE(first, std::string::npos);
  // The second search starts one character past the first hit, so the line must really have been
  // logged twice.
  EXPECT_NE(text.find("no more free slots for app registration", first + 1), std::string::npos);

  // A free slot that still counts leaked frames is taken after the first
  // log line.
  m_->apps[200].pid = 0;
  m_->apps[200].frames_held = 3;
  StderrCapture err2;
  status = client([](vantrel_elements_matrix* c) {
    CHILD_CHECK(c->apps[200].pid == getpid());
    // Taking the slot over also clears the old count, so the new client is not charged with its
    // predecessor's 3 frames.
    CHILD_CHECK(c->apps[200].frames_held == 0);
    return 0;
  });
  err2.restore();
  EXPECT_EQ(status, 0);
  EXPECT_NE(err2.text().find("no more free slots"), std::string::npos);
}

TEST_F(MatrixTest, ChildKilledHoldingTheLockLeavesItUsable) {
  int status = client([](vantrel_elements_matrix* c) {
    vantrel_elements_matrix_lock(c);
    _exit(0);  // dies with the mutex held
    return 0;
  });
  ASSERT_EQ(status, 0);
  StderrCapture err;
  // The lock succeeds in spite of the dead holder; EOWNERDEAD shows only as a message, and the
  // caller owns the mutex and must unlock it as usual.
  EXPECT_EQ(vantrel_elements_matrix_lock(m_), 0);
  err.restore();
  EXPECT_NE(err.text().find("vantrel_elements_matrix_lock: EOWNERDEAD"), std::string::npos) << err.text();
  EXPECT_EQ(vantrel_elements_matrix_unlock(m_), 0);
  // Consistent again: the next lock is an ordinary one.
  StderrCapture err2;
  // A robust mutex that is unlocked without having been marked consistent is unusable for good, so
  // a 0 here proves that the first lock repaired it.
  EXPECT_EQ(vantrel_elements_matrix_lock(m_), 0);
  vantrel_elements_matrix_unlock(m_);
  err2.restore();
  EXPECT_EQ(err2.text().find("EOWNERDEAD"), std::string::npos);
}

TEST_F(MatrixTest, OwnerDeathDuringATickWaitIsRecovered) {
  // The waiter sleeps in the condition wait; a child takes the mutex,
  // ticks and dies holding it: the waiter wakes with the mutex recovered.
  std::string path = path_;
  std::atomic<bool> woke{false};
  std::atomic<uint64_t> tick{0};
  StderrCapture err;
  std::thread waiter([&] {
    // Ends the waiter after 20 seconds, so that the join below returns even if no tick ever comes
    // through.
    const int64_t end = utils_monotonic_ns() + 20000000000LL;
    while (utils_monotonic_ns() < end) {
      uint64_t t = 0;
      int r = vantrel_elements_matrix_wait_tick(m_, &t, nullptr);
      // A tick and a timeout, -110, both return with the mutex held and need the unlock; after
      // another result it is left alone.
      if (r == 0 || r == -110) vantrel_elements_matrix_unlock(m_);
      if (r == 0) {
        tick = t;
        woke = true;
        return;
      }
    }
  });
  int status = 0;
  // The waiter may not be asleep when a child ticks, so children are sent until it wakes, at most
  // 200 with 20 ms between them. A child that fails ends the loop.
  for (int tries = 0; tries < 200 && !woke && status == 0; ++tries) {
    status = in_child([&]() {
      vantrel_elements_matrix* c = nullptr;
      if (vantrel_elements_matrix_attach(&c, path.c_str()) != 0) return 100;
      vantrel_elements_matrix_lock(c);
      // Tick and broadcast happen under the mutex and _exit follows without an unlock, so the
      // woken waiter has to take the mutex from a dead holder.
      c->tick++;
      pthread_cond_broadcast(&c->cond);
      _exit(0);
      return 0;
    });
    usleep(20000);
  }
  waiter.join();
  err.restore();
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(woke);
  EXPECT_GE(tick.load(), 1u);
  EXPECT_NE(err.text().find("EOWNERDEAD"), std::string::npos);
  EXPECT_EQ(vantrel_elements_matrix_lock(m_), 0);
  vantrel_elements_matrix_unlock(m_);
}

TEST(MatrixNames, CudaErrorNames) {
  EXPECT_STREQ(vantrel_elements_cuda_error_name(0), "CUDA_SUCCESS");
  EXPECT_STREQ(vantrel_elements_cuda_error_name(100), "CUDA_ERROR_NO_DEVICE");
  EXPECT_STREQ(vantrel_elements_cuda_error_name(400), "CUDA_ERROR_INVALID_HANDLE");
  EXPECT_STREQ(vantrel_elements_cuda_error_name(999), "CUDA_ERROR_UNKNOWN");
  // Unknown codes, negative ones included, give a fixed text and not a null pointer, so a caller
  // can print the result unchecked.
  EXPECT_STREQ(vantrel_elements_cuda_error_name(12345), "CUDA_ERROR not found!");
  EXPECT_STREQ(vantrel_elements_cuda_error_name(-1), "CUDA_ERROR not found!");
}

TEST(MatrixNulls, EveryOperationRefusesANullSegment) {
  EXPECT_EQ(vantrel_elements_matrix_detach(nullptr), -22);
  EXPECT_EQ(vantrel_elements_matrix_lock(nullptr), -22);
  EXPECT_EQ(vantrel_elements_matrix_frame_incref(nullptr, 0), -22);
  EXPECT_EQ(vantrel_elements_matrix_frame_decref(nullptr, 0), -22);
  EXPECT_EQ(vantrel_elements_matrix_set_input(nullptr, 1, 0), -22);
  EXPECT_EQ(vantrel_elements_matrix_get_output(nullptr, 0), -22);
  EXPECT_EQ(vantrel_elements_matrix_get_input(nullptr, 0), -22);
  EXPECT_EQ(vantrel_elements_matrix_frame_get_free(nullptr), -22);
  EXPECT_EQ(vantrel_elements_matrix_set_route(nullptr, 0, 0), -22);
  EXPECT_EQ(vantrel_elements_matrix_wait_tick(nullptr, nullptr, nullptr), -22);
  EXPECT_EQ(vantrel_elements_matrix_map(nullptr, nullptr), -22);
  vantrel_elements_matrix* m = nullptr;
  // -2 is -ENOENT, so a missing path can be told from the -22 for a null argument.
  EXPECT_EQ(vantrel_elements_matrix_attach(&m, "/nonexistent/vantrel-matrix"), -2);
}
