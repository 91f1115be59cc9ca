// The cuda backend: the CUDA runtime (linked statically), and the driver's
// initialisation and context calls through dlopen("libcuda.so.1") with our
// own function types, so no program links libcuda.
#include <cuda.h>  // the driver's result values only, to check our name table
#include <cuda_runtime.h>
#include <dlfcn.h>

#include <cstring>

#include "blend_kernels.cuh"
#include "cuda_error_names.h"
#include "elements_backend.h"
#include "log.h"

namespace {

constexpr bool same_name(const char* a, const char* b) {
  while (*a && *a == *b) {
    ++a;
    ++b;
  }
  return *a == *b;
}

constexpr int table_value(const char* name) {
  for (const auto& e : CUDA_ERROR_TABLE) {
    if (same_name(e.name, name)) return e.value;
  }
  return -1;
}

#define CHECK_NAME(n) static_assert(table_value(#n) == static_cast<int>(n), #n " differs from the toolkit");
CHECK_NAME(CUDA_SUCCESS)
CHECK_NAME(CUDA_ERROR_INVALID_VALUE)
CHECK_NAME(CUDA_ERROR_OUT_OF_MEMORY)
CHECK_NAME(CUDA_ERROR_NOT_INITIALIZED)
CHECK_NAME(CUDA_ERROR_DEINITIALIZED)
CHECK_NAME(CUDA_ERROR_PROFILER_DISABLED)
CHECK_NAME(CUDA_ERROR_PROFILER_NOT_INITIALIZED)
CHECK_NAME(CUDA_ERROR_PROFILER_ALREADY_STARTED)
CHECK_NAME(CUDA_ERROR_PROFILER_ALREADY_STOPPED)
CHECK_NAME(CUDA_ERROR_NO_DEVICE)
CHECK_NAME(CUDA_ERROR_INVALID_DEVICE)
CHECK_NAME(CUDA_ERROR_INVALID_IMAGE)
CHECK_NAME(CUDA_ERROR_INVALID_CONTEXT)
CHECK_NAME(CUDA_ERROR_CONTEXT_ALREADY_CURRENT)
CHECK_NAME(CUDA_ERROR_MAP_FAILED)
CHECK_NAME(CUDA_ERROR_UNMAP_FAILED)
CHECK_NAME(CUDA_ERROR_ARRAY_IS_MAPPED)
CHECK_NAME(CUDA_ERROR_ALREADY_MAPPED)
CHECK_NAME(CUDA_ERROR_NO_BINARY_FOR_GPU)
CHECK_NAME(CUDA_ERROR_ALREADY_ACQUIRED)
CHECK_NAME(CUDA_ERROR_NOT_MAPPED)
CHECK_NAME(CUDA_ERROR_NOT_MAPPED_AS_ARRAY)
CHECK_NAME(CUDA_ERROR_NOT_MAPPED_AS_POINTER)
CHECK_NAME(CUDA_ERROR_ECC_UNCORRECTABLE)
CHECK_NAME(CUDA_ERROR_UNSUPPORTED_LIMIT)
CHECK_NAME(CUDA_ERROR_CONTEXT_ALREADY_IN_USE)
CHECK_NAME(CUDA_ERROR_PEER_ACCESS_UNSUPPORTED)
CHECK_NAME(CUDA_ERROR_INVALID_SOURCE)
CHECK_NAME(CUDA_ERROR_FILE_NOT_FOUND)
CHECK_NAME(CUDA_ERROR_SHARED_OBJECT_SYMBOL_NOT_FOUND)
CHECK_NAME(CUDA_ERROR_SHARED_OBJECT_INIT_FAILED)
CHECK_NAME(CUDA_ERROR_OPERATING_SYSTEM)
CHECK_NAME(CUDA_ERROR_INVALID_HANDLE)
CHECK_NAME(CUDA_ERROR_NOT_FOUND)
CHECK_NAME(CUDA_ERROR_NOT_READY)
CHECK_NAME(CUDA_ERROR_ILLEGAL_ADDRESS)
CHECK_NAME(CUDA_ERROR_LAUNCH_OUT_OF_RESOURCES)
CHECK_NAME(CUDA_ERROR_LAUNCH_TIMEOUT)
CHECK_NAME(CUDA_ERROR_LAUNCH_INCOMPATIBLE_TEXTURING)
CHECK_NAME(CUDA_ERROR_PEER_ACCESS_ALREADY_ENABLED)
CHECK_NAME(CUDA_ERROR_PEER_ACCESS_NOT_ENABLED)
CHECK_NAME(CUDA_ERROR_PRIMARY_CONTEXT_ACTIVE)
CHECK_NAME(CUDA_ERROR_CONTEXT_IS_DESTROYED)
CHECK_NAME(CUDA_ERROR_LAUNCH_FAILED)
CHECK_NAME(CUDA_ERROR_UNKNOWN)
#undef CHECK_NAME

// The driver entry points the elements use, in the driver's own ABI.
using cu_init_fn = int (*)(unsigned int flags);
using cu_ctx_create_fn = int (*)(void** ctx, unsigned int flags, int device);
using cu_ctx_destroy_fn = int (*)(void* ctx);

constexpr int kNoDriver = 100;  // CUDA_ERROR_NO_DEVICE: no driver library on this machine

class CudaBackend : public ElementsBackend {
 public:
  const char* name() const override { return "cuda"; }
  const char* error_string(int result) const override {
    return cudaGetErrorString(static_cast<cudaError_t>(result));
  }

  int get_device(int* device) override { return cudaGetDevice(device); }
  int set_device(int device) override { return cudaSetDevice(device); }
  int get_properties(elements_device_props* p, int device) override {
    memset(p, 0, sizeof *p);
    int v = 0;
    struct {
      cudaDeviceAttr attr;
      int* out;
    } attrs[] = {
        {cudaDevAttrMaxThreadsPerBlock, &p->maxThreadsPerBlock},
        {cudaDevAttrMaxBlockDimX, &p->maxThreadsDim[0]},
        {cudaDevAttrMaxBlockDimY, &p->maxThreadsDim[1]},
        {cudaDevAttrMaxBlockDimZ, &p->maxThreadsDim[2]},
        {cudaDevAttrWarpSize, &p->warpSize},
        {cudaDevAttrCanMapHostMemory, &p->canMapHostMemory},
    };
    for (auto& a : attrs) {
      cudaError_t r = cudaDeviceGetAttribute(a.out, a.attr, device);
      if (r != cudaSuccess) return r;
    }
    cudaError_t r = cudaDeviceGetAttribute(&v, cudaDevAttrTextureAlignment, device);
    if (r != cudaSuccess) return r;
    p->textureAlignment = static_cast<size_t>(v);
    return 0;
  }
  int set_device_flags_map_host() override { return cudaSetDeviceFlags(cudaDeviceMapHost); }

  int driver_init() override {
    if (!load_driver()) return kNoDriver;
    return cu_init_(0);
  }
  int context_create(void** ctx, unsigned flags, int device) override {
    *ctx = nullptr;
    if (!load_driver()) return kNoDriver;
    return cu_ctx_create_(ctx, flags, device);
  }
  int context_destroy(void* ctx) override {
    if (!load_driver()) return kNoDriver;
    return cu_ctx_destroy_(ctx);
  }

  int ipc_open(void** ptr, const uint8_t handle[64]) override {
    cudaIpcMemHandle_t h;
    static_assert(sizeof h == 64, "an IPC handle fills the frame's handle field");
    memcpy(&h, handle, sizeof h);
    return cudaIpcOpenMemHandle(ptr, h, cudaIpcMemLazyEnablePeerAccess);
  }
  int ipc_close(void* ptr) override { return cudaIpcCloseMemHandle(ptr); }

  int stream_create(elements_stream* stream) override {
    cudaStream_t s = nullptr;
    cudaError_t r = cudaStreamCreate(&s);
    *stream = s;
    return r;
  }
  int stream_destroy(elements_stream stream) override { return cudaStreamDestroy(as_stream(stream)); }
  int stream_synchronize(elements_stream stream) override { return cudaStreamSynchronize(as_stream(stream)); }

  int device_alloc(void** ptr, size_t size) override { return cudaMalloc(ptr, size); }
  int device_free(void* ptr) override { return cudaFree(ptr); }
  int host_alloc(void** ptr, size_t size) override {
    return cudaHostAlloc(ptr, size, cudaHostAllocMapped | cudaHostAllocWriteCombined);
  }
  int host_free(void* ptr) override { return cudaFreeHost(ptr); }
  int copy_async(void* dst, const void* src, size_t size, elements_copy_kind kind, elements_stream stream) override {
    cudaMemcpyKind k = kind == ELEMENTS_COPY_TO_DEVICE ? cudaMemcpyHostToDevice
                       : kind == ELEMENTS_COPY_TO_HOST ? cudaMemcpyDeviceToHost
                                                       : cudaMemcpyDeviceToDevice;
    return cudaMemcpyAsync(dst, src, size, k, as_stream(stream));
  }

  int blend_1over1(int width, int height, const uint8_t* src, uint8_t* dst, int pitch, elements_stream stream,
                   int yuva) override {
    return gpu_blend_1over1(width, height, src, dst, pitch, as_stream(stream), yuva);
  }
  int blend_2to1(int width, int height, const uint8_t* src0, uint32_t alpha0_0, uint32_t alpha1_0,
                 const uint8_t* src1, uint32_t alpha0_1, uint32_t alpha1_1, uint8_t* dst, int pitch,
                 elements_stream stream, int yuva) override {
    return gpu_blend_2to1(width, height, src0, alpha0_0, alpha1_0, src1, alpha0_1, alpha1_1, dst, pitch,
                          as_stream(stream), yuva);
  }
  void blend_18to1(int width, int height, const blend_layer layers[BLEND_LAYERS], uint8_t* dst, int pitch,
                   elements_stream stream, int yuva) override {
    gpu_blend_18to1(width, height, layers, dst, pitch, as_stream(stream), yuva);
  }

 private:
  static cudaStream_t as_stream(elements_stream s) { return static_cast<cudaStream_t>(s); }

  bool load_driver() {
    if (driver_) return cu_init_ && cu_ctx_create_ && cu_ctx_destroy_;
    driver_ = dlopen("libcuda.so.1", RTLD_NOW | RTLD_LOCAL);
    if (!driver_) {
      log_msg(LOG_ERROR, "%s: dlopen(libcuda.so.1) failed: %s", "elements_backend_cuda", dlerror());
      return false;
    }
    cu_init_ = reinterpret_cast<cu_init_fn>(dlsym(driver_, "cuInit"));
    cu_ctx_create_ = reinterpret_cast<cu_ctx_create_fn>(dlsym(driver_, "cuCtxCreate_v2"));
    cu_ctx_destroy_ = reinterpret_cast<cu_ctx_destroy_fn>(dlsym(driver_, "cuCtxDestroy_v2"));
    if (!cu_init_ || !cu_ctx_create_ || !cu_ctx_destroy_)
      log_msg(LOG_ERROR, "%s: libcuda.so.1 lacks cuInit, cuCtxCreate_v2 or cuCtxDestroy_v2", "elements_backend_cuda");
    return cu_init_ && cu_ctx_create_ && cu_ctx_destroy_;
  }

  void* driver_ = nullptr;
  cu_init_fn cu_init_ = nullptr;
  cu_ctx_create_fn cu_ctx_create_ = nullptr;
  cu_ctx_destroy_fn cu_ctx_destroy_ = nullptr;
};

}  // namespace

ElementsBackend* elements_backend_cuda() {
  static CudaBackend* backend = new CudaBackend();  // lives as long as the process
  return backend;
}
