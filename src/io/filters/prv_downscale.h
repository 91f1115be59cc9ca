// Quarter-size UYVY pictures for the network preview, read from every
// fourth source row so the cost stays small at any output rate.
#pragma once
#include <cstdint>

// Output size and line stride (bytes) for a source of width x height.
void prv_preview_geometry(int width, int height, int* xres, int* yres, int* stride);
// Packed 4:2:2 (luma first) source: each output pixel averages 4 source
// pixels across rows 4r and 4r + 2.
void prv_downscale_yuv422(const uint8_t* src, int width, int height, uint8_t* dst, int stride);
// Planar 4:2:2 with 16-bit little-endian samples: high bytes of row 4r.
void prv_downscale_yuv422p16(const uint8_t* src, int width, int height, uint8_t* dst, int stride);
