/*
 * Checks timecode conversion between frame counts, texts, separate parts, milliseconds and BCD
 * words in the PAL, 50, NTSC and drop-frame modes. Most tests walk a table of inputs with exact
 * expected values, including negative, oversized and malformed ones. Results depend on one global
 * mode, so a test sets it before converting, and the fixture restores PAL afterwards.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "tc_timecode.h"

namespace {

// Every test sets the mode it needs; the mode is process-wide.
class TcTest : public ::testing::Test {
 protected:
  void TearDown() override { tc_setmode(TC_MODE_PAL); }
};

// Milliseconds are cut, not rounded. NTSC frame 30 lies at 1.001 s, but the double product falls
// just below 1001 and gives 1000, while frame 300 gives a full 10010.
TEST_F(TcTest, ClockConversionsTruncateTheDoubleResult) {
  struct Case {
    int mode, frames, ms;
  } cases[] = {
      {TC_MODE_PAL, 201, 8039},  // 8.04 * 1000 lands just below 8040
      {TC_MODE_50, 201, 4019},   {TC_MODE_NTSC, 30, 1000}, {TC_MODE_NTSC, 300, 10010},
      {TC_MODE_PAL, 25, 1000},   {TC_MODE_NTSC_DF, 30, 1000},
  };
  for (const Case& c : cases) {
    tc_setmode(c.mode);
    EXPECT_EQ(tc_frames_to_ms(c.frames), c.ms) << "mode " << c.mode << " frames " << c.frames;
  }
  tc_setmode(TC_MODE_NTSC);
  // One second is 29.97 NTSC frames, so this direction rounds to the nearest frame.
  EXPECT_EQ(tc_sec_to_frames(1.0), 30);
  tc_setmode(TC_MODE_PAL);
  EXPECT_EQ(tc_sec_to_frames(1.0), 25);
  EXPECT_EQ(tc_text_to_ms("00:00:02:00"), 2000);
  // Out-of-range values clamp instead of overflowing.
  EXPECT_EQ(tc_sec_to_frames(1e300), 2147483647);
}

// Drop-frame skips the numbers 00 and 01 at each minute except every tenth. Frame 1800 is
// therefore 00:01:00:02, and ten minutes hold 18000 - 9 * 2 = 17982 frames. Hours neither wrap at
// 24 nor stop at two digits.
TEST_F(TcTest, TextsAndPartsPerMode) {
  struct Case {
    int mode, frames;
    const char* text;
  } cases[] = {
      {TC_MODE_NTSC_DF, 1800, "00:01:00:02"}, {TC_MODE_NTSC_DF, 17982, "00:10:00:00"},
      {TC_MODE_NTSC_DF, 1799, "00:00:59:29"}, {TC_MODE_PAL, 90000, "01:00:00:00"},
      {TC_MODE_PAL, -1, ""},                  {TC_MODE_PAL, 2700000, "30:00:00:00"},
      {TC_MODE_PAL, 11137657, "123:45:06:07"}, {TC_MODE_50, 50 * 3661 + 7, "01:01:01:07"},
      {TC_MODE_NTSC, 108000, "01:00:00:00"},
  };
  for (const Case& c : cases) {
    tc_setmode(c.mode);
    EXPECT_EQ(tc_to_text(c.frames), c.text) << "mode " << c.mode;
    // A negative count gives an empty text, which has no way back to the count.
    if (c.frames >= 0) {
      EXPECT_EQ(tc_text_to_frames(c.text), c.frames) << c.text;
    }
  }
  tc_setmode(TC_MODE_NTSC_DF);
  EXPECT_EQ(tc_hmsf_to_frames(0, 1, 0, 2), 1800);
  EXPECT_EQ(tc_hmsf_to_frames(1, 0, 0, 0), 107892);
  tc_setmode(7);  // stored without a check: every part and count is 0
  int h = 9, m = 9, s = 9, f = 9;
  tc_frames_to_hmsf(1000, &h, &m, &s, &f);
  EXPECT_EQ(h + m + s + f, 0);
  EXPECT_EQ(tc_hmsf_to_frames(1, 2, 3, 4), 0);
}

TEST_F(TcTest, DropFrameTextRoundTripsOverTwoHours) {
  tc_setmode(TC_MODE_NTSC_DF);
  char buf[16];
  // 215784 is twice the 107892 frames of a drop-frame hour. The loop stops at the first mismatch
  // so that one error does not print thousands.
  for (int n = 0; n <= 215784; ++n) {
    int back = tc_text_to_frames(tc_to_text(n, buf));
    if (back != n) {
      ADD_FAILURE() << n << " -> " << buf << " -> " << back;
      break;
    }
  }
}

// One or two numbers end at the seconds, three end at the frames: 10:20 is 10 minutes 20 seconds,
// 1:2:3 is 1 minute 2 seconds 3 frames. Four separate numbers fill all outputs yet return -1, the
// same value as for a text without digits, so only the outputs tell these apart.
TEST_F(TcTest, ParseForms) {
  struct Case {
    const char* text;
    int result, h, m, s, f;
  } cases[] = {
      {"10:20", 0, 0, 10, 20, 0},       {"1", 0, 0, 0, 1, 0},
      {"12345678", 0, 12, 34, 56, 78},  {"01:02:03:04", -1, 1, 2, 3, 4},
      {"1:2:3", 0, 0, 1, 2, 3},         {"x12y3", 0, 0, 12, 3, 0},
      {"123456789", 0, 12, 34, 56, 78}, {"99999999999:1:2:3", -1, 2147483647, 1, 2, 3},
      {"01:02:03:045", -1, 1, 2, 3, 45}, {"01:02:03:04x", -1, 1, 2, 3, 4},
      {"01:02:03:4", -1, 1, 2, 3, 4},   {"01:02:03", 0, 0, 1, 2, 3},
      {"01:02:03:", 0, 0, 1, 2, 3},     {" 1:02:03:04", -1, 1, 2, 3, 4},
  };
  for (const Case& c : cases) {
    // No case yields -7, so an output that was not written is noticed.
    int h = -7, m = -7, s = -7, f = -7;
    EXPECT_EQ(tc_parse(c.text, &h, &m, &s, &f), c.result) << c.text;
    EXPECT_EQ(h, c.h) << c.text;
    EXPECT_EQ(m, c.m) << c.text;
    EXPECT_EQ(s, c.s) << c.text;
    EXPECT_EQ(f, c.f) << c.text;
  }
  int h = -7, m = -7, s = -7, f = -7;
  EXPECT_EQ(tc_parse("ab", &h, &m, &s, &f), -1);
  EXPECT_EQ(h + m + s + f, -28) << "outputs must stay untouched";
  EXPECT_EQ(tc_text_to_frames("ab"), 0);
}

// Here the last number is always frames, unlike in tc_parse: 1:5 is 25 + 5 = 30. An unbroken run
// is split in pairs from the right, so 1020300 is 01:02:03:00, or 3723 * 25 = 93075.
TEST_F(TcTest, DigitsToFrames) {
  tc_setmode(TC_MODE_PAL);
  struct Case {
    const char* text;
    int frames;
  } cases[] = {
      {"1020300", 93075}, {"1:5", 30}, {"10:00:00:00", 900000}, {"", -1}, {"no digits", -1},
      {"0", 0},           {"5 0", 125},  // a run of value 0 still fills one part
  };
  for (const Case& c : cases) EXPECT_EQ(tc_digits_to_frames(c.text), c.frames) << c.text;
  // A run far past 64 bits must neither overflow nor fail.
  EXPECT_GE(tc_digits_to_frames("99999999999999999999999999999"), 0);
}

TEST_F(TcTest, BcdWords) {
  char buf[12];
  EXPECT_STREQ(tc_bcd_to_text(0x10203040u, buf), "10:20:30:40");
  // A half-byte above 9 is not a decimal digit and prints as a question mark.
  EXPECT_STREQ(tc_bcd_to_text(0xA0203040u, buf), "?0:20:30:40");
  tc_setmode(TC_MODE_PAL);
  EXPECT_EQ(tc_frames_to_bcd(11137657), 0x23450607u);  // 123:45:06:07, hours mod 100
  EXPECT_EQ(tc_frames_to_bcd(-1), 0u);
  EXPECT_EQ(tc_bcd_to_frames(0x01000000u), 90000);
  EXPECT_EQ(tc_bcd_to_frames(tc_frames_to_bcd(123456)), 123456);
}

TEST_F(TcTest, SetModeFromEnvironment) {
  tc_setmode(TC_MODE_PAL);
  setenv("TC_MODE", "ntsc_df", 1);
  EXPECT_EQ(tc_setmode(TC_MODE_FROM_ENV), 0);
  EXPECT_EQ(tc_getmode(), TC_MODE_NTSC_DF);
  setenv("TC_MODE", "PAL", 1);
  // Mode names are matched in lower case. An unknown name returns -22 and an unset variable -2,
  // and both keep the current mode.
  EXPECT_EQ(tc_setmode(TC_MODE_FROM_ENV), -22);
  EXPECT_EQ(tc_getmode(), TC_MODE_NTSC_DF);
  unsetenv("TC_MODE");
  EXPECT_EQ(tc_setmode(TC_MODE_FROM_ENV), -2);
  EXPECT_EQ(tc_getmode(), TC_MODE_NTSC_DF);
  EXPECT_EQ(tc_mode_parse("50"), TC_MODE_50);
  EXPECT_EQ(tc_mode_parse("ntsc"), TC_MODE_NTSC);
}

TEST_F(TcTest, ScaleHelpers) {
  EXPECT_EQ(tc_scale_round(3, 2, 4.0), 3);  // 8/3 + 0.5 = 3.17
  // The product of 6000000000 does not fit in 32 bits, so it must be formed in a wider type before
  // the division.
  EXPECT_DOUBLE_EQ(tc_scale(2000000000, 3, 4), 1500000000.0);
  tc_setmode(TC_MODE_NTSC);
  EXPECT_DOUBLE_EQ(tc_frames_to_sec(30000), 1001.0);
}

}  // namespace
