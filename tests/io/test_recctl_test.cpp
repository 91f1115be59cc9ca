// The record-control producer between real MLT sources and a real avformat
// file consumer.
#include <gtest/gtest.h>
#include <framework/mlt.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "log.h"
#include "recctl.h"
#include "test_support.h"
#include "utils.h"

namespace {

using Clock = std::chrono::steady_clock;

// Runs a program to its end; its exit status, stdout in out.
int run(std::vector<std::string> argv, const std::string& out_path) {
  std::vector<char*> args;
  for (auto& s : argv) args.push_back(s.data());
  args.push_back(nullptr);
  pid_t child = 0;
  char* env[] = {const_cast<char*>("PATH=/usr/bin:/bin"), nullptr};
  return utils_spawn_wait(args[0], &child, args.data(), env, out_path.c_str(), "/dev/null");
}

class RecctlTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { mlt_factory_init(nullptr); }

  void SetUp() override {
    log_set_echo(0);
    log_open((dir_ / "io.log").c_str(), 86400);
    profile_ = mlt_profile_init("dv_pal");
    ASSERT_NE(nullptr, profile_);
  }
  void TearDown() override {
    mlt_profile_close(profile_);
    log_close();
  }

  std::string log_text() { return read_file(dir_ / "io.log"); }

  // Frames in a file, decoded and counted by ffprobe.
  int count_frames(const std::string& path) {
    std::string out = dir_ / "probe.txt";
    int r = run({"ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
                 "stream=nb_read_frames", "-of", "csv=p=0", path},
                out);
    if (r != 0) return -1;
    return std::atoi(read_file(out).c_str());
  }

  TempDir dir_;
  mlt_profile profile_ = nullptr;
};

TEST_F(RecctlTest, LimitedRecordingWritesExactlyTheLimit) {
  mlt_producer source = mlt_factory_producer(profile_, nullptr, "color:black");
  ASSERT_NE(nullptr, source);
  mlt_producer rc = producer_recctl_create(source, profile_, "", 50, 8);
  ASSERT_NE(nullptr, rc);
  mlt_playlist playlist = mlt_playlist_new(profile_);
  mlt_playlist_append_io(playlist, rc, 0, 49);
  mlt_producer_close(rc);
  std::string file = dir_ / "out.mov";
  mlt_consumer consumer = mlt_factory_consumer(profile_, "avformat", file.c_str());
  ASSERT_NE(nullptr, consumer);
  mlt_properties_set(MLT_CONSUMER_PROPERTIES(consumer), "vcodec", "mpeg2video");
  mlt_properties_set(MLT_CONSUMER_PROPERTIES(consumer), "real_time", "0");
  mlt_producer_set_speed(MLT_PLAYLIST_PRODUCER(playlist), 1);
  mlt_consumer_connect(consumer, MLT_PLAYLIST_SERVICE(playlist));
  mlt_consumer_start(consumer);
  producer_recctl_start(rc);
  producer_recctl_set_paused(rc, 0);
  // The playlist stops at its out point and asks for the last frame again,
  // which blocks until the stop; the frame handed out then ends the file.
  auto until = Clock::now() + std::chrono::seconds(30);
  while (mlt_producer_get_speed(MLT_PLAYLIST_PRODUCER(playlist)) != 0 && Clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(0, producer_recctl_stop(rc));
  while (!mlt_consumer_is_stopped(consumer) && Clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  mlt_consumer_stop(consumer);
  mlt_consumer_close(consumer);
  mlt_playlist_close(playlist);
  EXPECT_EQ(50, count_frames(file));
}

}  // namespace
