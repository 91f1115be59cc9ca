/*
 * Computes the benchmark's input pictures from pixel coordinates alone, so each run blends the
 * same bytes, and describes a caller's buffer as such a picture; the description keeps only the
 * address, so the buffer must outlive it.
 */
#include "test_pictures.h"

void test_picture_fill(int k, uint8_t* out) {
  for (int y = 0; y < PICTURE_HEIGHT; ++y) {
    for (int x = 0; x < PICTURE_WIDTH; ++x) {
      uint8_t* p = out + static_cast<size_t>(y) * PICTURE_STRIDE + static_cast<size_t>(x) * 4;
      unsigned b = 0, g = 0, r = 0, a = 0;
      if (k == 1) {
        b = x, g = y, r = x ^ y, a = 255;
      } else if (k == 2) {
        b = x + y, g = 2 * x, r = 3 * y, a = x;
      } else {
        b = x * y, g = 255 - x, r = y, a = y;
      }
      // Only the low 8 bits are kept, so the gradients repeat: x = 300 stores 44, and 255 - 300
      // stores 211.
      p[0] = static_cast<uint8_t>(b);
      p[1] = static_cast<uint8_t>(g);
      p[2] = static_cast<uint8_t>(r);
      p[3] = static_cast<uint8_t>(a);
    }
  }
}

void frame_desc_init(frame_desc* d, uint8_t* pixels) {
  d->width = d->width2 = PICTURE_WIDTH;
  d->height = d->height2 = PICTURE_HEIGHT;
  d->stride = PICTURE_STRIDE;
  d->bytes_per_pixel = 4;
  d->format = 2;
  d->pixels = pixels;
}
