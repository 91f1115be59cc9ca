// The state file: written by its thread after a change and a tick, read
// back whole by the next instance, refused when short or out of range, and
// never half-written when a save fails.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <thread>

#include "abmix_state_file.h"
#include "matrix_fixture.h"

namespace {

// These tests run the save thread, the loader and the saver against real files in a temporary
// directory. The fixture wires a mixer instance to the matrix, a stop counter and a state path; a
// test changes the state, ticks the matrix and watches the path. A save shows up as a new inode,
// because the replacement exists beside the old file before it takes over the name. Zero stands
// for a path that cannot be stat'ed, so it also means no file yet.
ino_t inode_of(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Names starting with a dot are skipped, "." and ".." among them. A result of 1 after a save
// therefore shows that no visible temporary was left beside the state file.
int files_in(const std::string& dir) {
  int n = 0;
  DIR* d = opendir(dir.c_str());
  while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
  closedir(d);
  return n;
}

class StateFileTest : public MatrixTest {
 protected:
  void SetUp() override {
    MatrixTest::SetUp();
    in_ = mixer_instance_new();
    in_->stop_counter = &stop_;
    in_->matrix = m_;
    state_dir_ = dir_ / "state";
    mkdir(state_dir_.c_str(), 0755);
    in_->state_save = state_dir_ + "/abmix.state";
  }
  // The order matters: the thread works on in_ and its matrix, so it must be told to stop and be
  // joined before the instance is freed and the base fixture tears down. A test that started no
  // thread, or joined it itself, leaves saver_ not joinable.
  void TearDown() override {
    stop_ = 1;
    if (saver_.joinable()) saver_.join();
    mixer_instance_free(in_);
    MatrixTest::TearDown();
  }
  // Ticks until the state file holds a new inode; false after 10 s.
  bool tick_until_saved(ino_t old) {
    for (int i = 0; i < 500; ++i) {
      vantrel_elements_matrix_owner_tick(m_);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      ino_t now = inode_of(in_->state_save);
      if (now != 0 && now != old) return true;
    }
    return false;
  }

  mixer_instance* in_ = nullptr;
  std::atomic<int> stop_{0};
  std::string state_dir_;
  std::thread saver_;
};

}  // namespace

TEST_F(StateFileTest, AChangeIsSavedOnceAtTheNextTick) {
  saver_ = std::thread(state_save_thread, in_);
  {
    // The edits and the amend count change under one lock, so whoever holds the mutex sees them
    // together and never a count without its data.
    std::lock_guard<std::mutex> g(in_->state_mutex);
    in_->state.DSK[3].audio_ctl = 3.0f;
    in_->state.DSK[10].cmd = 'F';
    in_->state.DSK[10].cmd_dir = 1;
    in_->state.DSK[10].cmd_dur = 40;
    in_->state.ab.alpha_cnt = 7;
    in_->state.ab.inp_b = 2;
    in_->amend++;
  }
  ASSERT_TRUE(tick_until_saved(0));
  const ino_t first = inode_of(in_->state_save);
  std::string bytes = read_file(in_->state_save);
  ASSERT_EQ(bytes.size(), 1056u);
  auto i32 = [&](size_t off) {
    int32_t v;
    memcpy(&v, bytes.data() + off, 4);
    return v;
  };
  float gain;
  // A keyer record takes 32 bytes, with audio_ctl at 24, so DSK[3] has its gain at 3 x 32 + 24 =
  // 120. The 32 keyers fill 1024 bytes, the A/B record starts there, and 1024 + 32 gives the 1056
  // of the whole file.
  memcpy(&gain, bytes.data() + 120, 4);
  EXPECT_EQ(gain, 3.0f);
  EXPECT_EQ(i32(1024), 7);
  EXPECT_EQ(i32(1032), 25);
  EXPECT_EQ(i32(1052), 2);
  EXPECT_EQ(i32(32 * 10 + 12), 'F');
  EXPECT_EQ(i32(32 * 10 + 20), 40);
  EXPECT_EQ(i32(8), 25);
  // DSK[0] was not touched, so offset 24 shows its default gain, NaN. NaN is unequal even to
  // itself, hence isnan here and memcmp for the whole state further down.
  uint32_t nan_bits;
  memcpy(&nan_bits, bytes.data() + 24, 4);
  EXPECT_TRUE(std::isnan(*reinterpret_cast<float*>(&nan_bits)));
  // Three more ticks without a change: no further write.
  for (int i = 0; i < 3; ++i) {
    vantrel_elements_matrix_owner_tick(m_);
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
  }
  EXPECT_EQ(inode_of(in_->state_save), first);
  EXPECT_EQ(files_in(state_dir_), 1);

  // A second instance restores every field, the pending command included.
  mixer_instance* next = mixer_instance_new();
  next->state_save = in_->state_save;
  StderrCapture err;
  EXPECT_EQ(state_load(next), 1056);
  err.restore();
  EXPECT_NE(err.text().find("state_load: state_load loaded 1056 bytes"), std::string::npos);
  EXPECT_EQ(memcmp(&next->state, &in_->state, sizeof next->state), 0);
  mixer_instance_free(next);

  // Stopped without ticks, the thread still ends.
  auto t0 = std::chrono::steady_clock::now();
  stop_ = 1;
  saver_.join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
}

TEST_F(StateFileTest, ShortOrMissingFilesKeepTheDefaults) {
  abmix_state defaults;
  abmix_state_defaults(&defaults);
  StderrCapture err;
  EXPECT_EQ(state_load(in_), -2);
  write_file(in_->state_save, std::string(1055, '\0'));
  // The return value is the size met, not a verdict: only 1056 means loaded. The zero bytes differ
  // from the defaults, whose alpha_dur is 25, so even a partial copy would fail the memcmp at the
  // end.
  EXPECT_EQ(state_load(in_), 1055);
  write_file(in_->state_save, std::string(1057, '\0'));
  EXPECT_EQ(state_load(in_), 1057);
  err.restore();
  EXPECT_NE(err.text().find("state_load: open(" + in_->state_save + ") failed, r=-2"), std::string::npos);
  EXPECT_NE(err.text().find("state_load: read(" + in_->state_save + ", 1056)=1055"), std::string::npos);
  EXPECT_EQ(memcmp(&in_->state, &defaults, sizeof defaults), 0);
}

TEST_F(StateFileTest, OutOfRangeRecordsAreRefusedWhole) {
  struct Case {
    const char* field;
    // Starts from valid defaults and breaks one rule, so the message must name that field. A count
    // of 26 exceeds the duration of 25; 0x141 has the low byte of 'A' and is caught only if the
    // whole integer is compared. Setting a fade command alone makes the default fade duration the
    // refused field.
    std::function<void(abmix_state&)> spoil;
  } cases[] = {
      {"ab.alpha_dur", [](abmix_state& s) { s.ab.alpha_dur = 0; }},
      {"ab.alpha_cnt", [](abmix_state& s) { s.ab.alpha_cnt = 26; }},
      {"ab.alpha_dir", [](abmix_state& s) { s.ab.alpha_dir = 2; }},
      {"ab.cmd", [](abmix_state& s) { s.ab.cmd = 'X'; }},
      {"ab.cmd", [](abmix_state& s) { s.ab.cmd = 0x141; }},
      {"ab.fade_dur", [](abmix_state& s) { s.ab.cmd = 'c'; }},
      {"ab.inp_a", [](abmix_state& s) { s.ab.inp_a = 16; }},
      {"ab.inp_b", [](abmix_state& s) { s.ab.inp_b = -1; }},
      {"DSK[0].alpha_dur", [](abmix_state& s) { s.DSK[0].alpha_dur = 0; }},
      {"DSK[4].alpha_cnt", [](abmix_state& s) { s.DSK[4].alpha_cnt = -1; }},
      {"DSK[31].alpha_dir", [](abmix_state& s) { s.DSK[31].alpha_dir = -2; }},
      {"DSK[2].cmd", [](abmix_state& s) { s.DSK[2].cmd = 'c'; }},
      {"DSK[2].cmd_dir", [](abmix_state& s) { s.DSK[2].cmd_dir = 3; }},
      {"DSK[2].cmd_dur", [](abmix_state& s) { s.DSK[2].cmd = 'F'; }},
      {"DSK[9].prv", [](abmix_state& s) { s.DSK[9].prv = 2; }},
  };
  abmix_state defaults;
  abmix_state_defaults(&defaults);
  for (const auto& c : cases) {
    abmix_state s = defaults;
    c.spoil(s);
    write_file(in_->state_save, std::string(reinterpret_cast<const char*>(&s), sizeof s));
    // A fresh capture for each case keeps an earlier refusal from satisfying this search.
    StderrCapture err;
    EXPECT_EQ(state_load(in_), -22) << c.field;
    err.restore();
    EXPECT_NE(err.text().find(std::string("state_load: ") + in_->state_save + " refused: " + c.field + "="),
              std::string::npos)
        << err.text();
    EXPECT_EQ(memcmp(&in_->state, &defaults, sizeof defaults), 0) << c.field;
  }
  // A fade in progress and a pending command within range load.
  abmix_state s = defaults;
  s.DSK[1] = keyer_state{10, -1, 25, 'F', 2, 30, 1.5f, 1};
  s.ab = ab_state{0, 1, 50, 'c', 0, 50, 3, 4};
  write_file(in_->state_save, std::string(reinterpret_cast<const char*>(&s), sizeof s));
  EXPECT_EQ(state_load(in_), 1056);
  EXPECT_EQ(memcmp(&in_->state, &s, sizeof s), 0);
}

TEST_F(StateFileTest, AFailedSaveLeavesTheOldFileWhole) {
  abmix_state old_state;
  abmix_state_defaults(&old_state);
  old_state.ab.inp_a = 9;
  ASSERT_EQ(state_save(in_, &old_state), 0);
  const std::string before = read_file(in_->state_save);
  ASSERT_EQ(before.size(), 1056u);
  struct stat st;
  stat(in_->state_save.c_str(), &st);
  // umask can be read only by setting it, so the lambda sets 0 and puts the old value back. With a
  // mask of 022 the file must be 0644; the 0600 of a plain mkstemp file would fail.
  EXPECT_EQ(st.st_mode & 0777, 0666u & ~[] { mode_t m = umask(0); umask(m); return m; }());

  std::string path = in_->state_save;
  StderrCapture err;
  // The size limit and the ignored signal stay in the child process. Unless ignored, SIGXFSZ would
  // kill it; ignored, writing past 100 bytes becomes an ordinary error that state_save can report.
  // The child exits with 0 when the save failed as intended.
  int status = in_child([&]() {
    signal(SIGXFSZ, SIG_IGN);
    rlimit lim{100, 100};
    setrlimit(RLIMIT_FSIZE, &lim);
    abmix_state next = old_state;
    next.ab.inp_a = 3;
    mixer_instance* in = mixer_instance_new();
    in->state_save = path;
    int r = state_save(in, &next);
    mixer_instance_free(in);
    return r < 0 ? 0 : 1;
  });
  err.restore();
  EXPECT_EQ(status, 0);
  EXPECT_NE(err.text().find("state_save: write(" + path + ", 1056)="), std::string::npos) << err.text();
  EXPECT_EQ(read_file(path), before);
  EXPECT_EQ(files_in(state_dir_), 1);

  // An unwritable directory: the open line.
  in_->state_save = dir_ / "missing/abmix.state";
  StderrCapture err2;
  EXPECT_LT(state_save(in_, &old_state), 0);
  err2.restore();
  EXPECT_NE(err2.text().find("state_save: open(" + in_->state_save + ") failed, r=-2"), std::string::npos);
}
