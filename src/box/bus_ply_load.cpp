// Loading a playlist file into an empty bus.
#include <cerrno>

#include "bus.h"

int bus_ply_load(bus* b, const std::string& path, vantrelbox_state* st) {
  if (!b) return -EINVAL;
  // The file is read and timed before the bus is taken.
  ply* loaded = nullptr;
  int r = ply_load(&loaded, path);
  if (r < 0) {
    if (st) bus_get_state(b, st);
    return r;
  }
  bus_ply_start_time_recalc(loaded);
  // Entries made now, log lines written after the lock.
  BusRegisterBatch batch(loaded->items);
  {
    BusGuard g(b->mutex);
    ply* p = b->ply_;
    if (p->count() > 0) {
      ply_destroy(&loaded);
      if (st) bus_get_state(b, st);
      return -EEXIST;
    }
    // The bus keeps its one playlist for life: the loaded events move in.
    p->items.swap(loaded->items);
    p->total_ms = loaded->total_ms;
    if (p->count() > 0) ply_touch(p);
    b->refs.reserve(p->items.size());
    bool known = false;
    for (vantrelbox_event* ev : p->items) known |= bus_ply_register_item(b, ev, &batch) > 0;
    // Media already present may have given events their length.
    if (known) bus_ply_start_time_recalc(p);
    if (st) bus_get_state(b, st);
  }
  ply_destroy(&loaded);
  return r;
}
