// The host frame store: on machines without a GPU the matrix owner keeps
// every frame's pixels in a second System V segment, and each frame's
// handle field carries a host descriptor in place of a CUDA IPC handle.
#pragma once
#include <cstddef>
#include <cstdint>

constexpr uint32_t HOST_FRAME_MAGIC = 0x52464856;  // "VHFR"

struct host_frame_desc {
  uint32_t magic;
  int32_t shmid;    // the store segment
  uint64_t offset;  // of the frame's first byte in the store
  uint64_t size;    // bytes of the frame
};
static_assert(sizeof(host_frame_desc) <= 64, "a descriptor fits a handle field");

void host_frame_desc_write(uint8_t handle[64], const host_frame_desc& d);
// False when the handle holds no host descriptor.
bool host_frame_desc_read(const uint8_t handle[64], host_frame_desc* d);

// The owner's store: frames of frame_size bytes, back to back.
class HostFrameStore {
 public:
  HostFrameStore() = default;
  ~HostFrameStore();
  HostFrameStore(const HostFrameStore&) = delete;
  HostFrameStore& operator=(const HostFrameStore&) = delete;

  // Creates the segment (private key, mode 0660); 0 or -errno.
  int create(size_t frame_size, int frames);
  // Marks the segment for removal and detaches it.
  void remove();
  uint8_t* frame(int i) const { return base_ + static_cast<size_t>(i) * frame_size_; }
  host_frame_desc desc(int i) const;
  int shmid() const { return shmid_; }

 private:
  int shmid_ = -1;
  uint8_t* base_ = nullptr;
  size_t frame_size_ = 0;
};
