/*
 * Converts between frame counts, timecode text and BCD words by plain arithmetic on the 25 fps
 * constants, keeping no state.
 */
#include "tc25.h"

#include <climits>
#include <cstdio>

int tc25_clamp(int64_t frames) {
  if (frames < 0) return 0;
  return frames > INT_MAX ? INT_MAX : static_cast<int>(frames);
}

std::string tc25_text(int frames, bool wrap_day) {
  if (frames < 0) frames = 0;
  int h = frames / TC25_HOUR;
  if (wrap_day) h %= 24;
  char buf[32];
  // 91526 frames are 90000 + 1500 + 25 + 1, giving "01:01:01:01".
  std::snprintf(buf, sizeof buf, "%.2d:%.2d:%.2d:%.2d", h, (frames / TC25_MINUTE) % 60, (frames / TC25_SECOND) % 60,
                frames % TC25_SECOND);
  return buf;
}

int tc25_frames(const char* text) {
  int h = 0, m = 0, s = 0, f = 0;
  if (!text || std::sscanf(text, "%d:%d:%d:%d", &h, &m, &s, &f) != 4) return -1;
  // Long enough texts could overflow; anything past a day or two is junk.
  if (h < 0 || h > 9999 || m < 0 || m > 9999 || s < 0 || s > 99999 || f < 0 || f > 99999) return -1;
  // At the limits above the sum is 917508474, which fits an int. Minutes past 59 are accepted and
  // carry over: "00:90:00:00" gives 135000.
  return h * TC25_HOUR + m * TC25_MINUTE + s * TC25_SECOND + f;
}

int tc25_bcd_frames(uint64_t word) {
  const uint32_t bcd = static_cast<uint32_t>(word);
  // Each digit is four bits, tens of hours highest: 0x10203015 reads as 10:20:30:15, or 930765
  // frames.
  auto digit = [bcd](int shift) { return static_cast<int>((bcd >> shift) & 0xF); };
  const int h = digit(28) * 10 + digit(24);
  const int m = digit(20) * 10 + digit(16);
  const int s = digit(12) * 10 + digit(8);
  const int f = digit(4) * 10 + digit(0);
  return h * TC25_HOUR + m * TC25_MINUTE + s * TC25_SECOND + f;
}
