// The GPU seen by the elements: device, properties, frame mapping, streams,
// buffers, copies and the blend launchers. "cuda" is the CUDA runtime (the
// driver's context calls go through dlopen("libcuda.so.1")); "host" keeps
// frames in a host frame store and blends on the CPU, for machines without
// a GPU. VANTREL_ELEMENTS_BACKEND picks one (unset: cuda).
#pragma once
#include <cstddef>
#include <cstdint>

#include "blend.h"

struct elements_device_props {
  char name[256];
  int maxThreadsPerBlock;
  int maxThreadsDim[3];
  int warpSize;
  size_t textureAlignment;
  int canMapHostMemory;
};

// CUDA runtime result codes the elements name themselves.
enum elements_result {
  ELEMENTS_SUCCESS = 0,
  ELEMENTS_ERROR_INVALID_VALUE = 1,
  ELEMENTS_ERROR_MEMORY_ALLOCATION = 2,
  ELEMENTS_ERROR_INSUFFICIENT_DRIVER = 35,
  ELEMENTS_ERROR_INVALID_HANDLE = 400,
  ELEMENTS_ERROR_NOT_SUPPORTED = 801,
};

enum elements_copy_kind { ELEMENTS_COPY_TO_DEVICE = 1, ELEMENTS_COPY_TO_HOST = 2, ELEMENTS_COPY_DEVICE = 3 };

class ElementsBackend {
 public:
  virtual ~ElementsBackend() = default;
  virtual const char* name() const = 0;
  // The runtime's text for a result code.
  virtual const char* error_string(int result) const = 0;

  virtual int get_device(int* device) = 0;
  virtual int set_device(int device) = 0;
  virtual int get_properties(elements_device_props* props, int device) = 0;
  virtual int set_device_flags_map_host() = 0;

  // Driver: initialise, and the context of the mixer's device.
  virtual int driver_init() = 0;
  virtual int context_create(void** ctx, unsigned flags, int device) = 0;
  virtual int context_destroy(void* ctx) = 0;

  // Frame memory exported by the matrix owner (the frame's handle bytes).
  virtual int ipc_open(void** ptr, const uint8_t handle[64]) = 0;
  virtual int ipc_close(void* ptr) = 0;

  virtual int stream_create(elements_stream* stream) = 0;
  virtual int stream_destroy(elements_stream stream) = 0;
  virtual int stream_synchronize(elements_stream stream) = 0;

  virtual int device_alloc(void** ptr, size_t size) = 0;
  virtual int device_free(void* ptr) = 0;
  // Pinned host memory, mapped and write-combined.
  virtual int host_alloc(void** ptr, size_t size) = 0;
  virtual int host_free(void* ptr) = 0;
  virtual int copy_async(void* dst, const void* src, size_t size, elements_copy_kind kind, elements_stream stream) = 0;

  virtual int blend_1over1(int width, int height, const uint8_t* src, uint8_t* dst, int pitch,
                           elements_stream stream, int yuva) = 0;
  virtual int blend_2to1(int width, int height, const uint8_t* src0, uint32_t alpha0_0, uint32_t alpha1_0,
                         const uint8_t* src1, uint32_t alpha0_1, uint32_t alpha1_1, uint8_t* dst, int pitch,
                         elements_stream stream, int yuva) = 0;
  virtual void blend_18to1(int width, int height, const blend_layer layers[BLEND_LAYERS], uint8_t* dst, int pitch,
                           elements_stream stream, int yuva) = 0;
};

// The backend of this process, chosen once on first use.
ElementsBackend* elements_backend();

// The backends themselves (elements_backend() picks one).
ElementsBackend* elements_backend_cuda();
ElementsBackend* elements_backend_host();
// Every call fails with the given text (no CUDA build, unknown backend).
ElementsBackend* elements_backend_unavailable(const char* why);
