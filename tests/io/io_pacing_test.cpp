// The paced testdeck card: frames on the profile's deadlines, each with the
// object and cookie of its clip. Runs alone (timing).
#include <gtest/gtest.h>

#include <dirent.h>
#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "io_engine_fixture.h"

namespace {

long long json_int(const std::string& line, const std::string& key) {
  std::smatch m;
  if (std::regex_search(line, m, std::regex("\"" + key + "\":(-?[0-9]+)"))) return std::stoll(m[1]);
  return -1;
}

std::string json_str(const std::string& line, const std::string& key) {
  std::smatch m;
  if (std::regex_search(line, m, std::regex("\"" + key + "\":\"([^\"]*)\""))) return m[1];
  return "";
}

// The engine on the card: the test clip cued with cookie "ck1" and
// played; the card's lines go to rec_.
class DeckTest : public EngineTest {
 protected:
  void play_on_deck() {
    ASSERT_FALSE(test_clip_100().empty());
    rec_ = dir_ + "/deck.jsonl";
    ctx_->video_device = "testdeck:" + rec_;
    ASSERT_TRUE(wait_log("successfully loaded"));
    ASSERT_EQ(0, core_cue_play(ctx_, 0));
    ASSERT_EQ(0, core_playlist_append2(ctx_, clip(test_clip_100(), 0, 100, "ck1")));
    ASSERT_EQ(0, core_play(ctx_, 1.0));
  }
  std::string rec_;
};

// It measures the card's frame spacing in real time, which nothing can make
// causal: a machine loaded past its cores can keep the card from its slots.
// Its ctest label "realtime" lets scripts/test.sh run it once more after a
// failure, and name it in its list of tests that needed their second run.
TEST_F(DeckTest, TestdeckIsPacedAndFramesCarryObjectAndCookie) {
  const std::string& media = test_clip_100();
  ASSERT_NO_FATAL_FAILURE(play_on_deck());
  const std::string& rec = rec_;
  ASSERT_TRUE(wait_position(60, 30000));
  ASSERT_EQ(0, core_stop(ctx_));

  // The frames of the clip, past the first few while its decoder settles.
  std::vector<std::string> lines;
  for (const auto& l : deck_lines(rec)) {
    if (json_str(l, "cookie").empty()) {
      continue;
    }
    EXPECT_EQ("ck1", json_str(l, "cookie"));
    EXPECT_EQ(media, json_str(l, "object"));
    lines.push_back(l);
  }
  ASSERT_GE(lines.size(), 40u);
  // Frames go out on absolute deadlines: never faster than the frame rate,
  // and two frames that both made their deadline are one frame apart.
  size_t first = 10, last = lines.size() - 1;
  double mean_ms = (json_int(lines[last], "wall_us") - json_int(lines[first], "wall_us")) / 1000.0 / (last - first);
  EXPECT_GE(mean_ms, 39.0);
  double on_time_sum = 0;
  int on_time_pairs = 0;
  for (size_t i = first + 1; i <= last; ++i) {
    if (json_int(lines[i], "late") || json_int(lines[i - 1], "late")) continue;
    on_time_sum += (json_int(lines[i], "wall_us") - json_int(lines[i - 1], "wall_us")) / 1000.0;
    ++on_time_pairs;
  }
  ASSERT_GE(on_time_pairs, 10) << "the machine is too busy to render in time";
  EXPECT_NEAR(40.0, on_time_sum / on_time_pairs, 2.0);
  EXPECT_GT(json_int(lines[last], "pos"), json_int(lines[first], "pos"));
}

// The scheduling policy of this process's thread of that name, or -1.
int thread_policy(const std::string& name) {
  DIR* d = opendir("/proc/self/task");
  if (!d) return -1;
  int policy = -1;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::string task = std::string("/proc/self/task/") + e->d_name;
    std::string comm;
    std::getline(std::ifstream(task + "/comm"), comm);
    if (comm != name) continue;
    std::string stat;
    std::getline(std::ifstream(task + "/stat"), stat);
    std::istringstream rest(stat.substr(stat.rfind(')') + 2));
    std::string field;
    for (int i = 3; i <= 41 && rest >> field; ++i) {
      if (i == 41) policy = std::stoi(field);
    }
    break;
  }
  closedir(d);
  return policy;
}

// Whether this process may give a thread real-time scheduling.
bool real_time_allowed() {
  bool allowed = false;
  std::thread probe([&] {
    sched_param param{};
    param.sched_priority = sched_get_priority_min(SCHED_FIFO);
    allowed = pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0;
  });
  probe.join();
  return allowed;
}

// The card's pacing thread runs on real-time scheduling where the system
// allows it (the engine's own threads cannot push it past a slot) and as
// an ordinary thread where it does not; the thread that measures the
// frames and writes their lines is always an ordinary one. Each line says
// how long the card waited for the engine's frame at its take.
TEST_F(DeckTest, TestdeckPacesOnRealTimeWhereAllowedAndSaysHowLongItWaited) {
  ASSERT_NO_FATAL_FAILURE(play_on_deck());
  ASSERT_TRUE(wait_position(10, 30000));
  int policy = thread_policy("testdeck");
  int lines_policy = thread_policy("testdeck-lines");
  ASSERT_EQ(0, core_stop(ctx_));
  EXPECT_EQ(real_time_allowed() ? SCHED_FIFO : SCHED_OTHER, policy);
  EXPECT_EQ(SCHED_OTHER, lines_policy);

  std::vector<std::string> lines = deck_lines(rec_);
  ASSERT_FALSE(lines.empty());
  for (const auto& l : lines) EXPECT_GE(json_int(l, "wait_us"), 0) << l;
}

// A file output has no clock of its own: the engine paces it as a card is
// paced, at the mode's frame rate, so a run leaves as many frames as the
// clock counted, standing still (the empty playlist's black) or playing a
// looping clip. Unpaced, the encoder wrote a 10 s run's stills as about
// 30 s of frames.
std::atomic<long> g_taken{0};

TEST_F(EngineTest, FileOutputHoldsTheRunsTimeIdleAndPlaying) {
  struct Case {
    const char* name;
    const char* mode;
    double rate;
    const char* clip_rate;  // of a clip looping; none: idle
  };
  // The sanitizer build renders a playing SD clip at about 10 frames a
  // second on a busy machine (its allocator maps and unmaps every picture),
  // so the looping run plays a quarter-size picture, at a rate that is no
  // whole number.
  const Case cases[] = {{"idle", "dv_pal", 25.0, nullptr},
                        {"a clip looping", "quarter_ntsc", 30000.0 / 1001, "30000/1001"}};
  using clock = std::chrono::steady_clock;
  core_hooks_get().attach_preview = [](io_ctx*, mlt_consumer consumer) {
    mlt_events_listen(MLT_CONSUMER_PROPERTIES(consumer), &g_taken, "consumer-frame-show",
                      [](mlt_properties, void*, mlt_event_data) { g_taken++; });
    return 0;
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const std::string out = dir_ + "/" + k.mode + ".mxf";
    const std::string looped = dir_ + "/looped.mxf";
    if (k.clip_rate) {
      // Cheap to decode and encode: grey, a small box moving, a tone.
      ASSERT_EQ(0, run_program({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                                std::string("color=c=gray:size=320x240:duration=2:rate=") + k.clip_rate +
                                    ",drawbox=x=t*100:y=100:w=32:h=32:t=fill",
                                "-f", "lavfi", "-i", "sine=frequency=1000:sample_rate=48000:duration=2", "-c:v",
                                "mpeg2video", "-c:a", "pcm_s16le", looped}));
    }
    mlt_properties_set(ctx_->settings, "mode", k.mode);
    ctx_->video_device = "avformat:" + out;
    ctx_->playback_threads = 1;  // every frame rendered, none skipped on a busy machine
    core_playlist_loop(ctx_, k.clip_rate ? 1 : 0);
    g_taken = 0;
    ASSERT_EQ(0, core_cue_play(ctx_, 0));
    const clock::time_point started = clock::now();
    auto seconds = [&] { return std::chrono::duration<double>(clock::now() - started).count(); };
    if (k.clip_rate) {
      ASSERT_EQ(0, core_playlist_append2(ctx_, clip(looped, 0, 60, "ck")));
      ASSERT_EQ(0, core_play(ctx_, 1.0));
    }
    while (seconds() < 10) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // The output may be behind its slots on a busy machine (it then takes
    // the frames it owes at once): stopped once it has caught up, it holds
    // the run's frames.
    const clock::time_point until = clock::now() + std::chrono::seconds(20);
    while (g_taken.load() < seconds() * k.rate && clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const double ran = seconds();
    ASSERT_EQ(0, core_stop(ctx_));
    const long taken = g_taken.load();

    std::string probe;
    ASSERT_EQ(0, run_program({"ffprobe", "-v", "error", "-select_streams", "v:0", "-count_frames", "-show_entries",
                              "stream=nb_read_frames", "-of", "csv=p=0", out},
                             &probe));
    const long frames = std::atol(probe.c_str());
    // Frame 0 goes out at the start, frame n n frame durations later.
    EXPECT_NEAR(ran * k.rate + 1, frames, 2.0) << "a run of " << ran << " s, " << taken << " frames taken";
    EXPECT_NEAR(taken, frames, 1.0);
  }
}

}  // namespace
