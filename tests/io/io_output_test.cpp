// The engine's output through real MLT consumers: an MXF file read back with
// ffprobe, and the paced testdeck card.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <thread>

#include "io_engine_fixture.h"
#include "log.h"

namespace {

long rss_kb() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

TEST_F(EngineTest, MxfOutputCarriesVideoAndEightChannelAudio) {
  ASSERT_FALSE(test_clip_100().empty());
  std::string out = dir_ + "/out.mxf";
  ctx_->video_device = "avformat:" + out;
  ctx_->playback_threads = 1;  // every frame rendered, none skipped on a busy machine
  ASSERT_EQ(0, core_cue_play(ctx_, 0));
  ASSERT_EQ(0, core_playlist_append2(ctx_, clip(test_clip_100(), 0, 50, "ck")));
  ASSERT_EQ(0, core_play(ctx_, 1.0));
  ASSERT_TRUE(wait_position(49, 30000));
  // The output goes on through the still at the clip's end.
  ASSERT_TRUE(wait_file_past_end(out));
  EXPECT_FALSE(mlt_consumer_is_stopped(ctx_->core->consumer));
  ASSERT_EQ(0, core_stop(ctx_));

  std::string probe;
  ASSERT_EQ(0, run_program({"ffprobe", "-v", "error", "-count_frames", "-show_entries",
                            "stream=codec_type,codec_name,width,height,channels,sample_rate,nb_read_frames", "-of",
                            "compact", out},
                           &probe));
  EXPECT_NE(std::string::npos, probe.find("codec_type=video")) << probe;
  EXPECT_NE(std::string::npos, probe.find("width=720|height=576")) << probe;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(probe, m, std::regex("codec_type=video[^\n]*nb_read_frames=([0-9]+)"))) << probe;
  EXPECT_GE(std::stoi(m[1]), 50);
  int audio_streams = 0;
  const std::regex audio_line("[^\n]*codec_type=audio[^\n]*");
  for (auto it = std::sregex_iterator(probe.begin(), probe.end(), audio_line);
       it != std::sregex_iterator(); ++it) {
    ++audio_streams;
    std::string s = it->str();
    EXPECT_NE(std::string::npos, s.find("codec_name=pcm_s16le")) << s;
    EXPECT_NE(std::string::npos, s.find("sample_rate=48000")) << s;
    EXPECT_NE(std::string::npos, s.find("channels=8")) << s;
  }
  EXPECT_EQ(1, audio_streams) << probe;
}

TEST_F(EngineTest, PluginWithoutRegisterIsSkipped) {
  // A second engine start in the same process with a bad plug-in in front.
  core_release(ctx_);
  ctx_->plugins = {{NO_REGISTER_PATH, nullptr}, {"/nonexistent/libnothing.so", nullptr}, {TESTDECK_PATH, nullptr}};
  ASSERT_EQ(0, core_init(ctx_));
  EXPECT_TRUE(wait_log(std::string("dlsym(mlt_register) of [") + NO_REGISTER_PATH + "] failed"));
  EXPECT_TRUE(wait_log("dlopen(/nonexistent/libnothing.so) failed"));
  EXPECT_TRUE(wait_log(std::string("successfully loaded [") + TESTDECK_PATH + "]"));
  EXPECT_EQ(nullptr, ctx_->plugins[0].handle);
  EXPECT_NE(nullptr, ctx_->plugins[2].handle);
  ctx_->video_device = "testdeck";
  EXPECT_EQ(0, core_cue_play(ctx_, 0));
}

TEST_F(EngineTest, CueStopCyclesStayFlat) {
  long before = 0;
  for (int i = 0; i < 200; ++i) {
    ASSERT_EQ(0, core_cue_play(ctx_, 0));
    if (i % 4 == 0) {
      ASSERT_EQ(0, core_playlist_append2(ctx_, clip(test_clip_100(), 0, 10)));
    }
    ASSERT_EQ(0, core_stop(ctx_));
    if (i == 49) before = rss_kb();
  }
  EXPECT_EQ(200, ctx_->generation - 50);
  long after = rss_kb();
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer's quarantine keeps freed blocks; only its leak check counts.
  (void)after;
  (void)before;
#else
  EXPECT_LT(after - before, 16 * 1024) << before << " -> " << after;
#endif
}

// The automation cues the next event at index 0, in front of the clip on
// air (and drops it again), while the output keeps fetching frames: the
// clip on air goes on with its next frame, never one it has already shown
// (or one past it).
// The unpaced card fetches as fast as it can render, so the fetches meet
// the edits often; each event in front is 1000 frames long, so the playlist
// position modulo 1000 is the frame of the clip on air.
TEST_F(EngineTest, EventCuedAheadOfTheClipOnAirKeepsItsFrames) {
  ASSERT_FALSE(test_clip_100().empty());
  const std::string rec = dir_ + "/deck.jsonl";
  ctx_->video_device = "testdeck:unpaced:" + rec;
  ASSERT_TRUE(wait_log("successfully loaded"));
  ASSERT_EQ(0, core_cue_play(ctx_, 0));
  ASSERT_EQ(0, core_playlist_append2(ctx_, clip(test_clip_100(), 0, 100, "on-air")));
  ASSERT_EQ(0, core_play(ctx_, 1.0));
  int cued = 0;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    vantrel_status st;
    core_get_status(ctx_, &st);
    if (st.playlist_pos % 1000 >= 99 || std::chrono::steady_clock::now() > until) break;
    mlt_producer next = mlt_factory_producer(ctx_->core->producer_profile, "colour", "black");
    ASSERT_NE(nullptr, next);
    core_set_object_cookie(MLT_PRODUCER_SERVICE(next), "next", "next");
    ASSERT_EQ(0, core_playlist_insert_producer(ctx_, 0, next, 0, 999));
    mlt_producer_close(next);
    ++cued;
    // ... and dropped again: the playlist stays short.
    ASSERT_EQ(0, core_playlist_remove(ctx_, 0));
  }
  // The frames of the clip on air the card has shown, up to its last.
  std::vector<long long> shown;
  const std::regex on_air("\"pos\":([0-9]+),.*\"cookie\":\"on-air\"");
  do {
    shown.clear();
    for (const std::string& line : deck_lines(rec)) {
      std::smatch m;
      if (!std::regex_search(line, m, on_air)) continue;
      shown.push_back(std::stoll(m[1]) % 1000);
      if (shown.back() == 99) break;  // the still at the clip's end follows
    }
    if (!shown.empty() && shown.back() == 99) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  } while (std::chrono::steady_clock::now() < until);
  ASSERT_EQ(0, core_stop(ctx_));
  ASSERT_FALSE(shown.empty());
  ASSERT_GT(cued, 10) << "the clip ended before the edits began";
  EXPECT_EQ(0, shown.front());
  for (size_t i = 1; i < shown.size(); ++i) {
    ASSERT_EQ(shown[i - 1] + 1, shown[i]) << "after " << i << " frames of the clip on air, " << cued << " events cued";
  }
  EXPECT_EQ(99, shown.back());
}

}  // namespace
