// A seek at speed and a start from a still while the output's read-ahead
// holds no frame: it has queued its last one and is on its way into the
// playlist when the purge comes (on a loaded machine it seldom waits for
// room instead). The purge then marks the first frame of the new position
// to be dropped; it must go out all the same, once, also when an event is
// cued in front while that frame is read or renders.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "io_engine_fixture.h"

namespace {

// A point of the output's read-ahead where it can be held: the next pass
// waits until let go (or until the gate goes).
class Gate {
 public:
  ~Gate() { go(); }

  void pass() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!hold_) return;
    hold_ = false;
    int n = ++entered_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return gone_ || released_ >= n; });
  }
  // Has the next pass wait; with wait, until it does.
  bool hold(bool wait = true) {
    std::unique_lock<std::mutex> lock(mutex_);
    hold_ = true;
    int n = ++holds_;
    return !wait || cv_.wait_for(lock, std::chrono::seconds(30), [&] { return entered_ >= n; });
  }
  bool wait_held() {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return entered_ >= holds_; });
  }
  void let_go() {
    std::lock_guard<std::mutex> lock(mutex_);
    released_ = entered_;
    cv_.notify_all();
  }
  void go() {
    std::lock_guard<std::mutex> lock(mutex_);
    gone_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool hold_ = false, gone_ = false;
  int holds_ = 0, entered_ = 0, released_ = 0;
};

// The start of a fetch from the playlist, the frame before it queued; its
// end, a frame read and the playlist let go before the guard asks after it;
// and the consumer's filters, a frame fetched and not yet queued.
Gate* g_fetch = nullptr;
Gate* g_read = nullptr;
Gate* g_fetched = nullptr;
int (*g_playlist_fetch)(mlt_service, mlt_frame*, int) = nullptr;

int gated_fetch(mlt_service service, mlt_frame* frame, int index) {
  g_fetch->pass();
  int r = g_playlist_fetch(service, frame, index);
  g_read->pass();
  return r;
}

mlt_frame gated_filter(mlt_filter, mlt_frame frame) {
  g_fetched->pass();
  return frame;
}

struct Shown {
  long long pos;
  double speed;
};

class PurgeTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    g_fetch = &fetch_;
    g_read = &read_;
    g_fetched = &fetched_;
    core_hooks_get().attach_preview = [](io_ctx*, mlt_consumer consumer) {
      g_playlist_fetch = MLT_CONSUMER_SERVICE(consumer)->get_frame;
      MLT_CONSUMER_SERVICE(consumer)->get_frame = gated_fetch;
      mlt_filter filter = mlt_filter_new();
      filter->process = gated_filter;
      mlt_service_attach(MLT_CONSUMER_SERVICE(consumer), filter);
      mlt_filter_close(filter);
      return 0;
    };
    rec_ = dir_ + "/deck.jsonl";
    ctx_->video_device = "testdeck:" + rec_;
  }
  void TearDown() override {
    fetch_.go();
    read_.go();
    fetched_.go();
    EngineTest::TearDown();
    g_fetch = g_read = g_fetched = nullptr;
  }

  // Cues a long black clip: its frames are told apart by their position.
  void cue_long_clip() {
    ASSERT_EQ(0, core_cue_play(ctx_, 0));
    insert_black(9999);
  }
  void insert_black(int out) {
    mlt_producer black = mlt_factory_producer(ctx_->core->producer_profile, "colour", "black");
    ASSERT_NE(nullptr, black);
    ASSERT_EQ(0, core_playlist_insert_producer(ctx_, 0, black, 0, out));
    mlt_producer_close(black);
  }

  std::vector<Shown> shown() {
    static const std::regex re("\"pos\":([0-9]+),\"speed\":([-0-9.e]+)");
    std::vector<Shown> out;
    for (const std::string& line : deck_lines(rec_)) {
      std::smatch m;
      if (!line.empty() && line.back() == '}' && std::regex_search(line, m, re)) {
        out.push_back({std::stoll(m[1]), std::stod(m[2])});
      }
    }
    return out;
  }

  // Waits until the card has shown a frame that pred accepts.
  bool wait_shown(const std::function<bool(const Shown&)>& pred, int timeout_ms = 30000) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    do {
      for (const Shown& s : shown()) {
        if (pred(s)) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (std::chrono::steady_clock::now() < until);
    return false;
  }

  // Plays the long clip, holds the read-ahead's next fetch (the frame
  // before it queued) and seeks to `to` meanwhile.
  void seek_at_speed_with_fetch_held(int to) {
    cue_long_clip();
    ASSERT_EQ(0, core_play(ctx_, 1.0));
    ASSERT_TRUE(wait_shown([](const Shown& s) { return s.speed == 1 && s.pos >= 3; }));
    ASSERT_TRUE(fetch_.hold());
    ASSERT_EQ(0, core_playlist_seek_to(ctx_, 0, to));
  }

  // The frames shown at speed from `first` on: first, first + 1, ... each once.
  void expect_goes_on_from(long long first) {
    ASSERT_TRUE(wait_shown([&](const Shown& s) { return s.speed == 1 && s.pos >= first + 5; }));
    std::vector<long long> after;
    for (const Shown& s : shown()) {
      if (s.speed == 1 && s.pos >= first) after.push_back(s.pos);
    }
    std::vector<long long> expected;
    for (long long pos = first; pos <= after.back(); ++pos) expected.push_back(pos);
    EXPECT_EQ(expected, after);
  }

  // Seeks at speed to 5000 with the read-ahead holding no frame, holds the
  // read of 5000 at `at`, cues a 1000-frame clip in front meanwhile: 5000
  // goes out at 6000, and nothing of 5000-5999 (now other frames).
  void cue_in_front_of_the_first_frame(Gate& at) {
    ASSERT_NO_FATAL_FAILURE(seek_at_speed_with_fetch_held(5000));
    at.hold(false);
    fetch_.let_go();
    ASSERT_TRUE(at.wait_held());
    insert_black(999);
    at.let_go();
    expect_goes_on_from(6000);
    for (const Shown& s : shown()) EXPECT_FALSE(s.pos >= 5000 && s.pos < 6000) << s.pos;
    ASSERT_EQ(0, core_stop(ctx_));
  }

  Gate fetch_, read_, fetched_;
  std::string rec_;
};

TEST_F(PurgeTest, SeekAtSpeedKeepsTheNewPositionsFirstFrame) {
  ASSERT_NO_FATAL_FAILURE(seek_at_speed_with_fetch_held(5000));
  fetch_.let_go();
  expect_goes_on_from(5000);
  ASSERT_EQ(0, core_stop(ctx_));
}

TEST_F(PurgeTest, StartFromAStillKeepsTheStillsFrame) {
  cue_long_clip();
  ASSERT_EQ(0, core_play(ctx_, 0.0));
  ASSERT_EQ(0, core_playlist_seek_to(ctx_, 0, 3000));
  ASSERT_TRUE(wait_shown([](const Shown& s) { return s.speed == 0 && s.pos == 3000; }));
  ASSERT_TRUE(fetch_.hold());
  ASSERT_EQ(0, core_play(ctx_, 1.0));
  fetch_.let_go();
  expect_goes_on_from(3000);
  ASSERT_EQ(0, core_stop(ctx_));
}

// The automation cues the next event in front right after a Play, while the
// output still renders the first frame it will then drop: the playlist moves
// on by the event's length, and that frame goes out at its new position.
TEST_F(PurgeTest, AnEventCuedInFrontWhileTheFirstFrameRendersMovesIt) {
  cue_in_front_of_the_first_frame(fetched_);  // 5000 read, not yet queued
}

// The same edit right after the read, before the guard has asked after the
// frame: the playlist has let the frame go, and the edit has already moved
// it when the guard looks.
TEST_F(PurgeTest, AnEventCuedInFrontRightAfterTheFirstFramesReadMovesIt) {
  cue_in_front_of_the_first_frame(read_);  // 5000 read, not yet asked after
}

}  // namespace
