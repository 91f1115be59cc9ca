// The CPU launchers: the same per-pixel arithmetic as the GPU kernels,
// walking the same launch grid, with the grid's rows split over a pool of
// threads. They run to completion before returning.
#pragma once
#include <cstdint>

#include "blend.h"

int cpu_blend_1over1(int width, int height, const uint8_t* src, uint8_t* dst, int pitch, int yuva);
int cpu_blend_2to1(int width, int height, const uint8_t* src0, uint32_t alpha0_0, uint32_t alpha1_0,
                   const uint8_t* src1, uint32_t alpha0_1, uint32_t alpha1_1, uint8_t* dst, int pitch, int yuva);
void cpu_blend_18to1(int width, int height, const blend_layer layers[BLEND_LAYERS], uint8_t* dst, int pitch,
                     int yuva);

// Threads of the launchers' pool, the caller included; 0 (the default) is
// one per core. Changing it replaces the pool.
void cpu_blend_set_threads(int threads);
