/*
 * Describes a picture buffer as a list of planes, so callers can address rows without knowing the
 * pixel format. The planes lie back to back with no padding between rows, and each carries the
 * bytes of its own black. The filler walks that list, taking its range in picture rows and
 * converting it for each plane.
 */
#include "image_planes.h"

#include <cstring>

std::vector<image_plane> image_planes_of(mlt_image_format format, int width, int height) {
  std::vector<image_plane> out;
  if (width <= 0 || height <= 0) return out;
  auto plane = [&](size_t offset, int stride, int rows, int divisor, std::initializer_list<uint8_t> black) {
    image_plane p;
    p.offset = offset;
    p.stride = stride;
    p.rows = rows;
    p.row_divisor = divisor;
    p.black_len = int(black.size());
    int i = 0;
    for (uint8_t b : black) p.black[i++] = b;
    out.push_back(p);
  };
  const size_t w = size_t(width), h = size_t(height);
  switch (format) {
    case mlt_image_yuv422:
      plane(0, width * 2, height, 1, {16, 128});
      break;
    case mlt_image_rgb:
      plane(0, width * 3, height, 1, {0, 0, 0});
      break;
    case mlt_image_rgba:
      plane(0, width * 4, height, 1, {0, 0, 0, 255});
      break;
    case mlt_image_yuv420p: {
      const int cw = width / 2, ch = height / 2;
      // At 720x576 the luma takes 414720 bytes, so the first 360x288 chroma plane starts there and
      // the second at 518400.
      plane(0, width, height, 1, {16});
      plane(w * h, cw, ch, 2, {128});
      plane(w * h + size_t(cw) * ch, cw, ch, 2, {128});
      break;
    }
    case mlt_image_yuv422p16: {
      // 16-bit little-endian samples; black is 16 and 128 scaled to 16 bits.
      const int cw = width / 2;
      plane(0, width * 2, height, 1, {0x00, 0x10});
      plane(w * h * 2, cw * 2, height, 1, {0x00, 0x80});
      plane(w * h * 2 + size_t(cw) * 2 * h, cw * 2, height, 1, {0x00, 0x80});
      break;
    }
    default:
      break;
  }
  return out;
}

void image_fill_black_rows(uint8_t* buffer, const std::vector<image_plane>& planes, int first, int count) {
  for (const image_plane& p : planes) {
    // 32 picture rows become 16 in a plane with divisor 2; the loop below stops at the plane's
    // last row if the range runs past it.
    const int r0 = first / p.row_divisor;
    const int n = count / p.row_divisor;
    for (int r = r0; r < r0 + n && r < p.rows; r++) {
      uint8_t* row = buffer + p.offset + size_t(r) * p.stride;
      if (p.black_len == 1) {
        std::memset(row, p.black[0], size_t(p.stride));
        continue;
      }
      // Only whole patterns are written: a 1440-byte row takes a 2-byte pattern 720 times.
      for (int x = 0; x + p.black_len <= p.stride; x += p.black_len) std::memcpy(row + x, p.black, size_t(p.black_len));
    }
  }
}
