// The copy of a bus playlist that saves, snapshots and views work on, so
// the bus is held only while the copy is made. The copy's events are made
// before the lock is taken; under it only numbers and the pointers of the
// shared texts are copied.
#include <cerrno>
#include <new>

#include "bus.h"
#include "bus_reads.h"

int bus_ply_grow_copy(ply* copy, size_t n) {
  try {
    copy->items.reserve(n);
    while (copy->items.size() < n) {
      vantrelbox_event* ev = vantrelbox_event_new();
      if (!ev) return -ENOMEM;
      copy->items.push_back(ev);
    }
  } catch (const std::bad_alloc&) {
    return -ENOMEM;
  }
  return 0;
}

int bus_ply_copy(bus* b, ply** out, vantrelbox_state* st,
                 const std::function<void(const ply* copy)>& under_lock) {
  if (!b || !out) return -EINVAL;
  *out = nullptr;
  ply* copy = nullptr;
  int r = ply_new(&copy);
  if (r) return r;
  size_t want = 0;
  {
    BusGuard g(b->mutex);
    want = b->ply_->items.size();
  }
  r = bus_ply_grow_copy(copy, want);
  size_t count = 0;
  std::vector<vantrelbox_event*> spare;
  if (r == 0) {
    BusGuard g(b->mutex);
    bus_ply_start_time_settle(b->ply_);
    const std::vector<vantrelbox_event*>& src = b->ply_->items;
    // Events added in between are made now (seldom, and few).
    r = bus_ply_grow_copy(copy, src.size());
    if (r == 0) {
      for (size_t i = 0; i < src.size(); ++i) {
        vantrelbox_event* d = copy->items[i];
        const vantrelbox_event* s = src[i];
        bus_event_copy_line_fields(d, s);
        d->origin = s->origin;
        d->amend = s->amend;
        d->sys_id = s->sys_id;
        d->extra = s->extra;
        // Jobs set flags without the lock: one atomic read each.
        d->flags = event_flags(s);
      }
      count = src.size();
      if (st) bus_get_state(b, st);
      // Events the playlist lost in between are set aside (seldom), so the
      // copy holds the playlist's events only.
      if (copy->items.size() > count) {
        spare.assign(copy->items.begin() + static_cast<long>(count), copy->items.end());
        copy->items.resize(count);
      }
      if (under_lock) under_lock(copy);
    }
  }
  // Freed after the lock.
  for (vantrelbox_event* ev : spare) vantrelbox_event_unref(&ev);
  if (r) {
    ply_destroy(&copy);
    return r;
  }
  *out = copy;
  return 0;
}
