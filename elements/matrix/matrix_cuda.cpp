// The GPU side of the matrix client: device choice, properties and launch
// geometry, frame mapping, result names.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cuda_error_names.h"
#include "elements_backend.h"
#include "log.h"
#include "matrix.h"

namespace {

// Copy of the properties read by vantrel_elements_matrix_cuda_threads_init;
// maxThreadsPerBlock 0 until then.
elements_device_props device_props;

// The zero case is separate because __builtin_ctz(0) is undefined.
int trailing_zeros(int v) { return v == 0 ? 0 : __builtin_ctz(static_cast<unsigned>(v)); }

}  // namespace

const char* vantrel_elements_cuda_error_name(int code) {
  for (const auto& e : CUDA_ERROR_TABLE) {
    if (e.value == code) return e.name;
  }
  // An unlisted code still yields a text, so callers can pass the result straight to a %s format.
  return "CUDA_ERROR not found!";
}

int vantrel_elements_cuda_device() {
  const char* v = getenv("VANTREL_ELEMENTS_DEVICE");
  // atoi turns text that is not a number into 0, the same device as when the variable is unset.
  return v ? atoi(v) : 0;
}

int vantrel_elements_matrix_cuda_threads_init(int /*device: the properties of device 0 drive the geometry*/) {
  // Read into a local first, so a failed query leaves the earlier properties, and with them the
  // launch geometry, unchanged.
  elements_device_props p{};
  int r = elements_backend()->get_properties(&p, 0);
  if (r != 0) return r;
  device_props = p;
  log_msg(LOG_INFO, "%s:%d maxThreadsPerBlock=%d, maxThreadsDim=[%d, %d, %d], warpSize=%d, textureAlignment=%d",
          __func__, __LINE__, p.maxThreadsPerBlock, p.maxThreadsDim[0], p.maxThreadsDim[1], p.maxThreadsDim[2],
          p.warpSize, static_cast<int>(p.textureAlignment));
  return 0;
}

void vantrel_elements_matrix_test_set_max_threads(int max_threads) { device_props.maxThreadsPerBlock = max_threads; }

int vantrel_elements_matrix_cuda_block_dims(int width, int height, int* bx_log2, int* by_log2, int* bz_log2) {
  const long long M = device_props.maxThreadsPerBlock;
  int sx = 0, sy = 0;
  // Before the properties are read the limit is 0; both exponents then stay 0, a block of one
  // thread, and the 0 returned tells the caller so.
  if (M != 0) {
    // Starts from the largest powers of two that divide width and height, so that whole blocks
    // cover the frame exactly.
    sx = trailing_zeros(width);
    sy = trailing_zeros(height);
    // Halves the larger side, or the height on a tie, until the block fits the limit. With a limit
    // of 1024, 1280x720 starts at exponents 8 and 4 and ends at 6 and 4, a 64x16 block; 1920x1080
    // starts at 7 and 3 and fits at once as 128x8.
    while (M < (1LL << (sx + sy))) {
      if (sx > sy)
        sx--;
      else
        sy--;
    }
  }
  if (bx_log2) *bx_log2 = sx;
  if (by_log2) *by_log2 = sy;
  if (bz_log2) *bz_log2 = 0;
  return static_cast<int>(M);
}

int vantrel_elements_matrix_map(vantrel_elements_matrix* m, void** ptrs) {
  if (!m || !ptrs) return -22;
  ElementsBackend* be = elements_backend();
  // ptrs must have room for this many entries.
  const int count = m->frame_count < MATRIX_MAX_FRAMES ? m->frame_count : MATRIX_MAX_FRAMES;
  for (int i = 0; i < count; ++i) {
    int r = be->ipc_open(&ptrs[i], m->frames[i].ipc_handle);
    if (r != 0) {
      log_msg(LOG_ERROR, "%s:%d cudaIpcOpenMemHandle(%d) failed: %s (%d)", __func__, __LINE__, i,
              vantrel_elements_cuda_error_name(r), r);
      // One bad frame does not stop the rest, and the function still returns 0. Callers have to
      // check each entry for null, as the read loop below and vantrel_elements_matrix_unmap do.
      ptrs[i] = nullptr;
    }
  }
  if (!getenv("VANTREL_ELEMENTS_READ_MAPPED")) return 0;
  // Reads every mapped frame once, so a bad mapping shows at start.
  elements_stream stream = nullptr;
  be->stream_create(&stream);
  const size_t size = static_cast<size_t>(m->width) * static_cast<size_t>(m->height) * 4;
  void* buf = nullptr;
  if (be->device_alloc(&buf, size) != 0) {
    log_msg(LOG_ERROR, "%s:%d failed to allocate %d bytes", __func__, __LINE__, static_cast<int>(size));
  } else {
    for (int i = 0; i < count; ++i) {
      if (!ptrs[i]) continue;
      int r = be->copy_async(buf, ptrs[i], size, ELEMENTS_COPY_DEVICE, stream);
      // Waiting after each copy ties an asynchronous failure to frame i instead of to some later
      // one.
      if (r == 0) r = be->stream_synchronize(stream);
      if (r != 0)
        log_msg(LOG_ERROR, "%s:%d cudaMemcpyAsync() failed: %s (%d)", __func__, __LINE__,
                vantrel_elements_cuda_error_name(r), r);
    }
    int r = be->device_free(buf);
    if (r != 0)
      log_msg(LOG_ERROR, "%s:%d cudaFree(%p) failed: %s (%d)", __func__, __LINE__, buf,
              vantrel_elements_cuda_error_name(r), r);
  }
  be->stream_destroy(stream);
  return 0;
}

int vantrel_elements_matrix_unmap(vantrel_elements_matrix* m, void** ptrs) {
  if (!m || !ptrs) return -22;
  ElementsBackend* be = elements_backend();
  const int count = m->frame_count < MATRIX_MAX_FRAMES ? m->frame_count : MATRIX_MAX_FRAMES;
  for (int i = 0; i < count; ++i) {
    if (!ptrs[i]) continue;  // never opened
    int r = be->ipc_close(ptrs[i]);
    // A failed close is reported and the loop goes on, so the remaining frames are still closed.
    if (r != 0) {
      fprintf(stderr, "%s:%d cudaIpcCloseMemHandle(%d/%p) failed: %s (%d)\n", __func__, __LINE__, i, ptrs[i],
              vantrel_elements_cuda_error_name(r), r);
      ptrs[i] = nullptr;
    }
  }
  return 0;
}
