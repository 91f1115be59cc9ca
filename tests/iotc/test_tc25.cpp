// Fixed 25 fps timecode texts and LTC BCD words.
#include <gtest/gtest.h>

#include <climits>

#include "tc25.h"

// A second is 25 frames, a minute 1500 and an hour 90000, so 900049 is 10 hours plus 49 frames, or
// 1 second and 24 frames. With wrap set, whole days drop out: 25 hours plus 1526 frames reads
// 01:01:01:01.
TEST(Tc25Test, TextsBothWays) {
  struct Case {
    int frames;
    bool wrap;
    const char* text;
  } cases[] = {
      {0, true, "00:00:00:00"},
      {24, false, "00:00:00:24"},
      {90000, true, "01:00:00:00"},
      {900049, true, "10:00:01:24"},
      {24 * 90000, false, "24:00:00:00"},
      {24 * 90000, true, "00:00:00:00"},
      {25 * 90000 + 1526, true, "01:01:01:01"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tc25_text(c.frames, c.wrap), c.text) << c.frames;
    // A wrapped text has lost its day, so only counts below 24 hours, or unwrapped ones, can come
    // back unchanged.
    if (!c.wrap || c.frames < 24 * 90000) {
      EXPECT_EQ(tc25_frames(c.text), c.frames) << c.text;
    }
  }
  EXPECT_EQ(tc25_text(-5, true), "00:00:00:00");
  for (const char* bad : {"", "10:00", "x", "1:2:3:-4", "99999999:0:0:0"}) EXPECT_EQ(tc25_frames(bad), -1) << bad;
  EXPECT_EQ(tc25_frames(nullptr), -1);
  EXPECT_EQ(tc25_frames("1:2:3:4"), 90000 + 3000 + 75 + 4);
}

// Each byte holds two decimal digits, hours on top and frames at the bottom: 0x10203004 is
// 10:20:30:04.
TEST(Tc25Test, BcdWordsReadTheLowHalfOnly) {
  EXPECT_EQ(tc25_bcd_frames(0x10203004), 10 * 90000 + 20 * 1500 + 30 * 25 + 4);
  EXPECT_EQ(tc25_bcd_frames(0xFFFFFFFF10203004ull), tc25_bcd_frames(0x10203004));
  EXPECT_EQ(tc25_bcd_frames(0x23595924), 23 * 90000 + 59 * 1500 + 59 * 25 + 24);
  // The event of the ring with arrived - timestamp = 80000 us.
  EXPECT_EQ(tc25_text(tc25_bcd_frames(0x10203004) + int(80000 / TC25_FRAME_US), true), "10:20:30:06");
}

TEST(Tc25Test, ClampHoldsToTheSignedRange) {
  EXPECT_EQ(tc25_clamp(-1), 0);
  EXPECT_EQ(tc25_clamp(900049), 900049);
  EXPECT_EQ(tc25_clamp(int64_t(1) << 40), INT_MAX);
}
