// The peers the launchers are measured against: a plain scalar loop of the
// two- and eighteen-source formulas, and libavfilter's "overlay" filter.
#pragma once
#include <cstdint>
#include <memory>

#include "blend.h"

void plain_2to1(int w, int h, const uint8_t* s0, uint32_t l0, const uint8_t* s1, uint32_t l1, uint8_t* dst, int pitch,
                int yuva);
void plain_18to1(int w, int h, const blend_layer* layers, uint8_t* dst, int pitch, int yuva);

// One-thread "overlay=format=rgb" of a BGRA picture onto another.
class OverlayFilter {
 public:
  OverlayFilter(int w, int h);
  ~OverlayFilter();
  // Blends src over dst in place (both w x h BGRA, pitch w x 4); false
  // on a failure.
  bool run(const uint8_t* src, uint8_t* dst);
  bool ok() const { return ok_; }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  bool ok_ = false;
};
