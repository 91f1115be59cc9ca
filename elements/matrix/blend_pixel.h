// The arithmetic of one pixel of every blend, shared by the GPU kernels and
// the CPU launchers so that both give the same bytes. Unsigned integers
// throughout, truncating division; products are 32-bit for BGRA 8-bit and
// 64-bit for YUVA 16-bit, which cannot overflow for alphas up to full.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "blend.h"

#ifdef __CUDACC__
#define BLEND_HD __host__ __device__ __forceinline__
#else
#define BLEND_HD inline
#endif

// BGRA 8-bit: one little-endian 32-bit word, B G R in bits 0-23, alpha 24-31.
struct blend_bgra {
  using word = uint32_t;
  using wide = uint32_t;
  static constexpr wide F = 255;
  static constexpr int shift = 8;
  static constexpr word mask = 0xff;
  static constexpr word mix_empty = 0;  // transparent black
};

// YUVA 16-bit: one little-endian 64-bit word, Y U V in bits 0-47, alpha 48-63.
struct blend_yuva {
  using word = uint64_t;
  using wide = uint64_t;
  static constexpr wide F = 65535;
  static constexpr int shift = 16;
  static constexpr word mask = 0xffff;
  static constexpr word mix_empty = 0x0000800080001000ULL;  // Y 4096, U 32768, V 32768, alpha 0
};

template <class P>
BLEND_HD typename P::wide blend_comp(typename P::word w, int i) {
  return static_cast<typename P::wide>((w >> (i * P::shift)) & P::mask);
}

template <class P>
BLEND_HD typename P::word blend_pack(typename P::wide c0, typename P::wide c1, typename P::wide c2,
                                     typename P::wide a) {
  using W = typename P::word;
  return static_cast<W>(c0) | (static_cast<W>(c1) << P::shift) | (static_cast<W>(c2) << (2 * P::shift)) |
         (static_cast<W>(a) << (3 * P::shift));
}

template <class P>
BLEND_HD typename P::word blend_load(const uint8_t* base, size_t off) {
#ifdef __CUDA_ARCH__
  return *reinterpret_cast<const typename P::word*>(base + off);
#else
  typename P::word w;
  memcpy(&w, base + off, sizeof w);
  return w;
#endif
}

template <class P>
BLEND_HD void blend_store(uint8_t* base, size_t off, typename P::word w) {
#ifdef __CUDA_ARCH__
  *reinterpret_cast<typename P::word*>(base + off) = w;
#else
  memcpy(base + off, &w, sizeof w);
#endif
}

template <class P>
BLEND_HD size_t blend_offset(int x, int y, int pitch) {
  return static_cast<size_t>(y) * static_cast<size_t>(pitch) + static_cast<size_t>(x) * sizeof(typename P::word);
}

// The weighted mix every blend is made of, one colour at a time:
// (w0 x c0 + w1 x c1) / sum.
template <class P>
BLEND_HD typename P::wide blend_mix(typename P::wide w0, typename P::wide c0, typename P::wide w1,
                                   typename P::wide c1, typename P::wide sum) {
  return (w0 * c0 + w1 * c1) / sum;
}

// Two pixels mixed with their weights, or the empty pixel when both are 0.
template <class P>
BLEND_HD typename P::word blend_mix_pixels(typename P::wide w0, typename P::word p0, typename P::wide w1,
                                           typename P::word p1) {
  using V = typename P::wide;
  V sum = w0 + w1;
  if (sum == 0) return P::mix_empty;
  V c[3];
  for (int i = 0; i < 3; ++i) c[i] = blend_mix<P>(w0, blend_comp<P>(p0, i), w1, blend_comp<P>(p1, i), sum);
  return blend_pack<P>(c[0], c[1], c[2], sum / P::F);
}

// src over dst: weights as x F for the source, ad x (F - as) for the frame.
template <class P>
BLEND_HD typename P::word blend_px_1over1(typename P::word src, typename P::word dst) {
  using V = typename P::wide;
  V as = blend_comp<P>(src, 3), ad = blend_comp<P>(dst, 3);
  return blend_mix_pixels<P>(as * P::F, src, ad * (P::F - as), dst);
}

// src0 over src1, each at its row's layer alpha.
template <class P>
BLEND_HD typename P::word blend_px_2to1(typename P::word s0, typename P::wide l0, typename P::word s1,
                                        typename P::wide l1) {
  using V = typename P::wide;
  V e0 = blend_comp<P>(s0, 3) * l0 / P::F, e1 = blend_comp<P>(s1, 3) * l1 / P::F;
  return blend_mix_pixels<P>(e0 * P::F, s0, e1 * (P::F - e0), s1);
}

// Layers front to back: the first visible source sets the pixel, each later
// one goes under what is there. Stops once the pixel is opaque.
template <class P>
BLEND_HD typename P::word blend_px_layers(const blend_layer* layers, int n, int odd_row, size_t off) {
  using V = typename P::wide;
  V c[3] = {0, 0, 0}, a = 0;
  for (int k = 0; k < n; ++k) {
    const uint8_t* src = layers[k].src;
    if (!src || (layers[k].alpha0 == 0 && layers[k].alpha1 == 0)) continue;
    if (a == P::F) break;  // opaque: nothing behind can show
    typename P::word p = blend_load<P>(src, off);
    V t = blend_comp<P>(p, 3) * static_cast<V>(odd_row ? layers[k].alpha1 : layers[k].alpha0);
    if (t < P::F) continue;  // its effective alpha would be 0
    V e = t / P::F;
    if (a == 0) {
      for (int i = 0; i < 3; ++i) c[i] = blend_comp<P>(p, i);
      a = e;
      continue;
    }
    V wb = e * (P::F - a), wa = a * P::F, sum = wa + wb;
    for (int i = 0; i < 3; ++i) c[i] = blend_mix<P>(wa, c[i], wb, blend_comp<P>(p, i), sum);
    a = sum / P::F;
  }
  return blend_pack<P>(c[0], c[1], c[2], a);
}

// One thread's work, addressed by pixel (x, y) with the one pitch.
template <class P>
BLEND_HD void blend_1over1_at(const uint8_t* src, uint8_t* dst, int pitch, int x, int y) {
  size_t off = blend_offset<P>(x, y, pitch);
  blend_store<P>(dst, off, blend_px_1over1<P>(blend_load<P>(src, off), blend_load<P>(dst, off)));
}

template <class P>
BLEND_HD void blend_2to1_at(const uint8_t* src0, uint32_t alpha0_0, uint32_t alpha1_0, const uint8_t* src1,
                            uint32_t alpha0_1, uint32_t alpha1_1, uint8_t* dst, int pitch, int x, int y) {
  size_t off = blend_offset<P>(x, y, pitch);
  bool odd = (y & 1) != 0;
  blend_store<P>(dst, off,
                 blend_px_2to1<P>(blend_load<P>(src0, off), odd ? alpha1_0 : alpha0_0, blend_load<P>(src1, off),
                                  odd ? alpha1_1 : alpha0_1));
}

template <class P>
BLEND_HD void blend_18to1_at(const blend_layer* layers, uint8_t* dst, int pitch, int x, int y) {
  size_t off = blend_offset<P>(x, y, pitch);
  blend_store<P>(dst, off, blend_px_layers<P>(layers, BLEND_LAYERS, y & 1, off));
}
