// The program's instance record.
#include <new>

#include "box_ctx.h"

int box_ctx_new(box_ctx** out) {
  if (!out) return -22;
  *out = new (std::nothrow) box_ctx();
  return *out ? 0 : -12;
}

int box_ctx_free(box_ctx** owner) {
  if (!owner || !*owner) return -22;
  // The caller's pointer is cleared before the record goes, so a second call returns -22 instead
  // of deleting it twice.
  box_ctx* ctx = *owner;
  *owner = nullptr;
  for (int i = 0; i < ctx->bus_count; ++i) {
    bus*& b = ctx->buses[static_cast<size_t>(i)];
    if (b) bus_destroy(&b);
  }
  delete ctx;
  return 0;
}
