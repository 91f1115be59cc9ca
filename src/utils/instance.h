// The instance-record convention: all of a program's state in one record,
// created at start, with a recursive mutex at its head.
#pragma once
#include <mutex>

struct service_instance_base {
  std::recursive_mutex lock;
};

// Takes the record and clears the owner pointer: -22 for a null argument,
// -12 when it was already null, 0 after freeing it. Safe to call twice.
template <class T>
int utils_ctx_free(T** owner) {
  if (!owner) return -22;
  T* rec = *owner;
  *owner = nullptr;
  if (!rec) return -12;
  delete rec;
  return 0;
}
