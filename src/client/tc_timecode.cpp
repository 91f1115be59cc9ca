#include "tc_timecode.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "utils.h"

namespace {

// Set before the threads start and only read afterwards.
int g_tc_mode = TC_MODE_PAL;

// Results that leave the int range (huge frame counts, bad inputs) are
// clamped instead of being converted with undefined behaviour.
int clamp_int(int64_t v) {
  if (v > INT_MAX) return INT_MAX;
  if (v < INT_MIN) return INT_MIN;
  return static_cast<int>(v);
}

int trunc_int(double v) {
  if (std::isnan(v)) return 0;
  if (v >= 2147483647.0) return INT_MAX;
  if (v <= -2147483648.0) return INT_MIN;
  return static_cast<int>(v);
}

// One "%d" conversion as scanf reads it: blanks, a sign, at least one digit.
bool scan_int(const char*& p, int* out) {
  const char* q = p;
  while (isspace(static_cast<unsigned char>(*q))) ++q;
  bool neg = false;
  if (*q == '+' || *q == '-') neg = *q++ == '-';
  if (!isdigit(static_cast<unsigned char>(*q))) return false;
  int64_t v = 0;
  while (isdigit(static_cast<unsigned char>(*q))) {
    if (v < INT64_MAX / 100) v = v * 10 + (*q - '0');
    ++q;
  }
  *out = clamp_int(neg ? -v : v);
  p = q;
  return true;
}

// The form every writer makes ("HH:MM:SS:FF" and no digit after it), read
// as scan_four reads it without its general scan: a playlist's load reads
// ten thousand of them.
bool read_plain_four(const char* t, int v[4]) {
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  for (int i = 0; i < 4; ++i) {
    const char* p = t + 3 * i;
    if (!digit(p[0]) || !digit(p[1]) || (i < 3 && p[2] != ':')) return false;
    v[i] = (p[0] - '0') * 10 + (p[1] - '0');
  }
  return !digit(t[11]);
}

bool scan_four(const char* text, int v[4]) {
  const char* p = text;
  for (int i = 0; i < 4; ++i) {
    if (i > 0 && *p++ != ':') return false;
    if (!scan_int(p, &v[i])) return false;
  }
  return true;
}

}  // namespace

int tc_mode_parse(const char* name) {
  if (!name) return -EINVAL;
  if (!strcmp(name, "pal")) return TC_MODE_PAL;
  if (!strcmp(name, "50")) return TC_MODE_50;
  if (!strcmp(name, "ntsc")) return TC_MODE_NTSC;
  if (!strcmp(name, "ntsc_df")) return TC_MODE_NTSC_DF;
  return -EINVAL;
}

int tc_setmode(int mode) {
  if (mode == TC_MODE_FROM_ENV) {
    const char* name = getenv("TC_MODE");
    if (!name) return -ENOENT;
    int m = tc_mode_parse(name);
    if (m < 0) return m;
    mode = m;
  }
  g_tc_mode = mode;
  return 0;
}

int tc_getmode() { return g_tc_mode; }

void tc_frames_to_hmsf(int frames, int* h, int* m, int* s, int* f) {
  int64_t n = frames, seconds = 0, fr = 0;
  switch (g_tc_mode) {
    case TC_MODE_PAL:
      seconds = n / 25, fr = n % 25;
      break;
    case TC_MODE_50:
      seconds = n / 50, fr = n % 50;
      break;
    case TC_MODE_NTSC:
      seconds = n / 30, fr = n % 30;
      break;
    case TC_MODE_NTSC_DF: {
      // Drop-frame numbering skips two numbers in every minute that is not
      // a multiple of ten: put the skipped numbers back before dividing.
      int64_t d = n / 17982, rem = n % 17982;
      n += 18 * d;
      if (rem > 2) n += 2 * ((rem - 2) / 1798);
      seconds = n / 30, fr = n % 30;
      break;
    }
    default:
      *h = *m = *s = *f = 0;
      return;
  }
  int64_t hours = seconds / 3600;
  *h = clamp_int(hours);
  *m = clamp_int(seconds / 60 - 60 * hours);
  *s = clamp_int(seconds % 60);
  *f = clamp_int(fr);
}

int tc_hmsf_to_frames(int h, int m, int s, int f) {
  int64_t H = h, M = m, S = s, F = f, total_min = 60 * H + M;
  switch (g_tc_mode) {
    case TC_MODE_PAL:
      return clamp_int((60 * total_min + S) * 25 + F);
    case TC_MODE_50:
      return clamp_int((60 * total_min + S) * 50 + F);
    case TC_MODE_NTSC:
      return clamp_int(108000 * H + 1800 * M + 30 * S + F);
    case TC_MODE_NTSC_DF:
      return clamp_int(108000 * H + 1800 * M + 30 * S + F - 2 * (total_min - total_min / 10));
    default:
      return 0;
  }
}

char* tc_to_text(int frames, char* buf) {
  if (frames < 0) {
    buf[0] = '\0';
    return buf;
  }
  int h, m, s, f;
  tc_frames_to_hmsf(frames, &h, &m, &s, &f);
  // Hours of an int frame count have at most five digits, so the text fits
  // the caller's 16 bytes; the wider scratch keeps the compiler's worst
  // case (four full ints) in bounds too.
  char text[64];
  snprintf(text, sizeof text, "%.2d:%.2d:%.2d:%.2d", h, m, s, f);
  utils_strlcpy(buf, text, 16);
  return buf;
}

std::string tc_to_text(int frames) {
  char buf[16];
  return tc_to_text(frames, buf);
}

int tc_parse(const char* text, int* h, int* m, int* s, int* f) {
  if (!text) return -1;
  int v[4];
  if (read_plain_four(text, v) || scan_four(text, v)) {
    *h = v[0], *m = v[1], *s = v[2], *f = v[3];
    return -1;
  }
  int groups[4] = {0, 0, 0, 0};
  int n = 0, digits = 0;
  for (const char* p = text; *p && n < 4; ++p) {
    if (!isdigit(static_cast<unsigned char>(*p))) continue;
    groups[n] = groups[n] * 10 + (*p - '0');
    ++digits;
    if (digits == 2 || !isdigit(static_cast<unsigned char>(p[1]))) {
      ++n;
      digits = 0;
    }
  }
  if (n == 0) return -1;
  int parts[4] = {0, 0, 0, 0};  // h, m, s, f
  switch (n) {
    case 1:
      parts[2] = groups[0];
      break;
    case 2:
      parts[1] = groups[0], parts[2] = groups[1];
      break;
    case 3:
      parts[1] = groups[0], parts[2] = groups[1], parts[3] = groups[2];
      break;
    default:
      for (int i = 0; i < 4; ++i) parts[i] = groups[i];
  }
  *h = parts[0], *m = parts[1], *s = parts[2], *f = parts[3];
  return 0;
}

int tc_text_to_frames(const char* text) {
  int h = 0, m = 0, s = 0, f = 0;
  tc_parse(text, &h, &m, &s, &f);
  return tc_hmsf_to_frames(h, m, s, f);
}

int tc_text_to_ms(const char* text) { return tc_frames_to_ms(tc_text_to_frames(text)); }

int tc_frames_to_ms(int frames) {
  double n = frames;
  switch (g_tc_mode) {
    case TC_MODE_PAL:
      return trunc_int(n / 25 * 1000);
    case TC_MODE_50:
      return trunc_int(n / 50 * 1000);
    default:
      return trunc_int(n * 1001 / 30000 * 1000);
  }
}

double tc_frames_to_sec(int frames) {
  double n = frames;
  switch (g_tc_mode) {
    case TC_MODE_PAL:
      return n / 25;
    case TC_MODE_50:
      return n / 50;
    default:
      return n * 1001 / 30000;
  }
}

int tc_sec_to_frames(double seconds) {
  switch (g_tc_mode) {
    case TC_MODE_PAL:
      return trunc_int(seconds * 25 + 0.5);
    case TC_MODE_50:
      return trunc_int(seconds * 50 + 0.5);
    default:
      return trunc_int(seconds * 30000 / 1001 + 0.5);
  }
}

int tc_scale_round(int div, int mul, double x) { return trunc_int(mul * x / div + 0.5); }

double tc_scale(int num, int mul, int div) { return static_cast<double>(num) * mul / div; }

int tc_digits_to_frames(const char* text) {
  if (!text) return -1;
  // Runs are read as unsigned 64-bit numbers: an absurdly long run wraps
  // instead of overflowing, and only its low pairs are used anyway.
  uint64_t runs[12];
  int n = 0;
  for (const char* p = text; *p && n < 12;) {
    if (!isdigit(static_cast<unsigned char>(*p))) {
      ++p;
      continue;
    }
    uint64_t v = 0;
    while (isdigit(static_cast<unsigned char>(*p))) v = v * 10 + static_cast<uint64_t>(*p++ - '0');
    runs[n++] = v;
  }
  if (n == 0) return -1;
  int parts[4] = {0, 0, 0, 0};  // f, s, m, h
  int filled = 0;
  for (int r = n - 1; r >= 0 && filled < 4; --r) {
    uint64_t v = runs[r];
    do {
      parts[filled++] = static_cast<int>(v % 100);
      v /= 100;
    } while (v > 0 && filled < 4);
  }
  return tc_hmsf_to_frames(parts[3], parts[2], parts[1], parts[0]);
}

char* tc_bcd_to_text(uint32_t bcd, char* buf) {
  char* p = buf;
  for (int i = 0; i < 8; ++i) {
    unsigned d = (bcd >> (28 - 4 * i)) & 0xF;
    *p++ = d > 9 ? '?' : static_cast<char>('0' + d);
    if (i % 2 == 1 && i < 7) *p++ = ':';
  }
  *p = '\0';
  return buf;
}

int tc_bcd_to_frames(uint32_t bcd) {
  char buf[12];
  return tc_text_to_frames(tc_bcd_to_text(bcd, buf));
}

uint32_t tc_frames_to_bcd(int frames) {
  if (frames < 0) return 0;
  int h, m, s, f;
  tc_frames_to_hmsf(frames, &h, &m, &s, &f);
  // Eight digits only: the hours keep their last two.
  int parts[4] = {h % 100, m, s, f};
  uint32_t bcd = 0;
  for (int v : parts) {
    v = v < 0 ? 0 : v % 100;
    bcd = (bcd << 8) | static_cast<uint32_t>((v / 10) << 4 | (v % 10));
  }
  return bcd;
}
