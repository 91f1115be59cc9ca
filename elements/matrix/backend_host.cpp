// The host backend: frames live in the matrix owner's host frame store,
// "device" memory is ordinary memory, streams do nothing (every call is
// done when it returns) and the blends run on the CPU launchers.
#include <sys/ipc.h>
#include <sys/shm.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include "blend_cpu.h"
#include "elements_backend.h"
#include "host_frame_store.h"

namespace {

// One attached shared memory segment, shared by the frames opened in it. The base and size let
// ipc_close find the segment a pointer belongs to.
struct StoreMapping {
  uint8_t* base = nullptr;
  size_t size = 0;
  int opened = 0;  // frames open in it
};

// The table of attached segments is the only state kept here, so only ipc_open and ipc_close take
// the lock.
class HostBackend : public ElementsBackend {
 public:
  const char* name() const override { return "host"; }
  const char* error_string(int result) const override {
    switch (result) {
      case ELEMENTS_SUCCESS: return "no error";
      case ELEMENTS_ERROR_INVALID_VALUE: return "invalid argument";
      case ELEMENTS_ERROR_MEMORY_ALLOCATION: return "out of memory";
      case ELEMENTS_ERROR_INVALID_HANDLE: return "invalid resource handle";
      default: return "unknown error";
    }
  }

  int get_device(int* device) override {
    *device = 0;
    return 0;
  }
  int set_device(int) override { return 0; }
  int get_properties(elements_device_props* p, int) override {
    // Fields not set below read as 0.
    memset(p, 0, sizeof *p);
    strcpy(p->name, "host");
    p->maxThreadsPerBlock = 1024;
    p->maxThreadsDim[0] = 1024;
    p->maxThreadsDim[1] = 1024;
    p->maxThreadsDim[2] = 64;
    p->warpSize = 32;
    p->textureAlignment = 512;
    // Must be non-zero for blendbench to go on past its mapping check.
    p->canMapHostMemory = 1;
    return 0;
  }
  int set_device_flags_map_host() override { return 0; }

  int driver_init() override { return 0; }
  int context_create(void** ctx, unsigned, int) override {
    *ctx = this;
    return 0;
  }
  int context_destroy(void*) override { return 0; }

  // Only host descriptors map: a CUDA IPC handle means nothing here.
  int ipc_open(void** ptr, const uint8_t handle[64]) override {
    host_frame_desc d;
    if (!host_frame_desc_read(handle, &d)) return ELEMENTS_ERROR_INVALID_HANDLE;
    // Held over the lookup, the attach and the count, so two threads cannot attach one segment
    // twice and a close cannot detach it in between.
    std::lock_guard<std::mutex> g(mutex_);
    auto it = stores_.find(d.shmid);
    if (it == stores_.end()) {
      shmid_ds st;
      if (shmctl(d.shmid, IPC_STAT, &st) != 0) return ELEMENTS_ERROR_INVALID_HANDLE;
      void* addr = shmat(d.shmid, nullptr, 0);
      // shmat reports failure as -1, not as NULL.
      if (addr == reinterpret_cast<void*>(-1)) return ELEMENTS_ERROR_INVALID_HANDLE;
      it = stores_.emplace(d.shmid, StoreMapping{static_cast<uint8_t*>(addr), st.shm_segsz, 0}).first;
    }
    StoreMapping& s = it->second;
    // The frame must lie wholly inside the segment. Subtracting avoids a sum that could wrap, and
    // the first test keeps the difference from going below 0: in 1000 bytes, offset 900 with size
    // 200 is refused as 200 > 100.
    if (d.offset > s.size || d.size > s.size - d.offset) {
      // A count of 0 means this call attached the segment, so it is undone here; with other frames
      // open the mapping has to stay.
      if (s.opened == 0) {
        shmdt(s.base);
        stores_.erase(it);
      }
      return ELEMENTS_ERROR_INVALID_HANDLE;
    }
    s.opened++;
    *ptr = s.base + d.offset;
    return 0;
  }
  // The segment is found by address range, so a pointer anywhere inside it will do. Each
  // successful ipc_open needs one close, as the count is per segment, not per frame.
  int ipc_close(void* ptr) override {
    std::lock_guard<std::mutex> g(mutex_);
    auto* p = static_cast<uint8_t*>(ptr);
    for (auto it = stores_.begin(); it != stores_.end(); ++it) {
      StoreMapping& s = it->second;
      if (p < s.base || p >= s.base + s.size) continue;
      if (--s.opened == 0) {
        // Detaching comes before the erase because s refers into the entry. From here on pointers
        // into this mapping are invalid.
        shmdt(s.base);
        stores_.erase(it);
      }
      return 0;
    }
    return ELEMENTS_ERROR_INVALID_VALUE;
  }

  int stream_create(elements_stream* stream) override {
    *stream = this;  // any non-NULL value: work is done when a call returns
    return 0;
  }
  int stream_destroy(elements_stream) override { return 0; }
  int stream_synchronize(elements_stream) override { return 0; }

  int device_alloc(void** ptr, size_t size) override {
    *ptr = nullptr;
    // A size of 0 asks for 1 byte, so success still gives a pointer that device_free can take.
    if (posix_memalign(ptr, 256, size ? size : 1) != 0) return ELEMENTS_ERROR_MEMORY_ALLOCATION;
    return 0;
  }
  int device_free(void* ptr) override {
    free(ptr);
    return 0;
  }
  // Host and device memory come from the same allocator here.
  int host_alloc(void** ptr, size_t size) override { return device_alloc(ptr, size); }
  int host_free(void* ptr) override { return device_free(ptr); }
  int copy_async(void* dst, const void* src, size_t size, elements_copy_kind, elements_stream) override {
    // The direction is ignored since both ends are ordinary memory. An empty copy succeeds even
    // with NULL pointers, and memmove allows the ranges to overlap.
    if (size && (!dst || !src)) return ELEMENTS_ERROR_INVALID_VALUE;
    if (size) memmove(dst, src, size);
    return 0;
  }

  int blend_1over1(int width, int height, const uint8_t* src, uint8_t* dst, int pitch, elements_stream,
                   int yuva) override {
    return cpu_blend_1over1(width, height, src, dst, pitch, yuva);
  }
  int blend_2to1(int width, int height, const uint8_t* src0, uint32_t alpha0_0, uint32_t alpha1_0,
                 const uint8_t* src1, uint32_t alpha0_1, uint32_t alpha1_1, uint8_t* dst, int pitch, elements_stream,
                 int yuva) override {
    return cpu_blend_2to1(width, height, src0, alpha0_0, alpha1_0, src1, alpha0_1, alpha1_1, dst, pitch, yuva);
  }
  void blend_18to1(int width, int height, const blend_layer layers[BLEND_LAYERS], uint8_t* dst, int pitch,
                   elements_stream, int yuva) override {
    cpu_blend_18to1(width, height, layers, dst, pitch, yuva);
  }

 private:
  std::mutex mutex_;
  // Keyed by shmid, so frames of one segment share one attachment.
  std::map<int, StoreMapping> stores_;
};

}  // namespace

ElementsBackend* elements_backend_host() {
  static HostBackend* backend = new HostBackend();  // lives as long as the process
  return backend;
}
