/*
 * Keeps the pixels of every frame in one private System V segment and describes each frame by
 * segment id, offset and size, small enough to travel in a 64-byte handle field.
 */
#include "host_frame_store.h"

#include <sys/ipc.h>
#include <sys/shm.h>

#include <cerrno>
#include <cstring>

void host_frame_desc_write(uint8_t handle[64], const host_frame_desc& d) {
  // The descriptor takes 24 bytes; clearing first leaves the other 40 as zeros.
  memset(handle, 0, 64);
  memcpy(handle, &d, sizeof d);
}

bool host_frame_desc_read(const uint8_t handle[64], host_frame_desc* d) {
  memcpy(d, handle, sizeof *d);
  return d->magic == HOST_FRAME_MAGIC;
}

HostFrameStore::~HostFrameStore() {
  if (base_) shmdt(base_);
}

int HostFrameStore::create(size_t frame_size, int frames) {
  size_t total = frame_size * static_cast<size_t>(frames);
  int id = shmget(IPC_PRIVATE, total, IPC_CREAT | 0660);
  if (id < 0) return -errno;
  void* addr = shmat(id, nullptr, 0);
  if (addr == reinterpret_cast<void*>(-1)) {
    int e = errno;
    // A System V segment outlives its creator, so a failed attach must remove it here.
    shmctl(id, IPC_RMID, nullptr);
    return -e;
  }
  shmid_ = id;
  base_ = static_cast<uint8_t*>(addr);
  frame_size_ = frame_size;
  return 0;
}

void HostFrameStore::remove() {
  if (shmid_ >= 0) shmctl(shmid_, IPC_RMID, nullptr);
  if (base_) shmdt(base_);
  base_ = nullptr;
  shmid_ = -1;
}

host_frame_desc HostFrameStore::desc(int i) const {
  return host_frame_desc{HOST_FRAME_MAGIC, shmid_, static_cast<uint64_t>(i) * frame_size_, frame_size_};
}
