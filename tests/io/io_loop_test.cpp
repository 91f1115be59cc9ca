// PlaylistLoop while the output fetches frames: the output's thread reads
// the playlist's "eof" text inside each fetch (MLT holds the pointer across
// it) and the loop toggle replaces that text, freeing the old one. A toggle
// must never free the text under a fetch.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "core_lock.h"
#include "io_engine_fixture.h"

namespace {

// The playlist's own fetch, wrapped: it takes the "eof" text as MLT's fetch
// does, may be held there by the test, runs the real fetch and then reads
// the text it took (ASan reports a text freed meanwhile).
struct FetchProbe {
  std::mutex mutex;
  std::condition_variable cv;
  bool hold = false, held = false, gone = false;
  std::atomic<int> fetches{0}, bad{0};
  int (*real)(mlt_service, mlt_frame*, int) = nullptr;

  void wait_if_held() {
    std::unique_lock<std::mutex> lock(mutex);
    if (!hold) return;
    held = true;
    cv.notify_all();
    cv.wait(lock, [&] { return gone || !hold; });
    held = false;
  }
  bool hold_next() {
    std::unique_lock<std::mutex> lock(mutex);
    hold = true;
    return cv.wait_for(lock, std::chrono::seconds(30), [&] { return held; });
  }
  void let_go() {
    std::lock_guard<std::mutex> lock(mutex);
    hold = false;
    cv.notify_all();
  }
  void go() {
    std::lock_guard<std::mutex> lock(mutex);
    gone = true;
    cv.notify_all();
  }
};
FetchProbe* g_probe = nullptr;

int probed_fetch(mlt_service service, mlt_frame* frame, int index) {
  const char* eof = mlt_properties_get(MLT_SERVICE_PROPERTIES(service), "eof");
  g_probe->wait_if_held();
  int r = g_probe->real(service, frame, index);
  if (!eof || (strcmp(eof, "loop") != 0 && strcmp(eof, "pause") != 0)) ++g_probe->bad;
  ++g_probe->fetches;
  return r;
}

class LoopToggleTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    g_probe = &probe_;
    rec_ = dir_ + "/deck.jsonl";
    ctx_->video_device = "testdeck:" + rec_;
  }
  void TearDown() override {
    probe_.go();
    EngineTest::TearDown();
    g_probe = nullptr;
  }

  bool wait_until(const std::function<bool()>& pred, int timeout_ms = 30000) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!pred()) {
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  FetchProbe probe_;
  std::string rec_;
};

TEST_F(LoopToggleTest, AToggleWhileFramesAreFetchedFreesNoTextUnderAFetch) {
  ASSERT_EQ(0, core_playlist_loop(ctx_, 0));
  ASSERT_EQ(0, core_cue_play(ctx_, 0));
  ASSERT_EQ(0, core_playlist_append2(ctx_, clip(test_clip_100(), 0, 100)));
  {
    PlaylistLock pl(ctx_->core->playlist);
    mlt_service service = MLT_PLAYLIST_SERVICE(ctx_->core->playlist);
    probe_.real = service->get_frame;
    service->get_frame = probed_fetch;
  }
  ASSERT_EQ(0, core_play(ctx_, 1.0));
  ASSERT_TRUE(wait_until([&] { return probe_.fetches >= 3; }));

  // A fetch holds the "pause" text: the toggle to "loop" waits for it.
  ASSERT_TRUE(probe_.hold_next());
  std::atomic<bool> toggled{false};
  std::thread toggle([&] {
    core_playlist_loop(ctx_, 1);
    toggled = true;
  });
  // Long enough for a toggle that does not wait to be done.
  wait_until([&] { return toggled.load(); }, 500);
  EXPECT_FALSE(toggled);
  probe_.let_go();
  toggle.join();
  EXPECT_STREQ("loop", mlt_properties_get(MLT_PLAYLIST_PROPERTIES(ctx_->core->playlist), "eof"));

  // An operator's toggles while the clip plays: a thousand, as fast as the
  // calls come.
  int before = probe_.fetches;
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(0, core_playlist_loop(ctx_, i % 2 ? 1 : 0));
  EXPECT_STREQ("loop", mlt_properties_get(MLT_PLAYLIST_PROPERTIES(ctx_->core->playlist), "eof"));
  // The output goes on fetching, past the clip's end (it loops).
  EXPECT_TRUE(wait_until([&] { return probe_.fetches >= before + 110; }, 60000));
  EXPECT_EQ(0, probe_.bad);
  vantrel_status st;
  core_get_status(ctx_, &st);
  EXPECT_EQ(1, st.loop);
  ASSERT_EQ(0, core_stop(ctx_));
}

}  // namespace
