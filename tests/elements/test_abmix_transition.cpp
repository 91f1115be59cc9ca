// The frame loop's arithmetic without a matrix: commands, ramps, layer
// alphas, audio gains, sample counts and the saturating program audio.
#include <gtest/gtest.h>

#include <cmath>
#include <chrono>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "abmix_state.h"
#include "abmix_transition.h"
#include "matrix_layout.h"
#include "test_support.h"

namespace {

keyer_state keyer(int32_t cnt, int32_t dir, int32_t dur) {
  keyer_state k{};
  k.alpha_cnt = cnt;
  k.alpha_dir = dir;
  k.alpha_dur = dur;
  k.audio_ctl = std::nanf("");
  return k;
}

ab_state ab_at(int32_t cnt, int32_t dir, int32_t dur, int32_t cmd, int32_t fade_dur) {
  ab_state ab{};
  ab.alpha_cnt = cnt;
  ab.alpha_dir = dir;
  ab.alpha_dur = dur;
  ab.cmd = cmd;
  ab.fade_dur = fade_dur;
  return ab;
}

TEST(AbmixTransition, AbCommands) {
  struct Case {
    ab_state before;
    int32_t cnt, dir, dur;
  } cases[] = {
      {ab_at(0, 0, 25, 'C', 10), 25, 0, 25},    // CutAB from 0: A on air
      {ab_at(7, 1, 25, 'C', 10), 0, 0, 25},     // from any other count: B
      {ab_at(25, 0, 25, 'C', 10), 0, 0, 25},
      {ab_at(0, 0, 25, 'A', 10), 25, 0, 25},
      {ab_at(25, 0, 25, 'B', 10), 0, 0, 25},
      {ab_at(25, 0, 25, 'a', 10), 0, 1, 10},    // fade to A starts from B
      {ab_at(25, 0, 25, 'b', 10), 10, -1, 10},  // fade to B starts from A
      {ab_at(0, 0, 25, 'c', 40), 0, 1, 40},
      {ab_at(25, 0, 25, 'c', 40), 40, -1, 40},
      {ab_at(10, 1, 25, 'c', 50), 20, -1, 50},  // a running fade reverses where it stands
      {ab_at(10, -1, 25, 'c', 50), 20, 1, 50},
  };
  for (const auto& c : cases) {
    ab_state ab = c.before;
    abmix_ab_command(&ab);
    EXPECT_EQ(ab.cmd, 0);
    EXPECT_EQ(ab.alpha_cnt, c.cnt) << static_cast<char>(c.before.cmd) << " from " << c.before.alpha_cnt;
    EXPECT_EQ(ab.alpha_dir, c.dir) << static_cast<char>(c.before.cmd) << " from " << c.before.alpha_cnt;
    EXPECT_EQ(ab.alpha_dur, c.dur) << static_cast<char>(c.before.cmd) << " from " << c.before.alpha_cnt;
  }
}

TEST(AbmixTransition, KeyerCommands) {
  struct Case {
    keyer_state k;
    int32_t cmd, cmd_dir, cmd_dur;
    bool ok;
    int32_t cnt, dir, dur;
  } cases[] = {
      {keyer(0, 0, 25), 'C', 1, 0, true, 25, 0, 25},
      {keyer(25, 0, 25), 'C', 0, 0, true, 0, 0, 25},
      {keyer(0, 0, 25), 'C', 2, 0, true, 25, 0, 25},
      {keyer(5, 1, 25), 'C', 2, 0, true, 0, 0, 25},
      {keyer(5, 1, 25), 'C', 3, 0, false, 5, 1, 25},  // consumed without effect
      {keyer(25, 0, 25), 'F', 0, 8, true, 8, -1, 8},
      {keyer(0, 0, 25), 'F', 1, 8, true, 0, 1, 8},
      {keyer(25, 0, 25), 'F', 2, 8, true, 8, -1, 8},
      {keyer(0, 0, 25), 'F', 2, 8, true, 0, 1, 8},
      {keyer(10, 1, 25), 'F', 2, 50, true, 20, -1, 50},
      {keyer(10, 1, 25), 'F', 7, 50, true, 10, 1, 25},
  };
  for (const auto& c : cases) {
    keyer_state k = c.k;
    k.cmd = c.cmd;
    k.cmd_dir = c.cmd_dir;
    k.cmd_dur = c.cmd_dur;
    EXPECT_EQ(abmix_keyer_command(&k), c.ok);
    EXPECT_EQ(k.cmd, 0);
    EXPECT_EQ(k.alpha_cnt, c.cnt) << static_cast<char>(c.cmd) << c.cmd_dir;
    EXPECT_EQ(k.alpha_dir, c.dir) << static_cast<char>(c.cmd) << c.cmd_dir;
    EXPECT_EQ(k.alpha_dur, c.dur) << static_cast<char>(c.cmd) << c.cmd_dir;
  }
}

TEST(AbmixTransition, KeyerFrameCountsEveryCommand) {
  // A cut of an unknown direction: traced under --debug, consumed, counted.
  StderrCapture err;
  keyer_state k = keyer(5, 0, 25);
  k.cmd = 'C';
  k.cmd_dir = 3;
  uint64_t amend = 7;
  ramp_step s = abmix_keyer_frame(&k, 4, false, 1, &amend);
  EXPECT_EQ(k.cmd, 0);
  EXPECT_EQ(amend, 8u);
  EXPECT_EQ(s.a0, 5);
  // A fade in: the command and the first step.
  k.cmd = 'F';
  k.cmd_dir = 1;
  k.cmd_dur = 4;
  s = abmix_keyer_frame(&k, 4, false, 0, &amend);
  EXPECT_EQ(amend, 10u);
  EXPECT_EQ(s.a1, 1);
  bool seen = false;
  for (int i = 0; i < 200 && !seen; ++i) {
    seen = err.text().find("BUG HERE") != std::string::npos;
    if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  err.restore();
  EXPECT_TRUE(seen);
  EXPECT_NE(err.text().find("instance->state.DSK[4].cmd=C, instance->state.DSK[4].cmd_dir=3, "
                            "instance->state.DSK[4].cmd_dur=0"),
            std::string::npos);
  EXPECT_EQ(err.text().find("cmd=F"), std::string::npos);  // no trace without --debug
}

TEST(AbmixTransition, RampsFramesAndFields) {
  // Frames: one step per pass, clamped at the end.
  int32_t cnt = 10, dir = -1;
  ramp_step s = abmix_ramp(&cnt, &dir, 10, false);
  EXPECT_EQ(s.a0, 9);
  EXPECT_EQ(s.a1, 9);
  EXPECT_TRUE(s.changed);
  EXPECT_EQ(dir, -1);
  // At rest nothing moves.
  s = abmix_ramp(&cnt, &(dir = 0), 10, false);
  EXPECT_EQ(s.a0, 9);
  EXPECT_FALSE(s.changed);

  // Fields: a fade of 25 ends in 13 passes (2, 4, ..., 24, 25), the two
  // fields of each frame showing consecutive steps.
  cnt = 0;
  dir = 1;
  std::vector<int32_t> seen;
  int passes = 0;
  while (dir != 0 && passes < 100) {
    s = abmix_ramp(&cnt, &dir, 25, true);
    ++passes;
    seen.push_back(s.a1);
    if (s.a1 < 25) {
      EXPECT_EQ(s.a0 + 1, s.a1);
    }
  }
  EXPECT_EQ(passes, 13);
  EXPECT_EQ(seen.front(), 2);
  EXPECT_EQ(seen[11], 24);
  EXPECT_EQ(seen.back(), 25);
  EXPECT_EQ(s.a0, 25);

  // Fading out in fields clamps both at 0.
  cnt = 1;
  dir = -1;
  s = abmix_ramp(&cnt, &dir, 25, true);
  EXPECT_EQ(s.a0, 0);
  EXPECT_EQ(s.a1, 0);
  EXPECT_EQ(dir, 0);
}

TEST(AbmixTransition, LayerAlphasInSixtyFourBits) {
  EXPECT_EQ(abmix_full_alpha(MATRIX_FORMAT_YUVA16), 65535);
  EXPECT_EQ(abmix_full_alpha(0), 255);
  EXPECT_EQ(abmix_layer_alpha(65535, 40000, 100000), 26214u);  // 32-bit products would overflow
  EXPECT_EQ(abmix_layer_alpha(255, 9, 10), 229u);
  EXPECT_EQ(abmix_layer_alpha(255, 0, 10), 0u);
  EXPECT_EQ(abmix_layer_alpha(255, 25, 25), 255u);
  EXPECT_EQ(abmix_layer_alpha(65535, 2000000000, 2147483647), 61034u);
  EXPECT_EQ(abmix_layer_alpha(255, 3, 0), 255u);  // a zero duration from an old state file

  // Reversing a long fade keeps its position without overflow.
  ab_state ab = ab_at(1500000000, 1, 2000000000, 'c', 2000000000);
  abmix_ab_command(&ab);
  EXPECT_EQ(ab.alpha_cnt, 1500000000);
  EXPECT_EQ(ab.alpha_dir, -1);
}

TEST(AbmixTransition, SampleCountsAndGains) {
  EXPECT_EQ(abmix_sample_count(25, 1), 1920);
  EXPECT_EQ(abmix_sample_count(30000, 1001), 1601);
  EXPECT_EQ(abmix_sample_count(50, 1), 960);
  EXPECT_EQ(abmix_sample_count(1, 1), MATRIX_AUDIO_SAMPLES);
  EXPECT_EQ(abmix_sample_count(0, 1), 0);
  EXPECT_TRUE(std::isnan(abmix_audio_gain(std::nanf(""))));
  EXPECT_NEAR(abmix_audio_gain(-6.0f), 0.501, 0.001);
  EXPECT_FLOAT_EQ(abmix_audio_gain(0.0f), 1.0f);
}

TEST(AbmixTransition, ProgramAudio) {
  // A/B by position: 9 of 10 of A (1000) over B (2000).
  EXPECT_EQ(abmix_mix_sample(1000, 2000, 9, 10, 0.0f), 1100);
  EXPECT_EQ(abmix_mix_sample(1000, 2000, 25, 25, 0.0f), 1000);
  EXPECT_EQ(abmix_mix_sample(1000, 2000, 0, 25, 0.0f), 2000);
  // Saturation instead of wrapping; NaN adds nothing, infinities clamp.
  EXPECT_EQ(abmix_mix_sample(30000, 0, 25, 25, 10000.0f), 32767);
  EXPECT_EQ(abmix_mix_sample(-30000, 0, 25, 25, -10000.0f), -32768);
  EXPECT_EQ(abmix_mix_sample(100, 0, 25, 25, std::nanf("")), 100);
  EXPECT_EQ(abmix_mix_sample(100, 0, 25, 25, std::numeric_limits<float>::infinity()), 32767);
  EXPECT_EQ(abmix_mix_sample(100, 0, 25, 25, -std::numeric_limits<float>::infinity()), -32768);
  EXPECT_EQ(abmix_mix_sample(100, 0, 25, 25, 2.9f), 102);  // truncated toward zero
  EXPECT_EQ(abmix_mix_sample(100, 0, 25, 25, -2.9f), 98);
  // Large durations weigh in 64 bits.
  EXPECT_EQ(abmix_mix_sample(32767, 32767, 65535, 2000000000, 0.0f), 32767);

  // A keyer at -6 dB, half alpha on both fields, over A alone.
  const int n = MATRIX_AUDIO_SAMPLES * MATRIX_AUDIO_CHANNELS;
  std::vector<int16_t> a(n, 0), b(n, 0), k(n, 10000), out(n, 7);
  blend_op op;
  ASSERT_TRUE(blend_op_append(&op, 3, 128, 128, abmix_audio_gain(-6.0f)));
  ASSERT_TRUE(blend_op_append(&op, 4, 255, 255, std::nanf("")));  // not mixed
  ASSERT_TRUE(blend_op_append(&op, 5, 0, 0, 1.0f));               // invisible: not mixed
  const int16_t* src_audio[ABMIX_BLEND_SOURCES] = {k.data(), k.data(), k.data()};
  ab_state ab = ab_at(25, 0, 25, 0, 25);
  abmix_mix_audio(out.data(), a.data(), b.data(), ab, op, src_audio, 255, 1920);
  const int expect = static_cast<int>(10000 * 0.501187f * (256.0f / 510.0f));
  EXPECT_NEAR(out[0], expect, 1);
  EXPECT_NEAR(out[0], 10000 * 0.501 * 0.5, 20);
  EXPECT_EQ(out[1920 * MATRIX_AUDIO_CHANNELS - 1], out[0]);
  EXPECT_EQ(out[1920 * MATRIX_AUDIO_CHANNELS], 7);  // beyond the count: left as it was
}

TEST(AbmixTransition, SourceListHoldsThirtyFour) {
  blend_op op;
  for (int i = 0; i < ABMIX_BLEND_SOURCES; ++i) EXPECT_TRUE(blend_op_append(&op, i, 1, 1, 0.0f));
  EXPECT_FALSE(blend_op_append(&op, 99, 1, 1, 0.0f));
  EXPECT_EQ(op.src_cnt, ABMIX_BLEND_SOURCES);
}

}  // namespace
