// Tee output: copies of the played frames to a second encoder, which may
// be slow or stop, while the paced main output keeps its time.
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "mlt_fixture.h"
#include "tee.h"

namespace {
using Clock = std::chrono::steady_clock;

std::string make_source(const TempDir& dir) {
  const std::string path = dir / "source.mkv";
  EXPECT_EQ(run_program({"ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i", "testsrc=s=720x576:r=25:d=6", "-f",
                         "lavfi", "-i", "sine=f=1000:sample_rate=48000:d=6", "-ac", "2", "-c:v", "ffv1", "-c:a",
                         "pcm_s16le", path}),
            0);
  return path;
}

// A filter that makes the second encoder far slower than real time.
constexpr int kSlowEncoderMs = 3000;
int slow_get_image(mlt_frame frame, uint8_t** image, mlt_image_format* format, int* width, int* height, int w) {
  std::this_thread::sleep_for(std::chrono::milliseconds(kSlowEncoderMs));
  return mlt_frame_get_image(frame, image, format, width, height, w);
}
mlt_frame slow_process(mlt_filter, mlt_frame frame) {
  mlt_frame_push_get_image(frame, slow_get_image);
  return frame;
}

// The second consumer as the engine builds it for "--tee-*", with a preset
// file of codec settings.
mlt_consumer tee_consumer(const TempDir& dir, mlt_profile profile, const std::string& target, bool stream,
                          bool slow) {
  const std::string preset = dir / (stream ? "stream.preset" : "file.preset");
  write_file(preset, stream ? "f=mpegts\nvcodec=mpeg2video\nacodec=mp2\nvb=8M\nar=48000\n"
                            : "f=mxf\nvcodec=mpeg2video\nacodec=pcm_s16le\nvb=8M\nar=48000\n");
  mlt_consumer c = tee_build_consumer(profile, target.c_str(), preset.c_str(), "0.5");
  if (c && slow) {
    mlt_filter filter = mlt_filter_new();
    filter->process = slow_process;
    mlt_service_attach(MLT_CONSUMER_SERVICE(c), filter);
    mlt_filter_close(filter);
  }
  return c;
}

// A source clip played through a producer with a tee on it, as the engine
// sets one up: "out" is the tee's target (a file unless stream is set).
// Closing the producer closes the tee, which finishes the file.
struct TeeOnASource {
  TempDir dir;
  std::string out;
  ProfilePtr profile = profile_named("dv_pal");
  ProfilePtr tee_profile = profile_named("dv_pal");
  ProducerPtr producer;
  mlt_consumer second = nullptr;
  mlt_filter tee = nullptr;

  explicit TeeOnASource(bool slow = false, const std::string& stream_target = "") {
    const std::string src = make_source(dir);
    out = stream_target.empty() ? dir / "tee.mxf" : stream_target;
    producer.reset(mlt_factory_producer(profile.get(), "avformat", src.c_str()));
    if (!producer) return;
    second = tee_consumer(dir, tee_profile.get(), out, !stream_target.empty(), slow);
    if (second) tee = tee_attach(MLT_PRODUCER_SERVICE(producer.get()), tee_profile.get(), second, out.c_str());
  }
};

// Plays frames of producer at 25 frames per second, as the main output
// does; returns the longest time one frame took after the first five.
Clock::duration play(mlt_producer producer, int frames, const std::function<void(int)>& at_frame = {}) {
  auto next = Clock::now();
  Clock::duration worst{};
  for (int n = 0; n < frames; n++) {
    if (at_frame) at_frame(n);
    const auto t0 = Clock::now();
    FramePtr f = next_frame(producer);
    mlt_image_format fmt = mlt_image_yuv422;
    int w = 720, h = 576;
    frame_image(f.get(), &fmt, &w, &h);
    frame_audio(f.get(), mlt_audio_s16, 2);
    // The first frames open the decoder; the output is on time from then.
    if (n >= 5) worst = std::max(worst, Clock::now() - t0);
    next += std::chrono::milliseconds(40);
    std::this_thread::sleep_until(next);
  }
  return worst;
}

std::string probe(const std::string& path, const char* entries, const char* stream) {
  return program_output({"ffprobe", "-v", "error", "-select_streams", stream, "-count_frames", "-show_entries",
                         entries, "-of", "csv=p=0", path});
}

TEST(TeeTest, CopiesPlayedFramesAndSoundToAFile) {
  TeeOnASource t;
  ASSERT_TRUE(t.tee);
  play(t.producer.get(), 50);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const tee_stats stats = tee_get_stats(t.tee);
  t.producer.reset();  // closing the producer closes the tee, which finishes the file
  EXPECT_EQ(stats.copied, 50u);
  EXPECT_LE(stats.max_queued, TEE_QUEUE_MAX);
  EXPECT_EQ(stats.dropped, 0u);
  const std::string audio = probe(t.out, "stream=channels", "a:0");
  EXPECT_EQ(audio.substr(0, 1), "2") << audio;
  // The sine of amplitude 1/8 (-18.1 dBFS), spread to two channels at
  // -3 dB by ffmpeg, comes out at the tee's gain of 0.5: -27.1 dBFS.
  const std::string peaks = program_output({"ffprobe", "-v", "error", "-f", "lavfi", "-i",
                                            "amovie=" + t.out + ",astats=metadata=1:reset=0", "-show_entries",
                                            "frame_tags=lavfi.astats.Overall.Peak_level", "-of", "csv=p=0"});
  const size_t last = peaks.find_last_of('\n', peaks.size() >= 2 ? peaks.size() - 2 : 0);
  EXPECT_NEAR(std::atof(peaks.c_str() + (last == std::string::npos ? 0 : last + 1)), -27.1, 0.3) << peaks.size();
  const std::string video = probe(t.out, "stream=nb_read_frames", "v:0");
  const int frames = std::atoi(video.c_str());
  // Every played frame, and at most the one empty frame that ends the feed.
  EXPECT_GE(frames, 48) << video;
  EXPECT_LE(frames, 51) << video;
}

// The feeder is endless: a station's tee file runs for as long as the
// station. MLT's producers end at a default length (15000 frames, ten
// minutes at 25 frames per second; MLT_DEFAULT_PRODUCER_LENGTH shortens it
// here, for the feeder the tee makes; the clip's own length is its file's),
// where the encoder took the end of the feed for the end of the work and
// stopped for good.
TEST(TeeTest, ATeeFileRunsPastTheDefaultProducerLength) {
  setenv("MLT_DEFAULT_PRODUCER_LENGTH", "25", 1);
  TeeOnASource t;
  unsetenv("MLT_DEFAULT_PRODUCER_LENGTH");
  ASSERT_TRUE(t.tee);
  play(t.producer.get(), 75);
  const tee_stats stats = tee_get_stats(t.tee);
  EXPECT_FALSE(mlt_consumer_is_stopped(t.second));
  t.producer.reset();
  EXPECT_FALSE(stats.stopped_for_good);
  EXPECT_EQ(stats.copied, 75u);
  const int frames = std::atoi(probe(t.out, "stream=nb_read_frames", "v:0").c_str());
  EXPECT_GE(frames, 73);
  EXPECT_LE(frames, 76);
}

TEST(TeeTest, ASlowTeeNeverDelaysTheMainOutput) {
  TeeOnASource t(true);
  ASSERT_TRUE(t.tee);
  const auto worst = play(t.producer.get(), 60);
  const tee_stats stats = tee_get_stats(t.tee);
  EXPECT_LE(stats.max_queued, TEE_QUEUE_MAX);
  EXPECT_GT(stats.dropped, 0u);
  EXPECT_FALSE(stats.stopped_for_good);
  // The encoder takes 3 s a frame; a played frame never waits for it (the
  // bound leaves room for a loaded machine).
  EXPECT_LT(worst, std::chrono::milliseconds(kSlowEncoderMs - 1000));
}

TEST(TeeTest, AStoppedFileTeeIsNotRestarted) {
  TeeOnASource t;
  ASSERT_TRUE(t.tee);
  mlt_consumer second = t.second;
  std::thread stopper;
  play(t.producer.get(), 80, [&](int n) {
    if (n == 20) stopper = std::thread([second] { mlt_consumer_stop(second); });
  });
  stopper.join();
  const tee_stats stats = tee_get_stats(t.tee);
  EXPECT_TRUE(stats.stopped_for_good);
  EXPECT_EQ(stats.restarts, 0);
  EXPECT_TRUE(mlt_consumer_is_stopped(second));
  EXPECT_LE(stats.max_queued, TEE_QUEUE_MAX);
  t.producer.reset();
  // The file written before the stop is whole and readable.
  const std::string video = probe(t.out, "stream=nb_read_frames", "v:0");
  EXPECT_GE(std::atoi(video.c_str()), 1) << video;
}

TEST(TeeTest, AStoppedStreamTeeIsRestarted) {
  // Nobody listens: datagrams to loopback simply go nowhere.
  TeeOnASource t(false, "udp://127.0.0.1:45999?pkt_size=1316");
  ASSERT_TRUE(t.tee);
  mlt_consumer second = t.second;
  std::thread stopper;
  play(t.producer.get(), 20, [&](int n) {
    if (n == 10) stopper = std::thread([second] { mlt_consumer_stop(second); });
  });
  stopper.join();
  // Once stopped, 30 more copies fill the queue and the restart follows;
  // a loaded machine may need a few more frames.
  for (int i = 0; i < 10 && tee_get_stats(t.tee).restarts == 0; i++) play(t.producer.get(), 20);
  const tee_stats stats = tee_get_stats(t.tee);
  EXPECT_GE(stats.restarts, 1);
  EXPECT_FALSE(stats.stopped_for_good);
  EXPECT_FALSE(mlt_consumer_is_stopped(second));
}
}  // namespace
