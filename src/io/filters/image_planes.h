// The planes of an MLT picture as they lie in memory, with the black of
// each plane, so line-based work (crop, pad) keeps every format whole.
#pragma once
#include <framework/mlt.h>

#include <cstdint>
#include <vector>

struct image_plane {
  size_t offset = 0;     // from the start of the buffer
  int stride = 0;        // bytes per row
  int rows = 0;          // rows of this plane
  int row_divisor = 1;   // picture rows per plane row (2 for 4:2:0 chroma)
  uint8_t black[4] = {0, 0, 0, 0};
  int black_len = 1;     // bytes of the repeating black pattern
};

// Planes of format at width x height; empty for formats that are not
// pictures in memory (none, movit, textures).
std::vector<image_plane> image_planes_of(mlt_image_format format, int width, int height);
// Fills rows [first, first + count) of picture rows with black in every plane.
void image_fill_black_rows(uint8_t* buffer, const std::vector<image_plane>& planes, int first, int count);
