// An independent reference of the blends, written from their description
// alone: pixels as four components (three colours, alpha) in 64-bit
// arithmetic, a layer alpha per row parity. It shares no code with the
// launchers it checks.
#pragma once
#include <cstdint>
#include <cstring>
#include <vector>

struct RefPixel {
  uint64_t c[3];
  uint64_t a;
};

struct RefFormat {
  int bytes;      // 4 or 8
  uint64_t full;  // 255 or 65535
  bool yuva;
};

inline RefFormat ref_bgra() { return {4, 255, false}; }
inline RefFormat ref_yuva() { return {8, 65535, true}; }

inline RefPixel ref_read(const RefFormat& f, const uint8_t* p) {
  RefPixel px{};
  for (int i = 0; i < 4; ++i) {
    uint64_t v = 0;
    if (f.bytes == 4) {
      v = p[i];
    } else {
      v = static_cast<uint64_t>(p[2 * i]) | (static_cast<uint64_t>(p[2 * i + 1]) << 8);
    }
    if (i < 3)
      px.c[i] = v;
    else
      px.a = v;
  }
  return px;
}

inline void ref_write(const RefFormat& f, uint8_t* p, const RefPixel& px) {
  for (int i = 0; i < 4; ++i) {
    uint64_t v = i < 3 ? px.c[i] : px.a;
    if (f.bytes == 4) {
      p[i] = static_cast<uint8_t>(v);
    } else {
      p[2 * i] = static_cast<uint8_t>(v);
      p[2 * i + 1] = static_cast<uint8_t>(v >> 8);
    }
  }
}

// Empty pixel of the one-over-one and two-to-one blends.
inline RefPixel ref_mix_empty(const RefFormat& f) {
  if (f.yuva) return RefPixel{{4096, 32768, 32768}, 0};
  return RefPixel{{0, 0, 0}, 0};
}

inline RefPixel ref_1over1(const RefFormat& f, const RefPixel& src, const RefPixel& dst) {
  const uint64_t F = f.full;
  uint64_t wd = dst.a * (F - src.a);
  uint64_t ws = src.a * F;
  uint64_t sum = ws + wd;
  if (sum == 0) return ref_mix_empty(f);
  RefPixel out{};
  out.a = sum / F;
  for (int i = 0; i < 3; ++i) out.c[i] = (ws * src.c[i] + wd * dst.c[i]) / sum;
  return out;
}

inline RefPixel ref_2to1(const RefFormat& f, const RefPixel& s0, uint64_t l0, const RefPixel& s1, uint64_t l1) {
  const uint64_t F = f.full;
  uint64_t e0 = s0.a * l0 / F;
  uint64_t e1 = s1.a * l1 / F;
  uint64_t w1 = e1 * (F - e0);
  uint64_t w0 = e0 * F;
  uint64_t sum = w0 + w1;
  if (sum == 0) return ref_mix_empty(f);
  RefPixel out{};
  out.a = sum / F;
  for (int i = 0; i < 3; ++i) out.c[i] = (w0 * s0.c[i] + w1 * s1.c[i]) / sum;
  return out;
}

struct RefLayer {
  bool present;
  RefPixel px;
  uint64_t alpha0, alpha1;
};

// Front-most first; row parity picks alpha0 (even) or alpha1 (odd).
inline RefPixel ref_layers(const RefFormat& f, const std::vector<RefLayer>& layers, bool odd_row) {
  const uint64_t F = f.full;
  RefPixel acc{{0, 0, 0}, 0};
  bool first = true;
  for (const auto& l : layers) {
    if (!l.present || (l.alpha0 == 0 && l.alpha1 == 0)) continue;
    if (acc.a == F) break;
    uint64_t t = l.px.a * (odd_row ? l.alpha1 : l.alpha0);
    if (t < F) continue;
    uint64_t e = t / F;
    if (first) {
      acc = l.px;
      acc.a = e;
      first = false;
      continue;
    }
    uint64_t wb = e * (F - acc.a);
    uint64_t wa = acc.a * F;
    uint64_t sum = wa + wb;
    for (int i = 0; i < 3; ++i) acc.c[i] = (wa * acc.c[i] + wb * l.px.c[i]) / sum;
    acc.a = sum / F;
  }
  return acc;
}
