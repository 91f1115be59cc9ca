// The six blend kernels, one thread per pixel, and their launchers. The
// arithmetic is blend_pixel.h, shared with the CPU launchers.
#include "blend_kernels.cuh"
#include "blend_pixel.h"
#include "matrix.h"

namespace {

__device__ __forceinline__ int thread_x() { return blockDim.x * blockIdx.x + threadIdx.x; }
__device__ __forceinline__ int thread_y() { return blockDim.y * blockIdx.y + threadIdx.y; }

// Block (2^sx, 2^sy, 1) and grid (width / 2^sx, height / 2^sy, 1): the
// block divides the picture exactly, so no thread needs a bounds test.
void launch_geometry(int width, int height, dim3* grid, dim3* block) {
  int sx = 0, sy = 0, sz = 0;
  vantrel_elements_matrix_cuda_block_dims(width, height, &sx, &sy, &sz);
  *block = dim3(1u << sx, 1u << sy, 1u << sz);
  *grid = dim3(static_cast<unsigned>(width >> sx), static_cast<unsigned>(height >> sy), 1);
}

}  // namespace

// The 18 layers travel as kernel arguments, not as a table in GPU memory.
#define BLEND_LAYER_PARAMS(k) const uint8_t *src##k, uint32_t alpha0_##k, uint32_t alpha1_##k
#define BLEND_LAYER_INIT(k) {src##k, alpha0_##k, alpha1_##k}
#define BLEND_LAYER_ARGS(k) layers[k].src, layers[k].alpha0, layers[k].alpha1
#define BLEND_18(M)                                                                                           \
  M(0), M(1), M(2), M(3), M(4), M(5), M(6), M(7), M(8), M(9), M(10), M(11), M(12), M(13), M(14), M(15), M(16), \
      M(17)

extern "C" __global__ void cu_blend_1over1_bgra(const uint8_t* src, uint8_t* dst, int pitch) {
  blend_1over1_at<blend_bgra>(src, dst, pitch, thread_x(), thread_y());
}

extern "C" __global__ void cu_blend_1over1_yuva(const uint8_t* src, uint8_t* dst, int pitch) {
  blend_1over1_at<blend_yuva>(src, dst, pitch, thread_x(), thread_y());
}

extern "C" __global__ void cu_blend_2to1_bgra(const uint8_t* src0, uint32_t alpha0_0, uint32_t alpha1_0,
                                              const uint8_t* src1, uint32_t alpha0_1, uint32_t alpha1_1,
                                              uint8_t* dst, int pitch) {
  blend_2to1_at<blend_bgra>(src0, alpha0_0, alpha1_0, src1, alpha0_1, alpha1_1, dst, pitch, thread_x(), thread_y());
}

extern "C" __global__ void cu_blend_2to1_yuva(const uint8_t* src0, uint32_t alpha0_0, uint32_t alpha1_0,
                                              const uint8_t* src1, uint32_t alpha0_1, uint32_t alpha1_1,
                                              uint8_t* dst, int pitch) {
  blend_2to1_at<blend_yuva>(src0, alpha0_0, alpha1_0, src1, alpha0_1, alpha1_1, dst, pitch, thread_x(), thread_y());
}

extern "C" __global__ void cu_blend_18to1_bgra(BLEND_18(BLEND_LAYER_PARAMS), uint8_t* dst, int pitch) {
  const blend_layer layers[BLEND_LAYERS] = {BLEND_18(BLEND_LAYER_INIT)};
  blend_18to1_at<blend_bgra>(layers, dst, pitch, thread_x(), thread_y());
}

extern "C" __global__ void cu_blend_18to1_yuva(BLEND_18(BLEND_LAYER_PARAMS), uint8_t* dst, int pitch) {
  const blend_layer layers[BLEND_LAYERS] = {BLEND_18(BLEND_LAYER_INIT)};
  blend_18to1_at<blend_yuva>(layers, dst, pitch, thread_x(), thread_y());
}

cudaError_t gpu_blend_1over1(int width, int height, const uint8_t* src, uint8_t* dst, int pitch,
                             cudaStream_t stream, int yuva) {
  dim3 grid, block;
  launch_geometry(width, height, &grid, &block);
  if (yuva)
    cu_blend_1over1_yuva<<<grid, block, 0, stream>>>(src, dst, pitch);
  else
    cu_blend_1over1_bgra<<<grid, block, 0, stream>>>(src, dst, pitch);
  return cudaGetLastError();
}

cudaError_t gpu_blend_2to1(int width, int height, const uint8_t* src0, uint32_t alpha0_0, uint32_t alpha1_0,
                           const uint8_t* src1, uint32_t alpha0_1, uint32_t alpha1_1, uint8_t* dst, int pitch,
                           cudaStream_t stream, int yuva) {
  dim3 grid, block;
  launch_geometry(width, height, &grid, &block);
  if (yuva)
    cu_blend_2to1_yuva<<<grid, block, 0, stream>>>(src0, alpha0_0, alpha1_0, src1, alpha0_1, alpha1_1, dst, pitch);
  else
    cu_blend_2to1_bgra<<<grid, block, 0, stream>>>(src0, alpha0_0, alpha1_0, src1, alpha0_1, alpha1_1, dst, pitch);
  return cudaGetLastError();
}

void gpu_blend_18to1(int width, int height, const blend_layer layers[BLEND_LAYERS], uint8_t* dst, int pitch,
                     cudaStream_t stream, int yuva) {
  dim3 grid, block;
  launch_geometry(width, height, &grid, &block);
  if (yuva)
    cu_blend_18to1_yuva<<<grid, block, 0, stream>>>(BLEND_18(BLEND_LAYER_ARGS), dst, pitch);
  else
    cu_blend_18to1_bgra<<<grid, block, 0, stream>>>(BLEND_18(BLEND_LAYER_ARGS), dst, pitch);
}
