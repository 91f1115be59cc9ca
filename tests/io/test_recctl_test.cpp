// The record-control producer between real MLT sources and what takes its
// frames: a test reader calling get-frame as a consumer does, and a real
// avformat file consumer whose files ffprobe counts.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <framework/mlt.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "filter_vitc.h"
#include "log.h"
#include "recctl.h"
#include "tc25.h"
#include "test_support.h"
#include "utils.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Runs a program to its end: its exit status; stdout and stderr in files.
int run(std::vector<std::string> argv, const std::string& out_path, const std::string& err_path = "/dev/null") {
  std::vector<char*> args;
  for (auto& s : argv) args.push_back(s.data());
  args.push_back(nullptr);
  pid_t child = 0;
  char* env[] = {const_cast<char*>("PATH=/usr/bin:/bin"), nullptr};
  return utils_spawn_wait(args[0], &child, args.data(), env, out_path.c_str(), err_path.c_str());
}

template <class Pred>
bool wait_until(Pred pred, milliseconds limit = milliseconds(15000)) {
  auto until = Clock::now() + limit;
  while (!pred()) {
    if (Clock::now() >= until) return false;
    std::this_thread::sleep_for(milliseconds(5));
  }
  return true;
}

struct Taken {
  mlt_frame frame = nullptr;
  int result = -1;
  bool in_time = false;  // false: still blocked after the wait, released by a stop
};

// Takes the next frame the way a consumer does. A call still blocked after
// `wait` is released by stopping the producer, so no test can hang here.
Taken take(mlt_producer rc, milliseconds wait = milliseconds(10000)) {
  auto call = std::async(std::launch::async, [rc] {
    Taken t;
    t.result = mlt_service_get_frame(MLT_PRODUCER_SERVICE(rc), &t.frame, 0);
    return t;
  });
  bool in_time = call.wait_for(wait) == std::future_status::ready;
  if (!in_time) producer_recctl_stop(rc);
  Taken t = call.get();
  t.in_time = in_time;
  return t;
}

// The timecode a frame carries, in frames; -1 without one.
int markup_frames(mlt_frame frame) {
  const char* m = mlt_properties_get(MLT_FRAME_PROPERTIES(frame), "meta.attr.vitc.markup");
  return m ? tc25_frames(m) : -1;
}

std::string markup(mlt_frame frame) {
  const char* m = mlt_properties_get(MLT_FRAME_PROPERTIES(frame), "meta.attr.vitc.markup");
  return m ? m : "";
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
    if (rc_) mlt_producer_close(rc_);
    if (source_) mlt_producer_close(source_);
    mlt_profile_close(profile_);
    log_close();
  }

  // The log file once the writer has caught up with what was logged so far.
  std::string log_text(const std::string& needle = "") {
    std::string text;
    wait_until(
        [&] {
          text = read_file(dir_ / "io.log");
          return needle.empty() || text.find(needle) != std::string::npos;
        },
        milliseconds(needle.empty() ? 100 : 5000));
    return text;
  }

  // A black generator (as fast as it is read), counting timecode from start
  // the way the engine's custom record timecode does. The test keeps its
  // own reference to read the position the capture has reached.
  mlt_producer counting_source(int start) {
    mlt_producer p = mlt_factory_producer(profile_, nullptr, "color:black");
    if (!p) return nullptr;
    filter_vitc_attach_record2(tc_links{}, MLT_PRODUCER_SERVICE(p), TC_REC_CUSTOM, start);
    source_ = p;
    mlt_properties_inc_ref(MLT_PRODUCER_PROPERTIES(p));
    return p;
  }
  int captured() const { return source_ ? int(mlt_producer_position(source_)) : -1; }

  // The longer tests run at a quarter of the picture size: what they check
  // does not depend on it, and rendering and encoding are four times quicker.
  void small_picture() {
    profile_->width = 352;
    profile_->height = 288;
  }

  // 12 s of test picture and a 1 kHz tone, 352x288 at 25 fps, made once.
  static const std::string& clip() {
    static TempDir media;
    static std::string path = [] {
      std::string p = media / "clip.mov";
      int r = run({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=352x288:rate=25:duration=12",
                   "-f", "lavfi", "-i", "sine=frequency=1000:sample_rate=48000:duration=12", "-c:v", "mpeg2video",
                   "-q:v", "4", "-c:a", "pcm_s16le", p},
                  "/dev/null");
      return r == 0 ? p : std::string();
    }();
    return path;
  }

  // The engine's arrangement: a playlist holding the producer from 0 to
  // out, an avformat consumer writing every frame to file.
  struct FileRecording {
    mlt_playlist playlist = nullptr;
    mlt_consumer consumer = nullptr;
    ~FileRecording() {
      if (consumer) {
        mlt_consumer_stop(consumer);
        mlt_consumer_close(consumer);
      }
      if (playlist) mlt_playlist_close(playlist);
    }
    int position() const { return int(mlt_producer_position(MLT_PLAYLIST_PRODUCER(playlist))); }
  };
  void record_to(FileRecording& rec, mlt_producer rc, int out, const std::string& file) {
    rec.playlist = mlt_playlist_new(profile_);
    mlt_playlist_append_io(rec.playlist, rc, 0, out);
    mlt_producer_set_speed(MLT_PLAYLIST_PRODUCER(rec.playlist), 1);
    rec.consumer = mlt_factory_consumer(profile_, "avformat", file.c_str());
    ASSERT_NE(nullptr, rec.consumer);
    mlt_properties p = MLT_CONSUMER_PROPERTIES(rec.consumer);
    mlt_properties_set(p, "vcodec", "mpeg2video");
    mlt_properties_set(p, "acodec", "pcm_s16le");
    mlt_properties_set(p, "real_time", "0");
    mlt_consumer_connect(rec.consumer, MLT_PLAYLIST_SERVICE(rec.playlist));
    mlt_consumer_start(rec.consumer);
  }

  // Video frames of a file, decoded and counted by ffprobe; -1 on failure.
  int count_frames(const std::string& path) {
    std::string out = dir_ / "probe.txt";
    if (run({"ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
             "stream=nb_read_frames", "-of", "csv=p=0", path},
            out) != 0)
      return -1;
    std::string text = read_file(out);
    return text.empty() ? -1 : std::atoi(text.c_str());
  }

  // How close the first frames of two files are, as ffmpeg's PSNR reads
  // them in dB (a large number for identical pictures, -1 on failure).
  double psnr(const std::string& a, const std::string& b, int frames) {
    std::string err = dir_ / "psnr.txt";
    run({"ffmpeg", "-v", "info", "-nostats", "-i", a, "-i", b, "-frames:v", std::to_string(frames), "-lavfi",
         "[0:v][1:v]psnr", "-f", "null", "-"},
        "/dev/null", err);
    std::string text = read_file(err);
    size_t at = text.find("average:");
    if (at == std::string::npos) return -1;
    return text.compare(at + 8, 3, "inf") == 0 ? 1000 : std::atof(text.c_str() + at + 8);
  }

  // Mean volume of the file's sound in dB as ffmpeg's volumedetect reads it.
  double mean_volume(const std::string& path) {
    std::string err = dir_ / "volume.txt";
    run({"ffmpeg", "-v", "info", "-nostats", "-i", path, "-map", "0:a:0", "-af", "volumedetect", "-f", "null", "-"},
        "/dev/null", err);
    std::string text = read_file(err);
    size_t at = text.find("mean_volume: ");
    return at == std::string::npos ? -1000 : std::atof(text.c_str() + at + 13);
  }

  TempDir dir_;
  mlt_profile profile_ = nullptr;
  mlt_producer source_ = nullptr;  // the test's own reference
  mlt_producer rc_ = nullptr;
};

// Each frame handed out is decoded in the capture thread in the format the
// recording's bit depth asks for, with eight channels of 48 kHz sound, and
// carries the producer's own position.
TEST_F(RecctlTest, FramesAreRenderedForTheBitDepth) {
  struct Case {
    int bitdepth;
    mlt_image_format format;
  };
  for (const Case& c : {Case{8, mlt_image_yuv422}, Case{10, mlt_image_yuv422p16}}) {
    SCOPED_TRACE(c.bitdepth);
    rc_ = producer_recctl_create(counting_source(0), profile_, "", 0, c.bitdepth);
    ASSERT_NE(nullptr, rc_);
    EXPECT_EQ(1, mlt_properties_get_int(MLT_PRODUCER_PROPERTIES(rc_), "buffer"));
    producer_recctl_set_paused(rc_, 0);
    ASSERT_EQ(0, producer_recctl_start(rc_));
    for (int i = 0; i < 3; i++) {
      Taken t = take(rc_);
      ASSERT_TRUE(t.in_time);
      EXPECT_EQ(0, t.result);
      mlt_properties p = MLT_FRAME_PROPERTIES(t.frame);
      EXPECT_EQ(i, mlt_frame_get_position(t.frame));
      EXPECT_EQ(1, mlt_properties_get_int(p, "rendered"));
      EXPECT_EQ(int(c.format), mlt_properties_get_int(p, "format"));
      EXPECT_EQ(720, mlt_properties_get_int(p, "width"));
      EXPECT_EQ(576, mlt_properties_get_int(p, "height"));
      EXPECT_EQ(int(mlt_audio_s16), mlt_properties_get_int(p, "audio_format"));
      EXPECT_EQ(8, mlt_properties_get_int(p, "audio_channels"));
      EXPECT_EQ(48000, mlt_properties_get_int(p, "audio_frequency"));
      EXPECT_EQ(1920, mlt_properties_get_int(p, "audio_samples"));
      // What a consumer asks for comes from the rendered frame as it is.
      mlt_image_format fmt = c.format;
      int w = 720, h = 576;
      uint8_t* image = nullptr;
      EXPECT_EQ(0, mlt_frame_get_image(t.frame, &image, &fmt, &w, &h, 0));
      EXPECT_EQ(c.format, fmt);
      EXPECT_NE(nullptr, image);
      mlt_frame_close(t.frame);
    }
    mlt_producer_close(rc_);
    rc_ = nullptr;
    mlt_producer_close(source_);
    source_ = nullptr;
  }
}

// Cued recordings start paused: what the input gives meanwhile is read and
// dropped, and a pause later drops the frames of its own time.
TEST_F(RecctlTest, PausedCaptureReadsTheInputAndDropsIt) {
  rc_ = producer_recctl_create(counting_source(0), profile_, "", 0, 8);
  ASSERT_NE(nullptr, rc_);
  EXPECT_EQ(1, producer_recctl_get_paused(rc_));
  ASSERT_EQ(0, producer_recctl_start(rc_));
  ASSERT_TRUE(wait_until([&] { return captured() >= 40; }));

  producer_recctl_set_paused(rc_, 0);
  EXPECT_EQ(0, producer_recctl_get_paused(rc_));
  Taken first = take(rc_);
  ASSERT_TRUE(first.in_time);
  int last = markup_frames(first.frame);
  // The source's position moves on as a frame is fetched, so the frame
  // being rendered when the pause lifts (the 40th, number 39) may go through.
  EXPECT_GE(last, 39);
  mlt_frame_close(first.frame);

  producer_recctl_set_paused(rc_, 7);  // any non-zero value pauses
  EXPECT_EQ(1, producer_recctl_get_paused(rc_));
  int paused_at = captured();
  ASSERT_TRUE(wait_until([&] { return captured() >= paused_at + 50; }));
  producer_recctl_set_paused(rc_, 0);

  // Frames queued before the pause come first, in order, then a gap of at
  // least what was read while paused.
  int gap = 0;
  for (int i = 0; i < 300 && gap == 0; i++) {
    Taken t = take(rc_);
    ASSERT_TRUE(t.in_time);
    int tc = markup_frames(t.frame);
    mlt_frame_close(t.frame);
    if (tc != last + 1) gap = tc - last;
    last = tc;
  }
  EXPECT_GE(gap, 40);
}

// A barrier of eight digits holds every frame back until the one whose
// timecode reads the same; any other text is refused and changes nothing.
TEST_F(RecctlTest, BarrierStartsDeliveryAtItsTimecode) {
  const int start = 10 * TC25_HOUR - TC25_SECOND;  // 09:59:59:00
  struct Case {
    const char* barrier;
    const char* first;
    const char* line;
  };
  const Case cases[] = {
      {"10000000", "10:00:00:00", "producer_recctl_create: vitc_in=[10000000], ctx->vitc_in=[10:00:00:00]"},
      {"1000000", "09:59:59:00", "producer_recctl_create: wrong vitc_in str [1000000]"},
      {"100000000", "09:59:59:00", "producer_recctl_create: wrong vitc_in str [100000000]"},
      {"10:00:00", "09:59:59:00", "producer_recctl_create: wrong vitc_in str [10:00:00]"},
      {"", "09:59:59:00", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.barrier);
    rc_ = producer_recctl_create(counting_source(start), profile_, c.barrier, 0, 8);
    ASSERT_NE(nullptr, rc_);
    producer_recctl_set_paused(rc_, 0);
    ASSERT_EQ(0, producer_recctl_start(rc_));
    for (int i = 0; i < 2; i++) {
      Taken t = take(rc_);
      ASSERT_TRUE(t.in_time);
      EXPECT_EQ(i, mlt_frame_get_position(t.frame));
      EXPECT_EQ(tc25_frames(c.first) + i, markup_frames(t.frame)) << markup(t.frame);
      mlt_frame_close(t.frame);
    }
    if (c.line) {
      EXPECT_NE(std::string::npos, log_text(c.line).find(c.line));
    }
    mlt_producer_close(rc_);
    rc_ = nullptr;
    mlt_producer_close(source_);
    source_ = nullptr;
  }
  EXPECT_NE(std::string::npos, log_text("barrier resetted").find("producer_recctl_thread: barrier resetted"));
}

// A barrier that never comes keeps the recording empty: the reader blocks
// until the stop releases it with an empty frame and the stop as result;
// the producer then goes with its last reference, joining its thread.
TEST_F(RecctlTest, StopReleasesABlockedReader) {
  rc_ = producer_recctl_create(counting_source(0), profile_, "23000000", 0, 8);
  ASSERT_NE(nullptr, rc_);
  producer_recctl_set_paused(rc_, 0);
  ASSERT_EQ(0, producer_recctl_start(rc_));
  Taken t = take(rc_, milliseconds(500));
  EXPECT_FALSE(t.in_time);
  EXPECT_EQ(1, t.result);
  ASSERT_NE(nullptr, t.frame);
  EXPECT_EQ("", markup(t.frame));
  EXPECT_GT(captured(), 0);
  mlt_frame_close(t.frame);
  // Later calls return at once: the stop is final.
  Taken again = take(rc_, milliseconds(2000));
  EXPECT_TRUE(again.in_time);
  EXPECT_EQ(1, again.result);
  mlt_frame_close(again.frame);

  mlt_producer_close(rc_);
  rc_ = nullptr;
  std::string log = log_text("producer_recctl_thread: exiting");
  EXPECT_NE(std::string::npos, log.find("producer_recctl_stop: entering"));
  EXPECT_NE(std::string::npos, log.find("producer_recctl_stop: exiting, r=0"));
  EXPECT_NE(std::string::npos, log.find("producer_recctl_thread: entering"));
}

// Nobody reads: the capture stops at about ten seconds of frames (25 fps)
// instead of filling memory, and goes on as frames are taken. Closing the
// producer with a full queue frees every frame (the address checks watch).
TEST_F(RecctlTest, QueueStaysBoundedWithoutAReader) {
  small_picture();
  rc_ = producer_recctl_create(counting_source(0), profile_, "", 0, 8);
  ASSERT_NE(nullptr, rc_);
  producer_recctl_set_paused(rc_, 0);
  ASSERT_EQ(0, producer_recctl_start(rc_));
  ASSERT_TRUE(wait_until([&] { return captured() >= 250; }));
  std::this_thread::sleep_for(milliseconds(300));
  int held = captured();
  EXPECT_LE(held, 252);
  for (int i = 0; i < 25; i++) {
    Taken t = take(rc_);
    ASSERT_TRUE(t.in_time);
    EXPECT_EQ(i, markup_frames(t.frame));
    mlt_frame_close(t.frame);
  }
  EXPECT_TRUE(wait_until([&] { return captured() >= held + 25; }));
  std::this_thread::sleep_for(milliseconds(100));
  EXPECT_LE(captured(), held + 27);
}

// The engine's set-up with a limit: the capture reads a clip through MLT's
// "consumer" producer, exactly the limit reaches the file (picture and
// sound), every later frame is dropped with its line, and the stop ends the
// file consumer waiting for more.
TEST_F(RecctlTest, LimitedRecordingWritesTheLimitToTheFile) {
  small_picture();
  ASSERT_FALSE(clip().empty());
  mlt_producer capture = mlt_factory_producer(profile_, "consumer", ("avformat:" + clip()).c_str());
  ASSERT_NE(nullptr, capture);
  mlt_producer rc = producer_recctl_create(capture, profile_, "", 250, 8);
  ASSERT_NE(nullptr, rc);
  EXPECT_EQ(250, mlt_producer_get_length(rc));
  std::string file = dir_ / "limited.mov";
  FileRecording rec;
  record_to(rec, rc, 249, file);
  mlt_producer_close(rc);  // the playlist holds it now
  ASSERT_EQ(0, producer_recctl_start(rc));
  producer_recctl_set_paused(rc, 0);

  // At its out point the playlist pauses and asks for its last frame again.
  EXPECT_TRUE(wait_until([&] { return mlt_producer_get_speed(MLT_PLAYLIST_PRODUCER(rec.playlist)) == 0; },
                         milliseconds(60000)));
  std::string log = log_text("over limit (250) dropped (2)");
  EXPECT_NE(std::string::npos, log.find("producer_recctl_thread:"));
  EXPECT_NE(std::string::npos, log.find(" over limit (250) dropped (1)"));
  EXPECT_EQ(0, producer_recctl_stop(rc));
  EXPECT_TRUE(wait_until([&] { return mlt_consumer_is_stopped(rec.consumer) != 0; }));
  mlt_consumer_stop(rec.consumer);
  EXPECT_EQ(250, count_frames(file));
  // The tone, not the silence of a test frame.
  EXPECT_GT(mean_volume(file), -60.0);
}

// Without a limit the producer is as long as 4147200 frames, so MLT does
// not end the recording at its default length; a stop in the middle ends
// the file with at most a frame or two beyond what was delivered.
TEST_F(RecctlTest, StopInTheMiddleEndsTheFile) {
  small_picture();
  rc_ = producer_recctl_create(counting_source(0), profile_, "", 0, 8);
  ASSERT_NE(nullptr, rc_);
  EXPECT_EQ(4147200, mlt_producer_get_length(rc_));
  EXPECT_EQ(4147199, mlt_producer_get_out(rc_));
  std::string file = dir_ / "stopped.mov";
  FileRecording rec;
  record_to(rec, rc_, 4147199, file);
  ASSERT_EQ(0, producer_recctl_start(rc_));
  producer_recctl_set_paused(rc_, 0);
  ASSERT_TRUE(wait_until([&] { return rec.position() >= 60; }, milliseconds(60000)));
  EXPECT_EQ(0, producer_recctl_stop(rc_));
  int delivered = rec.position();
  mlt_consumer_stop(rec.consumer);
  int frames = count_frames(file);
  EXPECT_GE(frames, 60);
  EXPECT_LE(frames, delivered + 3);
}

// testdeck's capture half, loaded once as the engine loads its plug-ins.
bool testdeck_loaded() {
  static const bool loaded = [] {
    void* handle = dlopen(TESTDECK_PATH, RTLD_NOW);
    auto reg = handle ? reinterpret_cast<void (*)(mlt_repository)>(dlsym(handle, "mlt_register")) : nullptr;
    if (reg) reg(mlt_factory_repository());
    return reg != nullptr;
  }();
  return loaded;
}

// The engine's capture of a card: its timecode and VANC filters copy both
// from the card's own frame onto the frame MLT's "consumer" producer hands
// out. A queued frame no longer holds the card's frame (a second picture),
// yet carries both, also after the record-control producer's own VANC
// filter ran again as the frame was taken, and renders.
TEST_F(RecctlTest, QueuedFramesKeepTimecodeAndVancWithoutTheCardFrame) {
  ASSERT_TRUE(testdeck_loaded());
  small_picture();
  mlt_producer capture = mlt_factory_producer(profile_, "consumer", "testdeck:0?vitc=10:00:00:00&vanc=1");
  ASSERT_NE(nullptr, capture);
  mlt_properties_set_int(MLT_PRODUCER_PROPERTIES(capture), "consumer.top_field_first", 1);  // as the engine does
  // The filters point at these until the producer goes, after the test.
  static std::atomic<int> tc{0}, start{0}, started{0};
  ASSERT_EQ(0, filter_vitc_attach_record(tc_links{&tc, &start, &started, ""}, MLT_PRODUCER_SERVICE(capture),
                                         TC_REC_VITC));
  ASSERT_EQ(0, filter_vanc_attach_record(MLT_PRODUCER_SERVICE(capture)));
  rc_ = producer_recctl_create(capture, profile_, "", 0, 8);
  ASSERT_NE(nullptr, rc_);
  ASSERT_EQ(0, filter_vanc_attach_record(MLT_PRODUCER_SERVICE(rc_)));
  producer_recctl_set_paused(rc_, 0);
  ASSERT_EQ(0, producer_recctl_start(rc_));
  int previous = 10 * TC25_HOUR - 1;
  for (int i = 0; i < 5; i++) {
    SCOPED_TRACE(i);
    Taken t = take(rc_);
    ASSERT_TRUE(t.in_time);
    mlt_properties p = MLT_FRAME_PROPERTIES(t.frame);
    EXPECT_EQ(nullptr, mlt_properties_get_data(p, "_producer_consumer.frame", nullptr));
    // The card's field order, which the file consumer's field order filter reads.
    EXPECT_EQ(1, mlt_properties_get_int(p, "top_field_first"));
    const int frames = markup_frames(t.frame);
    EXPECT_GT(frames, previous) << markup(t.frame);
    previous = frames;
    EXPECT_EQ(2, mlt_properties_get_int(p, "meta.attr.vanc.cnt"));
    EXPECT_EQ(0x41, mlt_properties_get_int(p, "meta.attr.vanc.1.did"));
    int stored = 0;
    auto* data = static_cast<const char*>(mlt_properties_get_data(p, "meta.attr.vanc.0.data", &stored));
    ASSERT_NE(nullptr, data);
    EXPECT_EQ(markup(t.frame), std::string(data, size_t(stored)));
    mlt_image_format fmt = mlt_image_yuv422;
    int w = 352, h = 288;
    uint8_t* image = nullptr;
    EXPECT_EQ(0, mlt_frame_get_image(t.frame, &image, &fmt, &w, &h, 0));
    EXPECT_NE(nullptr, image);
    mlt_frame_close(t.frame);
  }
}

// An HD (BT.709) picture reaches the file in its own colours: the frames
// the file consumer takes say which colours they hold, so it does not take
// them for SD colours and convert them.
TEST_F(RecctlTest, RecordedPictureKeepsItsHdColours) {
  small_picture();
  // Square pixels, as the bars have: the picture reaches the file unscaled.
  profile_->sample_aspect_num = profile_->sample_aspect_den = 1;
  profile_->display_aspect_num = 11;
  profile_->display_aspect_den = 9;
  profile_->colorspace = 709;
  std::string bars = dir_ / "bars709.mov";
  ASSERT_EQ(0, run({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "smptehdbars=size=352x288:rate=25:duration=3",
                    "-c:v", "mpeg2video", "-q:v", "2", "-pix_fmt", "yuv422p", "-colorspace", "bt709",
                    "-color_primaries", "bt709", "-color_trc", "bt709", bars},
                   "/dev/null"));
  mlt_producer capture = mlt_factory_producer(profile_, "consumer", ("avformat:" + bars).c_str());
  ASSERT_NE(nullptr, capture);
  // As the engine sets up its capture and file consumer: top field first
  // from the input, and a field order filter before the encoder.
  mlt_properties_set_int(MLT_PRODUCER_PROPERTIES(capture), "consumer.top_field_first", 1);
  mlt_producer rc = producer_recctl_create(capture, profile_, "", 25, 8);
  ASSERT_NE(nullptr, rc);
  std::string file = dir_ / "bars.mov";
  FileRecording rec;
  record_to(rec, rc, 24, file);
  mlt_properties_set(MLT_CONSUMER_PROPERTIES(rec.consumer), "qscale", "2");
  mlt_properties_set_int(MLT_CONSUMER_PROPERTIES(rec.consumer), "top_field_first", 1);
  mlt_filter fieldorder = mlt_factory_filter(profile_, "fieldorder", nullptr);
  ASSERT_NE(nullptr, fieldorder);
  mlt_service_attach(MLT_CONSUMER_SERVICE(rec.consumer), fieldorder);
  mlt_filter_close(fieldorder);
  mlt_producer_close(rc);  // the playlist holds it now
  ASSERT_EQ(0, producer_recctl_start(rc));
  producer_recctl_set_paused(rc, 0);
  EXPECT_TRUE(wait_until([&] { return mlt_producer_get_speed(MLT_PLAYLIST_PRODUCER(rec.playlist)) == 0; },
                         milliseconds(60000)));
  EXPECT_EQ(0, producer_recctl_stop(rc));
  EXPECT_TRUE(wait_until([&] { return mlt_consumer_is_stopped(rec.consumer) != 0; }));
  mlt_consumer_stop(rec.consumer);
  ASSERT_EQ(25, count_frames(file));
  // In their own colours the bars come out above 50 dB from the source;
  // taken for SD colours and converted, near 32 dB.
  EXPECT_GT(psnr(file, bars, 25), 45.0);
}

// The queue's bound in bytes: ten seconds of 1080-line pictures at 10 bits
// would be 2 GiB, so fewer are held (yet at least a second of them).
TEST_F(RecctlTest, QueueOfBigPicturesStaysWithinItsBytes) {
  profile_->width = 1920;
  profile_->height = 1080;
  rc_ = producer_recctl_create(counting_source(0), profile_, "", 0, 10);
  ASSERT_NE(nullptr, rc_);
  producer_recctl_set_paused(rc_, 0);
  ASSERT_EQ(0, producer_recctl_start(rc_));
  // 512 MiB of 1920x1080 16-bit 4:2:2 pictures and their sound: 64 frames.
  ASSERT_TRUE(wait_until([&] { return captured() >= 64; }, milliseconds(60000)));
  std::this_thread::sleep_for(milliseconds(500));
  EXPECT_LE(captured(), 66);
  Taken t = take(rc_);
  ASSERT_TRUE(t.in_time);
  EXPECT_EQ(0, markup_frames(t.frame));
  mlt_frame_close(t.frame);
  EXPECT_TRUE(wait_until([&] { return captured() >= 65; }));
}

// Calls on a producer that is not a record-control producer (or none).
TEST_F(RecctlTest, CallsWithoutStateAreRefused) {
  mlt_producer plain = mlt_factory_producer(profile_, nullptr, "color:black");
  ASSERT_NE(nullptr, plain);
  for (mlt_producer p : {plain, static_cast<mlt_producer>(nullptr)}) {
    EXPECT_EQ(-22, producer_recctl_start(p));
    EXPECT_EQ(-22, producer_recctl_stop(p));
    EXPECT_EQ(-22, producer_recctl_get_paused(p));
    EXPECT_EQ(nullptr, producer_recctl_get_consumer(p));
    producer_recctl_set_paused(p, 0);
  }
  mlt_producer_close(plain);
  EXPECT_EQ(nullptr, producer_recctl_create(nullptr, profile_, "", 0, 8));
  EXPECT_NE(std::string::npos, log_text("producer_recctl_set_paused: failed to get producer_recctl_t")
                                   .find("producer_recctl_get_paused: failed to get producer_recctl_t"));
}

}  // namespace
