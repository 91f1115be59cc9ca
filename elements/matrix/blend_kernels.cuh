// The GPU launchers of the blend kernels (CUDA builds only).
#pragma once
#include <cuda_runtime.h>

#include "blend.h"

cudaError_t gpu_blend_1over1(int width, int height, const uint8_t* src, uint8_t* dst, int pitch,
                             cudaStream_t stream, int yuva);
cudaError_t gpu_blend_2to1(int width, int height, const uint8_t* src0, uint32_t alpha0_0, uint32_t alpha1_0,
                           const uint8_t* src1, uint32_t alpha0_1, uint32_t alpha1_1, uint8_t* dst, int pitch,
                           cudaStream_t stream, int yuva);
void gpu_blend_18to1(int width, int height, const blend_layer layers[BLEND_LAYERS], uint8_t* dst, int pitch,
                     cudaStream_t stream, int yuva);
