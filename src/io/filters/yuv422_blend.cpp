#include "yuv422_blend.h"

#include <cstring>

namespace {
// One rule, specialised for each combination so the inner loops carry no
// branches and the compiler can vectorise them.
template <bool kSrcAlpha, bool kDstAlpha, bool kFull>
void blend(uint8_t* dst, const uint8_t* src, int width, const uint8_t* sa, uint8_t* da, int w) {
  const int groups = width / 8;
  if constexpr (!kSrcAlpha && kFull) {
    std::memcpy(dst, src, size_t(groups) * 16);
    if constexpr (kDstAlpha) std::memset(da, 255, size_t(groups) * 8);
    return;
  }
  for (int g = 0; g < groups; g++) {
    int s[8];
    int any = 0;
    for (int i = 0; i < 8; i++) {
      int a = kSrcAlpha ? sa[g * 8 + i] : 255;
      if constexpr (!kFull) {
        a = (a * w) >> 8;
        a = a < 0 ? 0 : (a > 255 ? 255 : a);  // weights above full or below 0
      }
      s[i] = a;
      any |= a;
    }
    if (!any) continue;
    // Both bytes of a pixel share its alpha. s * src + (255 - s) * dst
    // equals the rule's s * (src - dst) + 255 * dst and, like every step
    // after it, fits in 16 bits, so the 16 lanes vectorise as 16-bit
    // multiplies.
    uint8_t* d = dst + g * 16;
    const uint8_t* p = src + g * 16;
    uint16_t a16[16];
    for (int j = 0; j < 16; j++) a16[j] = uint16_t(s[j >> 1]);
    for (int j = 0; j < 16; j++) {
      const uint16_t v = uint16_t(a16[j] * p[j] + (255 - a16[j]) * d[j]);
      d[j] = uint8_t(uint16_t(v + (v >> 8) + 128) >> 8);
    }
    if constexpr (kDstAlpha) {
      uint8_t* a = da + g * 8;
      for (int i = 0; i < 8; i++) {
        const int t = s[i] * (255 - a[i]);
        int v = a[i] + ((t + (t >> 8) + 128) >> 8);
        a[i] = uint8_t(v > 255 ? 255 : (v < 0 ? 0 : v));
      }
    }
  }
}
}  // namespace

void yuv422_blend_line(uint8_t* dst, const uint8_t* src, int width, const uint8_t* src_alpha, uint8_t* dst_alpha,
                       int weight) {
  if (!dst || !src || width < 8) return;
  const int w = weight >> 8;
  const bool full = w == 256;
  const int key = (src_alpha ? 4 : 0) | (dst_alpha ? 2 : 0) | (full ? 1 : 0);
  switch (key) {
    case 0: blend<false, false, false>(dst, src, width, src_alpha, dst_alpha, w); break;
    case 1: blend<false, false, true>(dst, src, width, src_alpha, dst_alpha, w); break;
    case 2: blend<false, true, false>(dst, src, width, src_alpha, dst_alpha, w); break;
    case 3: blend<false, true, true>(dst, src, width, src_alpha, dst_alpha, w); break;
    case 4: blend<true, false, false>(dst, src, width, src_alpha, dst_alpha, w); break;
    case 5: blend<true, false, true>(dst, src, width, src_alpha, dst_alpha, w); break;
    case 6: blend<true, true, false>(dst, src, width, src_alpha, dst_alpha, w); break;
    default: blend<true, true, true>(dst, src, width, src_alpha, dst_alpha, w); break;
  }
}
