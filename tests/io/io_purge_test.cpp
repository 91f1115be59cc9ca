// A seek at speed and a start from a still while the output's read-ahead
// holds no frame: it has queued its last one and is on its way into the
// playlist when the purge comes (on a loaded machine it seldom waits for
// room instead). The purge then marks the first frame of the new position
// to be dropped; it must go out all the same, once, unless an edit has
// moved the playlist since.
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

// Holds the output's read-ahead at the start of a fetch, with the frame
// before it queued (or dropped), until let go; the gate going lets it go.
struct FetchGate {
  std::mutex mutex;
  std::condition_variable cv;
  bool hold = false;  // the next fetch waits
  int entered = 0, released = 0;
  bool gone = false;
  int (*next)(mlt_service, mlt_frame*, int) = nullptr;

  ~FetchGate() { go(); }
  void go() {
    std::lock_guard<std::mutex> lock(mutex);
    gone = true;
    cv.notify_all();
  }
};
FetchGate* g_gate = nullptr;

int gated_fetch(mlt_service service, mlt_frame* frame, int index) {
  {
    std::unique_lock<std::mutex> lock(g_gate->mutex);
    if (g_gate->hold) {
      g_gate->hold = false;
      int n = ++g_gate->entered;
      g_gate->cv.notify_all();
      g_gate->cv.wait(lock, [n] { return g_gate->gone || g_gate->released >= n; });
    }
  }
  return g_gate->next(service, frame, index);
}

struct Shown {
  long long pos;
  double speed;
};

class PurgeTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    g_gate = &gate_;
    core_hooks_get().attach_preview = [](io_ctx*, mlt_consumer consumer) {
      g_gate->next = MLT_CONSUMER_SERVICE(consumer)->get_frame;
      MLT_CONSUMER_SERVICE(consumer)->get_frame = gated_fetch;
      return 0;
    };
    rec_ = dir_ + "/deck.jsonl";
    ctx_->video_device = "testdeck:" + rec_;
  }
  void TearDown() override {
    gate_.go();
    EngineTest::TearDown();
    g_gate = nullptr;
  }

  // Cues a long black clip: its frames are told apart by their position.
  void cue_long_clip() {
    ASSERT_EQ(0, core_cue_play(ctx_, 0));
    mlt_producer black = mlt_factory_producer(ctx_->core->producer_profile, "colour", "black");
    ASSERT_NE(nullptr, black);
    ASSERT_EQ(0, core_playlist_insert_producer(ctx_, 0, black, 0, 9999));
    mlt_producer_close(black);
  }

  std::vector<Shown> shown() {
    static const std::regex re("\"pos\":([0-9]+),\"speed\":([-0-9.e]+)");
    std::vector<Shown> out;
    for (const std::string& line : deck_lines(rec_)) {
      std::smatch m;
      if (!line.empty() && line.back() == '}' && std::regex_search(line, m, re)) out.push_back({std::stoll(m[1]), std::stod(m[2])});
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

  // Has the read-ahead's next fetch wait, and waits until it does.
  bool hold_next_fetch() {
    {
      std::lock_guard<std::mutex> lock(gate_.mutex);
      gate_.hold = true;
      ++holds_;
    }
    return wait_fetch_held();
  }
  bool wait_fetch_held() {
    std::unique_lock<std::mutex> lock(gate_.mutex);
    return gate_.cv.wait_for(lock, std::chrono::seconds(30), [&] { return gate_.entered >= holds_; });
  }
  // Lets the waiting fetch go; with hold_next, the one after it waits in turn.
  void let_fetch_go(bool hold_next = false) {
    std::lock_guard<std::mutex> lock(gate_.mutex);
    gate_.released = gate_.entered;
    if (hold_next) {
      gate_.hold = true;
      ++holds_;
    }
    gate_.cv.notify_all();
  }

  // The frames shown from `first` on: first, first + 1, ... each once.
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

  FetchGate gate_;
  int holds_ = 0;
  std::string rec_;
};

TEST_F(PurgeTest, SeekAtSpeedKeepsTheNewPositionsFirstFrame) {
  cue_long_clip();
  ASSERT_EQ(0, core_play(ctx_, 1.0));
  ASSERT_TRUE(wait_shown([](const Shown& s) { return s.speed == 1 && s.pos >= 3; }));
  ASSERT_TRUE(hold_next_fetch());
  ASSERT_EQ(0, core_playlist_seek_to(ctx_, 0, 5000));
  let_fetch_go();
  expect_goes_on_from(5000);
  ASSERT_EQ(0, core_stop(ctx_));
}

TEST_F(PurgeTest, StartFromAStillKeepsTheStillsFrame) {
  cue_long_clip();
  ASSERT_EQ(0, core_play(ctx_, 0.0));
  ASSERT_EQ(0, core_playlist_seek_to(ctx_, 0, 3000));
  ASSERT_TRUE(wait_shown([](const Shown& s) { return s.speed == 0 && s.pos == 3000; }));
  ASSERT_TRUE(hold_next_fetch());
  ASSERT_EQ(0, core_play(ctx_, 1.0));
  let_fetch_go();
  expect_goes_on_from(3000);
  ASSERT_EQ(0, core_stop(ctx_));
}

// An event cued in front between the dropped frame and the next fetch moves
// the playlist on by its length: the playout goes on where the edit put it,
// never back to the dropped frame's old position (now another frame).
TEST_F(PurgeTest, AnEditAfterTheDropLeavesThePlaylistWhereTheEditPutIt) {
  cue_long_clip();
  ASSERT_EQ(0, core_play(ctx_, 1.0));
  ASSERT_TRUE(wait_shown([](const Shown& s) { return s.speed == 1 && s.pos >= 3; }));
  ASSERT_TRUE(hold_next_fetch());
  ASSERT_EQ(0, core_playlist_seek_to(ctx_, 0, 5000));
  let_fetch_go(true);  // it reads 5000, drops it and waits at the next fetch
  ASSERT_TRUE(wait_fetch_held());
  mlt_producer front = mlt_factory_producer(ctx_->core->producer_profile, "colour", "black");
  ASSERT_NE(nullptr, front);
  ASSERT_EQ(0, core_playlist_insert_producer(ctx_, 0, front, 0, 999));
  mlt_producer_close(front);
  let_fetch_go();
  expect_goes_on_from(6001);
  for (const Shown& s : shown()) EXPECT_FALSE(s.pos >= 5000 && s.pos <= 6000) << s.pos;
  ASSERT_EQ(0, core_stop(ctx_));
}

}  // namespace
