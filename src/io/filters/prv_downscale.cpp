#include "prv_downscale.h"

#include <cstring>

void prv_preview_geometry(int width, int height, int* xres, int* yres, int* stride) {
  *xres = width / 4;
  *yres = height / 4;
  *stride = ((*xres >> 7) + 1) * 256;
}

void prv_downscale_yuv422(const uint8_t* src, int width, int height, uint8_t* dst, int stride) {
  int xres, yres, unused;
  prv_preview_geometry(width, height, &xres, &yres, &unused);
  const size_t line = size_t(width) * 2;
  const int groups = xres / 2;
  for (int r = 0; r < yres; r++) {
    const uint8_t* a = src + size_t(4 * r) * line;
    const uint8_t* b = src + size_t(4 * r + 2) * line;
    uint8_t* out = dst + size_t(r) * stride;
    for (int g = 0; g < groups; g++) {
      const uint8_t* p = a + g * 16;
      const uint8_t* q = b + g * 16;
      const unsigned y0 = p[0] + p[2] + p[4] + p[6] + q[0] + q[2] + q[4] + q[6];
      const unsigned y1 = p[8] + p[10] + p[12] + p[14] + q[8] + q[10] + q[12] + q[14];
      const unsigned u = p[1] + p[5] + p[9] + p[13] + q[1] + q[5] + q[9] + q[13];
      const unsigned v = p[3] + p[7] + p[11] + p[15] + q[3] + q[7] + q[11] + q[15];
      out[4 * g] = uint8_t(u >> 3);
      out[4 * g + 1] = uint8_t(y0 >> 3);
      out[4 * g + 2] = uint8_t(v >> 3);
      out[4 * g + 3] = uint8_t(y1 >> 3);
    }
  }
}

void prv_downscale_yuv422p16(const uint8_t* src, int width, int height, uint8_t* dst, int stride) {
  int xres, yres, unused;
  prv_preview_geometry(width, height, &xres, &yres, &unused);
  const size_t luma_plane = size_t(width) * height * 2;
  const size_t chroma_line = size_t(width / 2) * 2;
  const uint8_t* y_plane = src;
  const uint8_t* u_plane = src + luma_plane;
  const uint8_t* v_plane = u_plane + chroma_line * height;
  for (int r = 0; r < yres; r++) {
    // Little-endian 16-bit samples: the high byte is the second one.
    const uint8_t* yl = y_plane + size_t(4 * r) * width * 2;
    const uint8_t* ul = u_plane + size_t(4 * r) * chroma_line;
    const uint8_t* vl = v_plane + size_t(4 * r) * chroma_line;
    uint8_t* out = dst + size_t(r) * stride;
    for (int i = 0; i < xres; i++) {
      const uint8_t* chroma = (i & 1) ? vl : ul;
      out[2 * i] = chroma[size_t(2 * i) * 2 + 1];
      out[2 * i + 1] = yl[size_t(4 * i) * 2 + 1];
    }
  }
}
