// The blend launchers of the elements: straight-alpha "over" compositing of
// one source onto a frame, of two sources into a frame and of up to 18
// layered sources into a frame, in BGRA 8-bit or YUVA 16-bit. They queue
// the work on the chosen backend's stream; the caller synchronises it.
#pragma once
#include <cstdint>

typedef void* elements_stream;

constexpr int BLEND_LAYERS = 18;

// One layer of the 18-source blend: a NULL source or two zero alphas skip it.
struct blend_layer {
  const uint8_t* src;
  uint32_t alpha0;  // layer alpha on even rows (first field)
  uint32_t alpha1;  // layer alpha on odd rows (second field)
};

// The format flag picks the YUVA 16-bit kernel when non-zero, else BGRA.
int cu_blend_1over1(int width, int height, const uint8_t* src, uint8_t* dst, int pitch, elements_stream stream,
                    int yuva);
int cu_blend_2to1(int width, int height, const uint8_t* src0, uint32_t alpha0_0, uint32_t alpha1_0,
                  const uint8_t* src1, uint32_t alpha0_1, uint32_t alpha1_1, uint8_t* dst, int pitch,
                  elements_stream stream, int yuva);
void cu_blend_18to1(int width, int height, const blend_layer layers[BLEND_LAYERS], uint8_t* dst, int pitch,
                    elements_stream stream, int yuva);
