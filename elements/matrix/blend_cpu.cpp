#include "blend_cpu.h"

#include <memory>
#include <mutex>

#include "blend_pixel.h"
#include "matrix.h"
#include "row_pool.h"

namespace {

std::mutex pool_mutex;
std::unique_ptr<RowPool> pool_instance;
int pool_threads = 0;

RowPool& pool() {
  std::lock_guard<std::mutex> g(pool_mutex);
  if (!pool_instance) pool_instance = std::make_unique<RowPool>(pool_threads);
  return *pool_instance;
}

// Calls body(x, y) for every thread of the launch grid that the GPU would
// run: blocks (2^sx, 2^sy) on a grid (width / 2^sx, height / 2^sy); the
// grid's rows of blocks are shared out over the pool.
// Every value the body uses is copied into the range's own frame: the
// pixel stores go through byte pointers, which may alias anything the body
// reached by reference, and would force a reload per pixel.
template <class Body>
void walk_grid(int width, int height, const Body& body) {
  if (width <= 0 || height <= 0) return;
  int sx = 0, sy = 0, sz = 0;
  vantrel_elements_matrix_cuda_block_dims(width, height, &sx, &sy, &sz);
  const int block_w = 1 << sx, block_h = 1 << sy;
  const int grid_w = width >> sx, grid_h = height >> sy;
  const int row_end = grid_w * block_w;
  pool().run(grid_h, [&body, block_h, row_end](int begin, int end) {
    const Body b = body;
    const int bh = block_h, xe = row_end;
    for (int by = begin; by < end; ++by) {
      for (int ty = 0; ty < bh; ++ty) {
        const int y = by * bh + ty;
        for (int x = 0; x < xe; ++x) b(x, y);
      }
    }
  });
}

template <class P>
void run_1over1(int width, int height, const uint8_t* src, uint8_t* dst, int pitch) {
  walk_grid(width, height, [=](int x, int y) { blend_1over1_at<P>(src, dst, pitch, x, y); });
}

template <class P>
void run_2to1(int width, int height, const uint8_t* src0, uint32_t a00, uint32_t a10, const uint8_t* src1,
              uint32_t a01, uint32_t a11, uint8_t* dst, int pitch) {
  walk_grid(width, height,
            [=](int x, int y) { blend_2to1_at<P>(src0, a00, a10, src1, a01, a11, dst, pitch, x, y); });
}

template <class P>
void run_18to1(int width, int height, const blend_layer* layers, uint8_t* dst, int pitch) {
  // Layers that the kernel would skip at every pixel are left out up front;
  // the arithmetic of the others is the kernel's own.
  struct Layers {
    blend_layer l[BLEND_LAYERS];
  } live;
  int n = 0;
  for (int k = 0; k < BLEND_LAYERS; ++k) {
    if (layers[k].src && (layers[k].alpha0 != 0 || layers[k].alpha1 != 0)) live.l[n++] = layers[k];
  }
  walk_grid(width, height, [=](int x, int y) {
    size_t off = blend_offset<P>(x, y, pitch);
    blend_store<P>(dst, off, blend_px_layers<P>(live.l, n, y & 1, off));
  });
}

}  // namespace

int cpu_blend_1over1(int width, int height, const uint8_t* src, uint8_t* dst, int pitch, int yuva) {
  if (yuva)
    run_1over1<blend_yuva>(width, height, src, dst, pitch);
  else
    run_1over1<blend_bgra>(width, height, src, dst, pitch);
  return 0;
}

int cpu_blend_2to1(int width, int height, const uint8_t* src0, uint32_t alpha0_0, uint32_t alpha1_0,
                   const uint8_t* src1, uint32_t alpha0_1, uint32_t alpha1_1, uint8_t* dst, int pitch, int yuva) {
  if (yuva)
    run_2to1<blend_yuva>(width, height, src0, alpha0_0, alpha1_0, src1, alpha0_1, alpha1_1, dst, pitch);
  else
    run_2to1<blend_bgra>(width, height, src0, alpha0_0, alpha1_0, src1, alpha0_1, alpha1_1, dst, pitch);
  return 0;
}

void cpu_blend_18to1(int width, int height, const blend_layer layers[BLEND_LAYERS], uint8_t* dst, int pitch,
                     int yuva) {
  if (yuva)
    run_18to1<blend_yuva>(width, height, layers, dst, pitch);
  else
    run_18to1<blend_bgra>(width, height, layers, dst, pitch);
}

void cpu_blend_set_threads(int threads) {
  std::lock_guard<std::mutex> g(pool_mutex);
  pool_threads = threads;
  pool_instance.reset();
}
