// dtmf_seq, mute_mask and oxtel_cmd_embed, looked up by name through the
// framework (media documents and the filter factory).
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "audio_samples.h"
#include "engine_filters.h"
#include "mlt_fixture.h"

namespace {
// Power of frequency f in samples (Goertzel), normalised by length.
double goertzel(const std::vector<double>& x, size_t from, size_t to, double f) {
  // Frequencies are turned into radians per sample at a fixed 48 kHz, so audio at another rate
  // would be measured at the wrong pitch.
  const double w = 2 * M_PI * f / 48000.0, c = 2 * std::cos(w);
  double s1 = 0, s2 = 0;
  for (size_t i = from; i < to; i++) {
    // Unlike peak(), this reads x without a bounds check: the caller must keep to within the
    // vector, and from must be below to, or the division by n * n has no meaning.
    const double s = x[i] + c * s1 - s2;
    s2 = s1;
    s1 = s;
  }
  const double n = double(to - from);
  // The last two states give the squared magnitude without a full transform. Dividing by n * n
  // makes windows of different length comparable: a sine of amplitude 0.2 gives about 0.2 * 0.2 /
  // 4 = 0.01.
  return (s1 * s1 + s2 * s2 - c * s1 * s2) / (n * n);
}

// Largest absolute sample in [from, to), cut off at the end of x. A window wholly past the end
// gives 0, the same as silence, so a test for silence must pull enough frames to reach its window.
double peak(const std::vector<double>& x, size_t from, size_t to) {
  double p = 0;
  for (size_t i = from; i < to && i < x.size(); i++) p = std::max(p, std::fabs(x[i]));
  return p;
}

// A black clip of 25 fps whose silent audio the filters write into.
std::string document(const std::string& filters, int length = 150) {
  // The out point is inclusive, so 150 frames end at 149. The filter markup goes inside the
  // producer element, which attaches it to the clip itself.
  return "<mlt><producer id=\"clip\" in=\"0\" out=\"" + std::to_string(length - 1) +
         "\"><property name=\"mlt_service\">color</property><property name=\"resource\">#000000</property>" +
         filters + "</producer></mlt>";
}

// The text of seq goes into the XML unescaped, so it must not hold characters such as < or &.
std::string dtmf_filter(const char* seq, int offset) {
  return std::string("<filter><property name=\"mlt_service\">dtmf_seq</property><property name=\"seq\">") + seq +
         "</property><property name=\"offset\">" + std::to_string(offset) + "</property></filter>";
}

struct Pulled {
  std::vector<std::vector<double>> channel;  // concatenated samples per channel
  std::vector<std::vector<int16_t>> raw;     // the same as integers
};

// Pulls frames and gathers their audio as s16 with the given channel count.
Pulled pull(mlt_producer producer, int frames, int channels) {
  Pulled p;
  p.channel.resize(size_t(channels));
  p.raw.resize(size_t(channels));
  for (int n = 0; n < frames; n++) {
    // Each call moves the producer on, so a second pull() on the same clip continues where the
    // first stopped. From a fresh clip, frame n begins at sample n * 1920.
    FramePtr f = next_frame(producer);
    AudioBlock a = frame_audio(f.get(), mlt_audio_s16, channels, 1920);
    EXPECT_EQ(a.channels, channels);
    EXPECT_EQ(a.format, mlt_audio_s16);
    // The buffer belongs to the frame, so the samples are copied out while f is still alive.
    const auto* s = static_cast<const int16_t*>(a.buffer);
    for (int i = 0; i < a.samples; i++)
      for (int c = 0; c < channels; c++) {
        // Samples are interleaved: with four channels, sample 2 of channel 3 is at 2 * 4 + 3 = 11.
        p.raw[size_t(c)].push_back(s[i * channels + c]);
        p.channel[size_t(c)].push_back(s[i * channels + c] / 32767.0);
      }
  }
  return p;
}

// Builds a clip from document text rather than a file. The profile should come from
// profile_named(), which registers the engine filters before the document looks them up.
ProducerPtr load(mlt_profile profile, const std::string& doc) {
  return ProducerPtr(mlt_factory_producer(profile, "xml-string", doc.c_str()));
}

TEST(DtmfSeqTest, SequenceOneHashFromADocument) {
  // A mask left in the environment would move the tone to other channels. The default is 12 = 4 +
  // 8, bits 2 and 3, hence the checks on channels 2 and 3.
  unsetenv("FILTER_DTMF_CHANNEL_MASK");
  auto profile = profile_named("atsc_1080i_50");
  ProducerPtr clip = load(profile.get(), document(dtmf_filter("1#", 3)));
  ASSERT_TRUE(clip);
  // 50 frames are 96000 samples. The sequence ends at 7680 + 81600 = 89280, which leaves 6720
  // samples to show that nothing follows it.
  Pulled p = pull(clip.get(), 50, 4);
  // Frames 0-3 (positions up to the offset) are left alone; the sequence
  // starts with the first sample of frame 4.
  const size_t start = 4 * 1920;
  const std::vector<double>& ch2 = p.channel[2];
  const std::vector<double>& ch3 = p.channel[3];
  EXPECT_EQ(ch2, ch3);
  EXPECT_EQ(peak(p.channel[0], 0, p.channel[0].size()), 0.0);
  EXPECT_EQ(peak(p.channel[1], 0, p.channel[1].size()), 0.0);
  EXPECT_EQ(peak(ch2, 0, start + 24000), 0.0);
  // 0.3 s of 697 + 1209 Hz, 0.05 s gap, 0.3 s of 941 + 1477 Hz.
  const size_t t1 = start + 24000, t2 = start + 40800;
  // Two sines of 0.2 each can reach almost 0.4 together, while one alone stays at 0.2, so passing
  // 0.3 needs both.
  EXPECT_GT(peak(ch2, t1, t1 + 14400), 0.3);
  EXPECT_GT(goertzel(ch2, t1, t1 + 14400, 697), 100 * goertzel(ch2, t1, t1 + 14400, 941));
  EXPECT_GT(goertzel(ch2, t1, t1 + 14400, 1209), 100 * goertzel(ch2, t1, t1 + 14400, 1477));
  EXPECT_EQ(peak(ch2, t1 + 14400, t2), 0.0);
  EXPECT_GT(goertzel(ch2, t2, t2 + 14400, 941), 100 * goertzel(ch2, t2, t2 + 14400, 697));
  EXPECT_GT(goertzel(ch2, t2, t2 + 14400, 1477), 100 * goertzel(ch2, t2, t2 + 14400, 1209));
  // Spacer and finish silence, then nothing more: 81600 samples in all.
  EXPECT_EQ(peak(ch2, t2 + 14400, ch2.size()), 0.0);
  // Sample values are int(32767 * x) of the tone formula.
  for (int i : {1, 2, 100, 7777}) {
    // Here i counts from the start of the tone, where both sines have phase zero. The integers
    // must match exactly, so the cast's truncation toward zero and the short value of two pi both
    // matter.
    const double x = 0.2 * (std::sin(6.2831852 * i * 697 / 48000) + std::sin(6.2831852 * i * 1209 / 48000));
    EXPECT_EQ(p.raw[2][t1 + size_t(i)], int16_t(int(32767 * x))) << i;
  }
}

TEST(DtmfSeqTest, BufferLengthsAndTones) {
  const dtmf_timing t;
  // Each key takes 14400 samples of tone and 2400 of gap, between two silences of 24000: 48000 + 2
  // * 16800 = 81600.
  EXPECT_EQ(dtmf_build_samples("1#", t).size(), 81600u);
  // The x adds neither tone nor gap, so the length is that of two keys; an empty sequence keeps
  // just the two silences.
  EXPECT_EQ(dtmf_build_samples("1x2", t).size(), 81600u);
  EXPECT_EQ(dtmf_build_samples("", t).size(), 48000u);
  const auto two = dtmf_build_samples("1x2", t);
  // The second tone starts at 24000 + 16800 = 40800. Finding 1336 Hz there shows that key 2
  // directly follows key 1.
  EXPECT_GT(goertzel(two, 40800, 55200, 1336), 100 * goertzel(two, 40800, 55200, 1209));
  const auto lower = dtmf_build_samples("a", t);
  const auto upper = dtmf_build_samples("A", t);
  EXPECT_EQ(lower, upper);
  EXPECT_GT(goertzel(lower, 24000, 38400, 1633), 100 * goertzel(lower, 24000, 38400, 1477));
  EXPECT_GT(goertzel(lower, 24000, 38400, 697), 100 * goertzel(lower, 24000, 38400, 770));
}

TEST(DtmfSeqTest, DurationsAndMaskFromTheEnvironment) {
  auto profile = profile_named("atsc_1080i_50");
  const struct {
    const char* mask;  // null: unset
    int written;       // channel mask expected to carry the tone
  } cases[] = {{nullptr, 12}, {"0", 12}, {"1", 1}, {"10", 10}};
  // The mask is a decimal number: "10" is 8 + 2, channels 1 and 3, and "0" acts like an unset
  // mask.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mask ? c.mask : "(unset)");
    setenv("FILTER_DTMF_START_SILENCE", "0.1", 1);
    setenv("FILTER_DTMF_FINISH_SILENCE", "0.1", 1);
    ProducerPtr clip = load(profile.get(), document(dtmf_filter("5", 0)));
    // Durations are read when the filter is created, the mask when the
    // sequence is built.
    unsetenv("FILTER_DTMF_START_SILENCE");
    unsetenv("FILTER_DTMF_FINISH_SILENCE");
    if (c.mask)
      setenv("FILTER_DTMF_CHANNEL_MASK", c.mask, 1);
    else
      unsetenv("FILTER_DTMF_CHANNEL_MASK");
    ASSERT_TRUE(clip);
    // The mask must stay set until this returns, because the sequence is built while frames are
    // pulled. The 12 frames hold 23040 samples, one frame more than the tone's end at 1920 + 19200
    // = 21120.
    Pulled p = pull(clip.get(), 12, 4);
    unsetenv("FILTER_DTMF_CHANNEL_MASK");
    // 0.1 s + 0.3 s + 0.05 s + 0.1 s = 26400 samples from frame 1.
    for (int ch = 0; ch < 4; ch++) {
      const auto& x = p.channel[size_t(ch)];
      if (c.written & (1 << ch)) {
        EXPECT_EQ(peak(x, 0, 1920 + 4800), 0.0) << ch;
        EXPECT_GT(peak(x, 1920 + 4800, 1920 + 4800 + 14400), 0.3) << ch;
        EXPECT_GT(goertzel(x, 1920 + 4800, 1920 + 19200, 770), 100 * goertzel(x, 1920 + 4800, 1920 + 19200, 852));
      } else {
        EXPECT_EQ(peak(x, 0, x.size()), 0.0) << ch;
      }
      EXPECT_EQ(peak(x, 1920 + 19200, x.size()), 0.0) << ch;
    }
  }
}

// The default mask names channels 2 and 3, which stereo lacks. Time must still run on, or the
// tones would appear late once four channels are asked for.
TEST(DtmfSeqTest, StereoWithTheDefaultMaskRunsOutUntouched) {
  unsetenv("FILTER_DTMF_CHANNEL_MASK");
  auto profile = profile_named("atsc_1080i_50");
  ProducerPtr clip = load(profile.get(), document(dtmf_filter("123", 0)));
  ASSERT_TRUE(clip);
  // 0.5 + 3 * 0.35 + 0.5 s = 2.05 s: 52 frames of stereo consume it.
  Pulled stereo = pull(clip.get(), 53, 2);
  // The sequence is 98400 samples, 51.25 frames, and starts at frame 1, so 53 frames take in all
  // of it.
  EXPECT_EQ(peak(stereo.channel[0], 0, stereo.channel[0].size()), 0.0);
  EXPECT_EQ(peak(stereo.channel[1], 0, stereo.channel[1].size()), 0.0);
  // The sequence has ended: four channels now stay silent too.
  Pulled after = pull(clip.get(), 5, 4);
  EXPECT_EQ(peak(after.channel[2], 0, after.channel[2].size()), 0.0);
}

TEST(DtmfSeqTest, WithoutSeqNothingIsWritten) {
  auto profile = profile_named("atsc_1080i_50");
  ProducerPtr clip = load(profile.get(), document(
      "<filter><property name=\"mlt_service\">dtmf_seq</property><property name=\"offset\">0</property></filter>"));
  ASSERT_TRUE(clip);
  Pulled p = pull(clip.get(), 30, 4);
  for (const auto& x : p.channel) EXPECT_EQ(peak(x, 0, x.size()), 0.0);
}

// Bit 0 mutes the left channel and bit 1 the right. Value 4 names a third channel that stereo
// lacks, so both stay audible.
TEST(MuteMaskTest, MutesTheMaskedChannels) {
  auto profile = profile_named("atsc_1080i_50");
  const struct {
    int value;
    bool left_muted, right_muted;
  } cases[] = {{3, true, true}, {4, false, false}, {1, true, false}, {2, false, true}, {0, false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    ProducerPtr tone(mlt_factory_producer(profile.get(), "tone", nullptr));
    ASSERT_TRUE(tone);
    mlt_properties_set(MLT_PRODUCER_PROPERTIES(tone.get()), "level", "-6");
    FilterPtr mute(mlt_factory_filter(profile.get(), "mute_mask", nullptr));
    ASSERT_TRUE(mute);
    mlt_properties_set_int(MLT_FILTER_PROPERTIES(mute.get()), "value", c.value);
    mlt_producer_attach(tone.get(), mute.get());
    // The tone comes as planar float, the layout most likely to be mixed up.
    FramePtr f = next_frame(tone.get());
    // Asking for no format leaves the audio unconverted, so the filter's work is checked in the
    // producer's own layout; audio_view then finds the samples by channel.
    AudioBlock a = frame_audio(f.get(), mlt_audio_none, 2);
    ASSERT_EQ(a.format, mlt_audio_float);
    ASSERT_EQ(a.channels, 2);
    const audio_view v{a.buffer, a.format, a.channels, a.samples};
    double lp = 0, rp = 0;
    for (int i = 0; i < a.samples; i++) {
      lp = std::max(lp, std::fabs(v.get(0, i)));
      rp = std::max(rp, std::fabs(v.get(1, i)));
    }
    EXPECT_EQ(lp == 0.0, c.left_muted) << lp;
    EXPECT_EQ(rp == 0.0, c.right_muted) << rp;
    if (!c.left_muted) {
      // A level of -6 dB is 10^(-6/20), about 0.501, so an unmuted channel must also keep its
      // volume.
      EXPECT_NEAR(lp, 0.5, 0.01);
    }
  }
}

// Unlike the tone sequence, which starts one frame after its offset, the mark falls on the offset
// frame itself.
TEST(OxtelCmdEmbedTest, MarksOnlyTheFrameAtTheOffset) {
  auto profile = profile_named("atsc_1080i_50");
  ProducerPtr clip = load(profile.get(), document(
      "<filter><property name=\"mlt_service\">oxtel_cmd_embed</property><property name=\"offset\">25</property>"
      "<property name=\"seq\">Z0101hello</property></filter>"));
  ASSERT_TRUE(clip);
  std::vector<int> marked;
  for (int n = 0; n < 40; n++) {
    FramePtr f = next_frame(clip.get());
    const char* m = mlt_properties_get(MLT_FRAME_PROPERTIES(f.get()), "meta.attr.oxtel.markup");
    if (m) {
      marked.push_back(n);
      EXPECT_STREQ(m, "Z0101hello");
    }
  }
  // Comparing the whole list catches a missing mark, a shifted one and a repeated one alike.
  EXPECT_EQ(marked, std::vector<int>{25});
}
}  // namespace
