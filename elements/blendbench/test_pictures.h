// The three 1920 x 1080 BGRA test pictures of the benchmark, computed at
// start: P1 opaque everywhere, P2 and P3 with alphas across the range.
#pragma once
#include <cstddef>
#include <cstdint>

constexpr int PICTURE_WIDTH = 1920;
constexpr int PICTURE_HEIGHT = 1080;
constexpr int PICTURE_STRIDE = PICTURE_WIDTH * 4;
constexpr size_t PICTURE_BYTES = static_cast<size_t>(PICTURE_STRIDE) * PICTURE_HEIGHT;

// Fills picture k (1, 2 or 3) into PICTURE_BYTES bytes.
void test_picture_fill(int k, uint8_t* out);

struct frame_desc {
  int width;
  int height;
  int width2;
  int height2;
  int stride;
  int bytes_per_pixel;
  int format;  // 2: BGRA 8-bit
  uint8_t* pixels;
};

void frame_desc_init(frame_desc* d, uint8_t* pixels);
