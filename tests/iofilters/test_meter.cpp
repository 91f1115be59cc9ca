// Meter ballistics and the level filter on real frames.
#include <cmath>
#include <cstring>
#include <vector>

#include "audio_samples.h"
#include "filter_uv_meter.h"
#include "mlt_fixture.h"
#include "qpm.h"

namespace {
constexpr double kDt = 1.0 / 48000;

// Values of the ballistics under a full-scale step at 48 kHz after 48, 480,
// 4800 and 48000 samples, then after 4800 samples of silence, worked out
// independently from the meter's definition.
struct StepGolden {
  int type;
  double at48, at480, at4800, at48000, fall4800;
};
const StepGolden kGolden[] = {
    {5, 0.5546651127754146, 0.9986153831875786, 0.9989177489177458, 0.9989177489177458, 0.9157241111823766},
    {10, 0.3341806254185328, 0.9809560846598516, 0.9978586723768672, 0.9978586723768672, 0.9147532385303282},
    {200, 0.04171418749863713, 0.34566771717498007, 0.9673487492922958, 0.9799999999999387, 0.8983819037462804},
};

TEST(QpmTest, StepResponsesMatchGoldenValues) {
  for (const StepGolden& g : kGolden) {
    SCOPED_TRACE(g.type);
    qpm m;
    ASSERT_EQ(qpm_new(g.type, &m), 0);
    std::vector<double> at;
    for (int i = 1; i <= 48000; i++) {
      qpm_feed(&m, 1.0, kDt);
      if (i == 48 || i == 480 || i == 4800 || i == 48000) at.push_back(qpm_value(&m));
    }
    EXPECT_NEAR(at[0], g.at48, 1e-12);
    EXPECT_NEAR(at[1], g.at480, 1e-12);
    EXPECT_NEAR(at[2], g.at4800, 1e-12);
    EXPECT_NEAR(at[3], g.at48000, 1e-12);
    // The peak holds the highest value until read, then restarts.
    for (int i = 0; i < 4800; i++) qpm_feed(&m, 0.0, kDt);
    EXPECT_NEAR(qpm_value(&m), g.fall4800, 1e-12);
    double db = 0;
    qpm_read_peak_db(&m, &db, 1.0);
    EXPECT_NEAR(db, std::log(g.at48000) * double(8.68588924407959f), 1e-9);
    EXPECT_EQ(qpm_peak(&m), 0.0);

    // The run form used by the filter reads the same.
    qpm a, b;
    qpm_new(g.type, &a);
    qpm_new(g.type, &b);
    std::vector<float> run(1920);
    for (size_t i = 0; i < run.size(); i++) run[i] = float(std::sin(double(i) * 0.13) * 0.7);
    for (float x : run) qpm_feed(&a, x, kDt);
    qpm_feed_run(&b, run.data(), int(run.size()), kDt);
    EXPECT_EQ(a.value, b.value);
    EXPECT_EQ(a.peak, b.peak);
  }
}

TEST(QpmTest, TypeZeroFollowsTheSampleAndZeroIsMinusInfinity) {
  qpm m;
  ASSERT_EQ(qpm_new(0, &m), 0);
  qpm_feed(&m, -0.5, kDt);
  EXPECT_EQ(qpm_value(&m), 0.5);
  qpm_feed(&m, 0.25, kDt);
  EXPECT_EQ(qpm_value(&m), 0.25);
  EXPECT_EQ(qpm_peak(&m), 0.5);
  double db = 0;
  qpm_read_peak_db(&m, &db, 1.0);
  EXPECT_NEAR(db, -6.0206, 1e-3);
  qpm_read_peak_db(&m, &db, 1.0);
  EXPECT_TRUE(std::isinf(db) && db < 0);
  for (int bad : {1, 4, 6, 100, -5}) EXPECT_EQ(qpm_new(bad, &m), -1) << bad;
}

// A frame carrying audio in the given MLT format: a 1 kHz sine of peak 0.5
// (-6 dBFS) on the channels of toned (bit n = channel n), silence on the
// others.
FramePtr tone_frame(mlt_audio_format format, int channels, int samples, int phase0, int toned = 1) {
  FramePtr frame(mlt_frame_init(nullptr));
  const int size = mlt_audio_format_size(format, samples, channels);
  void* buf = mlt_pool_alloc(size);
  std::memset(buf, format == mlt_audio_u8 ? 128 : 0, size_t(size));
  audio_view v{buf, format, channels, samples};
  for (int c = 0; c < channels; c++)
    if (toned & (1 << c))
      for (int i = 0; i < samples; i++) v.set(c, i, 0.5 * std::sin(2 * M_PI * 1000.0 * (phase0 + i) / 48000.0));
  mlt_frame_set_audio(frame.get(), buf, format, size, mlt_pool_release);
  mlt_properties p = MLT_FRAME_PROPERTIES(frame.get());
  mlt_properties_set_int(p, "audio_frequency", 48000);
  mlt_properties_set_int(p, "audio_channels", channels);
  mlt_properties_set_int(p, "audio_samples", samples);
  return frame;
}

double level(mlt_frame frame, int channel, int type) {
  char name[64];
  std::snprintf(name, sizeof name, "meta.attr.qpm.%d.%d", channel, type);
  EXPECT_NE(mlt_properties_get(MLT_FRAME_PROPERTIES(frame), name), nullptr) << name;
  return mlt_properties_get_double(MLT_FRAME_PROPERTIES(frame), name);
}

TEST(MeterFilterTest, OneChannelToneInEveryAudioFormat) {
  auto profile = profile_named("atsc_1080i_50");
  const mlt_audio_format formats[] = {mlt_audio_s16,   mlt_audio_s32, mlt_audio_float,
                                      mlt_audio_s32le, mlt_audio_f32le, mlt_audio_u8};
  for (mlt_audio_format format : formats) {
    SCOPED_TRACE(mlt_audio_format_name(format));
    FilterPtr meter(core_filter_uv_meter_new(profile.get()));
    ASSERT_TRUE(meter);
    // Eight channels, only channel 0 sounding.
    FramePtr last;
    for (int n = 0; n < 25; n++) {
      FramePtr f = tone_frame(format, 8, 1920, n * 1920);
      mlt_filter_process(meter.get(), f.get());
      last = std::move(f);
    }
    EXPECT_NEAR(level(last.get(), 0, 0), -6.0, format == mlt_audio_u8 ? 0.15 : 0.1);
    for (int c = 1; c < 8; c++) {
      const double db = level(last.get(), c, 0);
      EXPECT_TRUE(std::isinf(db) && db < 0) << c;
    }
    // All eight channels sound for a second, then the audio turns mono:
    // channels 1-7 are gone and their meters fall.
    for (int n = 0; n < 25; n++) {
      FramePtr f = tone_frame(format, 8, 1920, n * 1920, 0xff);
      mlt_filter_process(meter.get(), f.get());
    }
    std::vector<double> previous(8, 1.0);
    for (int n = 0; n < 6; n++) {
      FramePtr f = tone_frame(format, 1, 1920, n * 1920);
      mlt_filter_process(meter.get(), f.get());
      EXPECT_NEAR(level(f.get(), 0, 0), -6.0, format == mlt_audio_u8 ? 0.15 : 0.1);
      for (int c = 1; c < 8; c++) {
        const double db = level(f.get(), c, 10);
        EXPECT_TRUE(std::isfinite(db)) << c;
        EXPECT_LT(db, previous[size_t(c)]) << "channel " << c << " frame " << n;
        previous[size_t(c)] = db;
        for (int type : {5, 200}) EXPECT_TRUE(std::isfinite(level(f.get(), c, type))) << c << " " << type;
        EXPECT_TRUE(std::isinf(level(f.get(), c, 0))) << c;
      }
    }
  }
}

// Through the framework's own decoder (which converts to whatever channel
// count is asked for): the meter reads the first eight channels of the
// source as it is, and the consumer's later request still finds every
// channel of the source, also those beyond eight, as they were.
TEST(MeterFilterTest, MeasuresAClipDecodedByTheFramework) {
  TempDir dir;
  const struct {
    const char* name;
    int channels;
    const char* expr;            // aevalsrc channels
    std::vector<int> peaks;      // s16 peak per channel the consumer finds
  } cases[] = {
      {"stereo", 2, "0.5*sin(2*PI*1000*t)|0", {16384, 0}},
      {"eight", 8, "0.5*sin(2*PI*1000*t)|0|0|0|0|0|0|0", {16384, 0, 0, 0, 0, 0, 0, 0}},
      {"ten", 10, "0.5*sin(2*PI*1000*t)|0|0|0|0|0|0|0|0.25*sin(2*PI*500*t)|0.125*sin(2*PI*500*t)",
       {16384, 0, 0, 0, 0, 0, 0, 0, 8192, 4096}},
  };
  auto profile = profile_named("atsc_1080i_50");
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    const std::string wav = dir / (std::string(k.name) + ".wav");
    ASSERT_EQ(run_program({"ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i",
                           std::string("aevalsrc=") + k.expr + ":s=48000:d=2", "-c:a", "pcm_s16le", wav}),
              0);
    ProducerPtr producer(mlt_factory_producer(profile.get(), nullptr, wav.c_str()));
    ASSERT_TRUE(producer);
    mlt_filter meter = core_filter_uv_meter_attach(MLT_PRODUCER_SERVICE(producer.get()));
    ASSERT_TRUE(meter);
    FramePtr f;
    for (int n = 0; n < 10; n++) f = next_frame(producer.get());
    ASSERT_TRUE(f);
    EXPECT_NEAR(level(f.get(), 0, 0), -6.0, 0.1);
    for (int c = 1; c < 8; c++) EXPECT_TRUE(std::isinf(level(f.get(), c, 0))) << c;
    AudioBlock a = frame_audio(f.get(), mlt_audio_s16, k.channels);
    ASSERT_NE(a.buffer, nullptr);
    ASSERT_EQ(a.channels, k.channels);
    for (int c = 0; c < k.channels; c++) {
      int peak = 0;
      for (int i = 0; i < a.samples; i++)
        peak = std::max(peak, std::abs(int(static_cast<int16_t*>(a.buffer)[i * k.channels + c])));
      EXPECT_NEAR(peak, k.peaks[size_t(c)], 200) << "channel " << c;
    }
  }
}

// A source that makes whatever channel count it is asked for (the "tone"
// producer here, the engine's audio pad in playout) and announces its own
// count on the frame, as the decoder does. The meter's early request
// decides what the consumer finds: the consumer's own count when the meter
// sits on a consumer, else the source's count, never a fixed eight that
// would cut a larger source or pad a smaller one.
TEST(MeterFilterTest, AsksForTheChannelsTheConsumerOrTheSourceHas) {
  auto profile = profile_named("atsc_1080i_50");
  const struct {
    int announced;  // "audio_channels" on the frame; 0 for none
    int consumer;   // the meter sits on a consumer of this many channels; 0 for none
    int channels;   // what the consumer then finds
  } cases[] = {{10, 0, 10}, {2, 0, 2}, {0, 0, 8}, {2, 6, 6}, {10, 16, 16}};
  for (const auto& k : cases) {
    SCOPED_TRACE(::testing::Message() << k.announced << " " << k.consumer);
    ProducerPtr tone(mlt_factory_producer(profile.get(), "tone", nullptr));
    ASSERT_TRUE(tone);
    ConsumerPtr consumer(mlt_factory_consumer(profile.get(), "null", nullptr));
    ASSERT_TRUE(consumer);
    mlt_filter meter = nullptr;
    FilterPtr own;
    if (k.consumer) {
      mlt_properties_set_int(MLT_CONSUMER_PROPERTIES(consumer.get()), "channels", k.consumer);
      meter = core_filter_uv_meter_attach(MLT_CONSUMER_SERVICE(consumer.get()));
    } else {
      own.reset(core_filter_uv_meter_new(profile.get()));
      meter = own.get();
    }
    ASSERT_TRUE(meter);
    FramePtr f = next_frame(tone.get());
    ASSERT_TRUE(f);
    if (k.announced) mlt_properties_set_int(MLT_FRAME_PROPERTIES(f.get()), "audio_channels", k.announced);
    mlt_filter_process(meter, f.get());
    AudioBlock a = frame_audio(f.get(), mlt_audio_s16, k.channels);
    ASSERT_NE(a.buffer, nullptr);
    EXPECT_EQ(a.channels, k.channels);
    for (int c = 0; c < 8; c++) {
      const double db = level(f.get(), c, 0);
      if (c < k.channels)
        EXPECT_TRUE(std::isfinite(db)) << c;
      else
        EXPECT_TRUE(std::isinf(db) && db < 0) << c;
    }
  }
}

// The meter's early request leaves the samples the consumer takes as the
// source has them (a 24-bit source keeps its low bits, a 16-bit one every
// bit) and makes the framework's converters complain about nothing.
TEST(MeterFilterTest, LeavesTheConsumersSamplesBitForBit) {
  TempDir dir;
  auto profile = profile_named("atsc_1080i_50");
  const struct {
    const char* codec;
    mlt_audio_format taken;  // what the consumer asks for
  } cases[] = {{"pcm_s16le", mlt_audio_s16}, {"pcm_s24le", mlt_audio_s32le}};
  for (const auto& k : cases) {
    const char* codec = k.codec;
    SCOPED_TRACE(codec);
    const std::string wav = dir / (std::string(codec) + ".wav");
    ASSERT_EQ(run_program({"ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i",
                           "aevalsrc=0.3*sin(2*PI*997*t)|0.2*sin(2*PI*331*t):s=48000:d=1", "-c:a", codec, wav}),
              0);
    auto samples_of = [&](bool metered, std::string* log) {
      ProducerPtr producer(mlt_factory_producer(profile.get(), nullptr, wav.c_str()));
      if (metered) core_filter_uv_meter_attach(MLT_PRODUCER_SERVICE(producer.get()));
      std::vector<uint8_t> out;
      StderrCapture err;
      for (int n = 0; n < 5; n++) {
        FramePtr f = next_frame(producer.get());
        AudioBlock a = frame_audio(f.get(), k.taken, 2);
        if (!a.buffer || a.format != k.taken || a.channels != 2) return std::vector<uint8_t>();
        const auto* p = static_cast<const uint8_t*>(a.buffer);
        out.insert(out.end(), p, p + mlt_audio_format_size(k.taken, a.samples, 2));
      }
      err.restore();
      if (log) *log = err.text();
      return out;
    };
    std::string log;
    const std::vector<uint8_t> plain = samples_of(false, nullptr);
    const std::vector<uint8_t> metered = samples_of(true, &log);
    ASSERT_FALSE(plain.empty());
    EXPECT_TRUE(plain == metered);
    EXPECT_EQ(log.find("Invalid Parameters"), std::string::npos) << log;
  }
}
}  // namespace
