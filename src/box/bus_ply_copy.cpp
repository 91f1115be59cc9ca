// The copy of a bus playlist that saves, snapshots and views work on, so
// the bus is held only while the copy is made.
#include <cerrno>

#include "bus.h"

int bus_ply_copy(bus* b, ply** out, vantrelbox_state* st) {
  if (!b || !out) return -EINVAL;
  *out = nullptr;
  BusGuard g(b->mutex);
  const ply* p = b->ply_;
  int r = ply_clone(p, out);
  if (r) return r;
  // Jobs set flags without the lock: the copy takes each as one atomic read.
  for (size_t i = 0; i < p->items.size(); ++i) (*out)->items[i]->flags = event_flags(p->items[i]);
  if (st) bus_get_state(b, st);
  return 0;
}
