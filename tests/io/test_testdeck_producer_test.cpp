// testdeck's capture half, through MLT's "consumer" producer as the engine
// reads a capture, and on its own for the picture and sound formats.
#include <dlfcn.h>
#include <framework/mlt.h>
#include <gtest/gtest.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>
#include "mlt_handles.h"

namespace {

struct MltEnvironment : ::testing::Environment {
  void SetUp() override {
    ASSERT_NE(nullptr, mlt_factory_init(nullptr));
    // Loaded as the engine loads its plug-ins: dlopen, then mlt_register.
    void* handle = dlopen(TESTDECK_PATH, RTLD_NOW);
    ASSERT_NE(nullptr, handle) << dlerror();
    auto reg = reinterpret_cast<void (*)(mlt_repository)>(dlsym(handle, "mlt_register"));
    ASSERT_NE(nullptr, reg);
    reg(mlt_factory_repository());
  }
};
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new MltEnvironment);

int64_t mono_us() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

FramePtr next_frame(mlt_producer p, int position) {
  mlt_producer_seek(p, position);
  mlt_frame f = nullptr;
  EXPECT_EQ(0, mlt_service_get_frame(MLT_PRODUCER_SERVICE(p), &f, 0));
  return FramePtr(f);
}

std::string prop(mlt_frame f, const char* name) {
  const char* v = mlt_properties_get(MLT_FRAME_PROPERTIES(f), name);
  return v ? v : "";
}

// The samples of every channel, one vector per channel, appended to.
using Channels = std::vector<std::vector<double>>;

double sample_at(const void* pcm, mlt_audio_format f, int samples, int channels, int s, int c) {
  switch (f) {
    case mlt_audio_s16:
      return static_cast<const int16_t*>(pcm)[s * channels + c] / 32768.0;
    case mlt_audio_s32:
      return static_cast<const int32_t*>(pcm)[c * samples + s] / 2147483648.0;
    case mlt_audio_float:
      return static_cast<const float*>(pcm)[c * samples + s];
    case mlt_audio_s32le:
      return static_cast<const int32_t*>(pcm)[s * channels + c] / 2147483648.0;
    case mlt_audio_f32le:
      return static_cast<const float*>(pcm)[s * channels + c];
    default:
      ADD_FAILURE() << "format " << f;
      return 0;
  }
}

// Fetches a frame's sound as asked and appends it; false when the frame
// answered with something else than what was asked.
bool append_audio(mlt_frame f, mlt_audio_format format, int frequency, int channels, int position, Channels& out,
                  float fps = 25) {
  mlt_audio_format fmt = format;
  int freq = frequency, ch = channels;
  const int asked = mlt_audio_calculate_frame_samples(fps, frequency, position);
  int samples = asked;
  void* pcm = nullptr;
  if (mlt_frame_get_audio(f, &pcm, &fmt, &freq, &ch, &samples) != 0 || !pcm) return false;
  if (fmt != format || freq != frequency || ch != channels) return false;
  if (samples != asked) return false;
  out.resize(channels);
  for (int c = 0; c < channels; ++c) {
    for (int s = 0; s < samples; ++s) out[c].push_back(sample_at(pcm, fmt, samples, channels, s, c));
  }
  return true;
}

// Each channel carries its own tone, 500 Hz apart, and runs on across
// frames without a jump.
void expect_tones(const Channels& pcm, int frequency) {
  for (size_t c = 0; c < pcm.size(); ++c) {
    const auto& x = pcm[c];
    ASSERT_GT(x.size(), static_cast<size_t>(frequency / 5)) << "channel " << c;
    const double hz = 500.0 * (c + 1);
    int crossings = 0;
    double step = 0, peak = 0;
    for (size_t k = 1; k < x.size(); ++k) {
      if ((x[k - 1] < 0) != (x[k] < 0)) ++crossings;
      step = std::max(step, std::abs(x[k] - x[k - 1]));
      peak = std::max(peak, std::abs(x[k]));
    }
    const double expected = 2 * hz * x.size() / frequency;
    EXPECT_NEAR(expected, crossings, expected * 0.01 + 2) << "channel " << c;
    EXPECT_GT(peak, 0.2) << "channel " << c;
    // The largest step of a clean sine; a seam between frames is larger.
    EXPECT_LE(step, peak * 2 * M_PI * hz / frequency * 1.02 + 1e-3) << "channel " << c;
  }
}

std::string tc(int frames) {
  char b[16];
  snprintf(b, sizeof b, "%.2d:%.2d:%.2d:%.2d", frames / 90000 % 24, frames / 1500 % 60, frames / 25 % 60, frames % 25);
  return b;
}

class TestdeckProducer : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(profile_) << "no dv_pal profile"; }
  ProducerPtr deck(const std::string& arg) {
    ProducerPtr p(mlt_factory_producer(profile_.get(), "testdeck", arg.c_str()));
    EXPECT_TRUE(p);
    return p;
  }
  ProfilePtr profile_{mlt_profile_init("dv_pal")};
};

// The engine's capture: "consumer" resolves the device text to testdeck.
TEST_F(TestdeckProducer, CapturedThroughConsumerProducerCountsTimecodeTonesAndPace) {
  ProducerPtr cap(mlt_factory_producer(profile_.get(), "consumer", "testdeck:0?vitc=09:59:58:00&vanc=1"));
  ASSERT_TRUE(cap);
  constexpr int kFrames = 60;
  Channels pcm;
  std::vector<int64_t> arrived;
  std::vector<std::string> markups;
  // The card's clock starts at its first frame, after this.
  const int64_t begin_us = mono_us();
  for (int i = 0; i < kFrames; ++i) {
    FramePtr f = next_frame(cap.get(), i);
    ASSERT_TRUE(f);
    auto* nested = static_cast<mlt_frame>(
        mlt_properties_get_data(MLT_FRAME_PROPERTIES(f.get()), "_producer_consumer.frame", nullptr));
    ASSERT_NE(nullptr, nested) << "frame " << i;
    const std::string markup = prop(nested, "meta.attr.vitc.markup");
    markups.push_back(markup);
    EXPECT_EQ(i, mlt_frame_get_position(nested));
    arrived.push_back(mlt_properties_get_int64(MLT_FRAME_PROPERTIES(nested), "arrived"));

    // Ancillary packets as the VANC pass-through reads them.
    mlt_properties np = MLT_FRAME_PROPERTIES(nested);
    ASSERT_EQ(2, mlt_properties_get_int(np, "meta.attr.vanc.cnt"));
    EXPECT_EQ(9, mlt_properties_get_int(np, "meta.attr.vanc.0.line"));
    EXPECT_EQ(0x60, mlt_properties_get_int(np, "meta.attr.vanc.0.did"));
    EXPECT_EQ(11, mlt_properties_get_int(np, "meta.attr.vanc.1.line"));
    EXPECT_EQ(0x41, mlt_properties_get_int(np, "meta.attr.vanc.1.did"));
    EXPECT_EQ(0x05, mlt_properties_get_int(np, "meta.attr.vanc.1.sdid"));
    int stored = 0;
    auto* data = static_cast<const char*>(mlt_properties_get_data(np, "meta.attr.vanc.0.data", &stored));
    ASSERT_NE(nullptr, data);
    EXPECT_EQ(mlt_properties_get_int(np, "meta.attr.vanc.0.size"), stored);
    EXPECT_EQ(markup, std::string(data, stored));

    ASSERT_TRUE(append_audio(f.get(), mlt_audio_s16, 48000, 8, i, pcm)) << "frame " << i;
    mlt_image_format ifmt = mlt_image_yuv422;
    int w = profile_->width, h = profile_->height;
    uint8_t* image = nullptr;
    ASSERT_EQ(0, mlt_frame_get_image(f.get(), &image, &ifmt, &w, &h, 0));
    ASSERT_EQ(mlt_image_yuv422, ifmt);
    ASSERT_EQ(720, w);
  }
  const int64_t span_us = mono_us() - begin_us;
  expect_tones(pcm, 48000);

  // A live card's pace: a frame comes no sooner than its slot on the card's
  // clock, so reading never runs ahead of it; "arrived" marks each frame's
  // slot on the wall clock.
  const int64_t last_slot = (arrived.back() - arrived[0]) / 40000;
  EXPECT_GE(span_us, last_slot * 40000 - 1000);
  EXPECT_LT(span_us, last_slot * 40000 * 3 / 2) << "the machine is too busy for a paced read";
  // 09:59:58:00 is frame 899950 of the day. MLT's nested consumer takes
  // and drops a couple of frames while it settles on the first positions;
  // from then on every frame of the card comes, one slot apart.
  EXPECT_EQ("09:59:58:00", markups[0]);
  for (int i = 1; i < kFrames; ++i) {
    const int64_t slot = (arrived[i] - arrived[0]) / 40000;
    EXPECT_EQ(0, (arrived[i] - arrived[0]) % 40000) << "frame " << i;
    EXPECT_EQ(tc(static_cast<int>(899950 + slot)), markups[i]) << "frame " << i;
    if (i >= 3) {
      EXPECT_EQ(40000, arrived[i] - arrived[i - 1]) << "frame " << i;
    }
  }
  EXPECT_LE((arrived.back() - arrived[0]) / 40000, kFrames + 3);
  EXPECT_NE(markups.end(), std::find(markups.begin(), markups.end(), "10:00:00:00"));
  const int64_t now_wall = std::chrono::duration_cast<std::chrono::microseconds>(
                               std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_LE(arrived.back(), now_wall);
  EXPECT_GT(arrived.back(), now_wall - 5000000);
}

// The engine sets the capture's bit depth as "producer.bitdepth" on the
// "consumer" producer; a 10-bit card then hands out 16-bit 4:2:2 as its own.
TEST_F(TestdeckProducer, CaptureBitDepthReachesTheCard) {
  for (const char* depth : {"8", "10"}) {
    SCOPED_TRACE(depth);
    ProducerPtr cap(mlt_factory_producer(profile_.get(), "consumer", "testdeck:0?unpaced=1"));
    ASSERT_TRUE(cap);
    mlt_properties_set(MLT_PRODUCER_PROPERTIES(cap.get()), "producer.bitdepth", depth);
    FramePtr f = next_frame(cap.get(), 0);
    ASSERT_TRUE(f);
    mlt_image_format fmt = mlt_image_none;
    int w = 0, h = 0;
    uint8_t* image = nullptr;
    ASSERT_EQ(0, mlt_frame_get_image(f.get(), &image, &fmt, &w, &h, 0));
    EXPECT_EQ(std::string(depth) == "10" ? mlt_image_yuv422p16 : mlt_image_yuv422, fmt);
    EXPECT_EQ(720, w);
    EXPECT_EQ(576, h);
  }
}

struct ImageCase {
  const char* profile;
  const char* options;
  mlt_image_format asked;
  mlt_image_format given;
  double white, yellow, black;  // levels of the first, second and last bar
};

// Luma (or R for RGB) at (x, y), in 8-bit units.
double level_at(const uint8_t* image, mlt_image_format f, int w, int x, int y) {
  switch (f) {
    case mlt_image_rgb:
      return image[(static_cast<size_t>(y) * w + x) * 3];
    case mlt_image_rgba:
      EXPECT_EQ(255, image[(static_cast<size_t>(y) * w + x) * 4 + 3]);
      return image[(static_cast<size_t>(y) * w + x) * 4];
    case mlt_image_yuv420p:
      return image[static_cast<size_t>(y) * w + x];
    case mlt_image_yuv422p16:
      return reinterpret_cast<const uint16_t*>(image)[static_cast<size_t>(y) * w + x] / 256.0;
    default:
      return image[(static_cast<size_t>(y) * w + x) * 2];
  }
}

// The same at the middle of bar b.
double level(const uint8_t* image, mlt_image_format f, int w, int, int b, int y) {
  return level_at(image, f, w, (2 * b + 1) * w / 16, y);
}

// Bars in every format the card draws itself; 10-bit cards hand out
// 16-bit planar 4:2:2 when the caller takes the card's own format.
TEST(TestdeckProducerImage, BarsInEachFormat) {
  const ImageCase cases[] = {
      {"dv_pal", "0", mlt_image_yuv422, mlt_image_yuv422, 180.25, 161.5, 16},
      {"dv_pal", "0?bitdepth=10", mlt_image_none, mlt_image_yuv422p16, 180.25, 161.5, 16},
      {"dv_pal", "0", mlt_image_none, mlt_image_yuv422, 180.25, 161.5, 16},
      {"dv_pal", "0", mlt_image_yuv422p16, mlt_image_yuv422p16, 180.25, 161.5, 16},
      {"dv_pal", "0", mlt_image_rgb, mlt_image_rgb, 191, 191, 0},
      {"dv_pal", "0", mlt_image_rgba, mlt_image_rgba, 191, 191, 0},
      {"dv_pal", "0", mlt_image_yuv420p, mlt_image_yuv420p, 180.25, 161.5, 16},
      // HD bars use BT.709 weights: yellow is brighter than in SD.
      {"atsc_1080i_50", "0", mlt_image_yuv422, mlt_image_yuv422, 180.25, 168.4, 16},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(std::string(row.profile) + " " + row.options + " asked " + mlt_image_format_name(row.asked));
    ProfilePtr profile(mlt_profile_init(row.profile));
    ASSERT_TRUE(profile);
    ProducerPtr p(mlt_factory_producer(profile.get(), "testdeck", row.options));
    ASSERT_TRUE(p);
    FramePtr f = next_frame(p.get(), 0);
    mlt_image_format fmt = row.asked;
    int w = 0, h = 0;
    uint8_t* image = nullptr;
    ASSERT_EQ(0, mlt_frame_get_image(f.get(), &image, &fmt, &w, &h, 0));
    ASSERT_EQ(row.given, fmt);
    ASSERT_EQ(profile->width, w);
    ASSERT_EQ(profile->height, h);
    for (int y : {0, h / 2, h - 1}) {
      EXPECT_NEAR(row.white, level(image, fmt, w, h, 0, y), 1.0) << "row " << y;
      EXPECT_NEAR(row.yellow, level(image, fmt, w, h, 1, y), 1.0) << "row " << y;
      EXPECT_NEAR(row.black, level(image, fmt, w, h, 7, y), 1.0) << "row " << y;
    }
    if (fmt != mlt_image_rgb && fmt != mlt_image_rgba) {
      // 75% bars fall in luma from white to black.
      for (int b = 1; b < 8; ++b) EXPECT_LT(level(image, fmt, w, h, b, 0), level(image, fmt, w, h, b - 1, 0));
    }
  }
}

// With a stamp, the bottom eighth shows the frame's number on the card's
// clock in 24 blocks, most significant first: a recorded file tells which
// frames it holds. The bars above stay whole.
TEST(TestdeckProducerImage, StampShowsTheFrameNumber) {
  const struct {
    const char* profile;
    mlt_image_format format;
  } cases[] = {{"dv_pal", mlt_image_yuv422},   {"dv_pal", mlt_image_yuv422p16}, {"dv_pal", mlt_image_rgb},
               {"dv_pal", mlt_image_rgba},     {"dv_pal", mlt_image_yuv420p},   {"atsc_1080i_50", mlt_image_yuv422}};
  constexpr int kFrame = 677;  // 0b1010100101
  for (const auto& row : cases) {
    SCOPED_TRACE(std::string(row.profile) + " " + mlt_image_format_name(row.format));
    ProfilePtr profile(mlt_profile_init(row.profile));
    ASSERT_TRUE(profile);
    ProducerPtr p(mlt_factory_producer(profile.get(), "testdeck", "0?unpaced=1&stamp=1"));
    ASSERT_TRUE(p);
    for (int i = 0; i < kFrame; ++i) next_frame(p.get(), i);
    FramePtr f = next_frame(p.get(), kFrame);
    mlt_image_format fmt = row.format;
    int w = 0, h = 0;
    uint8_t* image = nullptr;
    ASSERT_EQ(0, mlt_frame_get_image(f.get(), &image, &fmt, &w, &h, 0));
    ASSERT_EQ(row.format, fmt);
    const int band = (h - h / 8) & ~1;
    EXPECT_GT(level(image, fmt, w, h, 0, band - 1), 150) << "bars end above the band";
    for (int y : {band, band + 1, h - 1}) {
      int value = 0;
      for (int bit = 0; bit < 24; ++bit) {
        const int x = (2 * bit + 1) * w / 48;
        const double v = level_at(image, fmt, w, x, y);
        EXPECT_TRUE(v > 150 || v < 30) << "block " << bit << " level " << v;
        value = value * 2 + (v > 90 ? 1 : 0);
      }
      EXPECT_EQ(kFrame, value) << "row " << y;
    }
  }
}

// The card's sound in the formats, rates and channel counts asked for. At
// 29.97 frames per second a frame is no whole number of cycles, so a tone
// that started again on every frame would show a seam.
TEST(TestdeckProducerAudio, TonesInEachAudioFormat) {
  const struct {
    const char* profile;
    mlt_audio_format format;
    int frequency, channels;
  } cases[] = {
      {"dv_pal", mlt_audio_s16, 48000, 8},    {"dv_pal", mlt_audio_s32, 48000, 8},
      {"dv_pal", mlt_audio_float, 44100, 2},  {"dv_pal", mlt_audio_s32le, 48000, 4},
      {"dv_pal", mlt_audio_f32le, 32000, 8},  {"dv_ntsc", mlt_audio_s16, 48000, 8},
      {"dv_ntsc", mlt_audio_float, 44100, 3},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(std::string(row.profile) + " " + mlt_audio_format_name(row.format) + " " +
                 std::to_string(row.frequency) + " Hz " + std::to_string(row.channels) + " channels");
    ProfilePtr profile(mlt_profile_init(row.profile));
    ASSERT_TRUE(profile);
    ProducerPtr p(mlt_factory_producer(profile.get(), "testdeck", "0?unpaced=1"));
    ASSERT_TRUE(p);
    const auto fps = static_cast<float>(mlt_profile_fps(profile.get()));
    Channels pcm;
    for (int i = 0; i < 13; ++i) {
      FramePtr f = next_frame(p.get(), i);
      ASSERT_TRUE(append_audio(f.get(), row.format, row.frequency, row.channels, i, pcm, fps)) << "frame " << i;
    }
    expect_tones(pcm, row.frequency);
  }
}

// Where the timecode starts, and texts that are not a timecode.
TEST_F(TestdeckProducer, TimecodeFromItsStart) {
  const struct {
    const char* vitc;
    std::vector<std::string> expected;  // empty: no timecode on the frames
  } cases[] = {
      {"09:59:58:00", {"09:59:58:00", "09:59:58:01", "09:59:58:02"}},
      {"23:59:59:23", {"23:59:59:23", "23:59:59:24", "00:00:00:00"}},
      {"00:00:00:00", {"00:00:00:00", "00:00:00:01", "00:00:00:02"}},
      {"24:00:00:00", {}},
      {"10:00:00:25", {}},
      {"10:00:00", {}},
      {"10:00:00:00x", {}},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.vitc);
    ProducerPtr p = deck(std::string("0?unpaced=1&vitc=") + row.vitc);
    ASSERT_TRUE(p);
    for (int i = 0; i < 3; ++i) {
      FramePtr f = next_frame(p.get(), i);
      EXPECT_EQ(row.expected.empty() ? "" : row.expected[i], prop(f.get(), "meta.attr.vitc.markup"));
      EXPECT_EQ(i, mlt_frame_get_position(f.get()));
    }
  }
}

// A reader that falls behind: by default the card hands the late frames
// out at once and loses none; with a card queue of N frames, a reader more
// than N frames behind loses the oldest.
TEST_F(TestdeckProducer, LateReaderCatchesUpOrLosesFramesPastTheQueue) {
  const struct {
    const char* options;
    bool loses;
  } cases[] = {{"0?vitc=00:00:00:00", false}, {"0?vitc=00:00:00:00&queue=3", true}};
  for (const auto& row : cases) {
    SCOPED_TRACE(row.options);
    ProducerPtr p = deck(row.options);
    ASSERT_TRUE(p);
    FramePtr f0 = next_frame(p.get(), 0);
    const int64_t a0 = mlt_properties_get_int64(MLT_FRAME_PROPERTIES(f0.get()), "arrived");
    // Ten frames' time away from the card.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    FramePtr f1 = next_frame(p.get(), 1);
    const int64_t a1 = mlt_properties_get_int64(MLT_FRAME_PROPERTIES(f1.get()), "arrived");
    const int jump = static_cast<int>((a1 - a0) / 40000);
    EXPECT_EQ(tc(jump), prop(f1.get(), "meta.attr.vitc.markup"));
    const int dropped = mlt_properties_get_int(MLT_PRODUCER_PROPERTIES(p.get()), "dropped");
    if (row.loses) {
      EXPECT_GE(jump, 6);
      EXPECT_EQ(jump - 1, dropped);
    } else {
      EXPECT_EQ(1, jump);
      EXPECT_EQ(0, dropped);
    }
  }
}

// Unpaced, frames come as fast as they are asked for.
TEST_F(TestdeckProducer, UnpacedDoesNotWaitForTheClock) {
  ProducerPtr p = deck("0?unpaced=1&vitc=01:00:00:00");
  ASSERT_TRUE(p);
  const int64_t start = mono_us();
  for (int i = 0; i < 100; ++i) {
    FramePtr f = next_frame(p.get(), i);
    ASSERT_EQ(tc(90000 + i), prop(f.get(), "meta.attr.vitc.markup"));
  }
  // Paced, the same frames take four seconds.
  EXPECT_LT(mono_us() - start, 2000000);
}

// The same device text serves the output: the consumer half writes its
// records to the target and leaves the "?..." tail to the capture half.
TEST_F(TestdeckProducer, ConsumerIgnoresTheCaptureOptions) {
  const std::string dir = std::filesystem::temp_directory_path() / ("testdeck_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  for (const std::string& prefix : {std::string(), std::string("unpaced:")}) {
    SCOPED_TRACE(prefix);
    const std::string path = dir + "/deck.jsonl";
    std::filesystem::remove(path);
    ConsumerPtr c(mlt_factory_consumer(profile_.get(), "testdeck", (prefix + path + "?vitc=10:00:00:00&vanc=1").c_str()));
    ASSERT_TRUE(c);
    ProducerPtr p = deck("0?vitc=10:00:00:00");
    ASSERT_TRUE(p);
    mlt_producer_set_speed(p.get(), 1);
    ASSERT_EQ(0, mlt_consumer_connect(c.get(), MLT_PRODUCER_SERVICE(p.get())));
    ASSERT_EQ(0, mlt_consumer_start(c.get()));
    std::vector<std::string> lines;
    for (int waited = 0; waited < 200 && lines.size() < 5; ++waited) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      lines.clear();
      std::ifstream in(path);
      for (std::string l; std::getline(in, l);) lines.push_back(l);
    }
    mlt_consumer_stop(c.get());
    ASSERT_GE(lines.size(), 5u);
    EXPECT_NE(std::string::npos, lines[0].find("\"vitc\":\"10:00:00:"));
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
      EXPECT_EQ(std::string::npos, entry.path().string().find('?')) << entry.path();
    }
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
