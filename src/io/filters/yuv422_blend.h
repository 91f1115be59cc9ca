// Blends one line of packed 4:2:2 pixels over another. Pixels go in groups
// of 8; the width mod 8 tail is left alone. weight is 16.16 (65536 full).
#pragma once
#include <cstdint>

void yuv422_blend_line(uint8_t* dst, const uint8_t* src, int width, const uint8_t* src_alpha,
                       uint8_t* dst_alpha, int weight);
