// Snapshot slots: taking, filling, reading, writing and freeing them.
#include "bus_snapshot.h"

#include <cerrno>

#include "box_time.h"
#include "log.h"

namespace {

bool slot_valid(int slot) { return slot >= 0 && slot < BUS_SNAPSHOTS; }

void fill_state(bus* b, vantrelbox_state* st) {
  if (st) bus_get_state(b, st);
}

// Puts *p into the lowest free slot (taking it over); the slot, or -12
// with *p left to the caller. Under the bus lock.
int take_slot(bus* b, ply** p) {
  for (int i = 0; i < BUS_SNAPSHOTS; ++i) {
    if (b->snapshots[static_cast<size_t>(i)]) continue;
    b->snapshots[static_cast<size_t>(i)] = *p;
    *p = nullptr;
    return i;
  }
  return -ENOMEM;
}

// Slot choice with the lock taken here; a playlist left without a slot is
// freed after the lock.
int store(bus* b, ply* p, vantrelbox_state* st) {
  int r;
  {
    BusGuard g(b->mutex);
    r = take_slot(b, &p);
    fill_state(b, st);
  }
  if (p) ply_destroy(&p);
  return r;
}

}  // namespace

int bus_snapshot_new(bus* b, vantrelbox_state* st) {
  if (!b) return -EINVAL;
  ply* p = nullptr;
  int r = ply_new(&p);
  if (r) {
    fill_state(b, st);
    return r;
  }
  return store(b, p, st);
}

int bus_snapshot_curr(bus* b, vantrelbox_state* st) {
  if (!b) return -EINVAL;
  {
    // With every slot taken, no copy of a long playlist is made for nothing.
    BusGuard g(b->mutex);
    bool any_free = false;
    for (const ply* s : b->snapshots) any_free |= !s;
    if (!any_free) {
      fill_state(b, st);
      return -ENOMEM;
    }
  }
  ply* p = nullptr;
  int r = bus_ply_copy(b, &p, nullptr);
  if (r) {
    fill_state(b, st);
    return r;
  }
  return store(b, p, st);
}

int bus_snapshot_load(bus* b, const std::string& path, vantrelbox_state* st) {
  if (!b) return -EINVAL;
  ply* p = nullptr;
  int r = bus_ply_read(path, &p);
  if (r < 0) {
    fill_state(b, st);
    return r;
  }
  return store(b, p, st);
}

int bus_snapshot_save(bus* b, int slot, const std::string& path, vantrelbox_state* st) {
  if (!b) return -EINVAL;
  ply* copy = nullptr;
  {
    BusGuard g(b->mutex);
    fill_state(b, st);
    if (!slot_valid(slot) || !b->snapshots[static_cast<size_t>(slot)]) return -EINVAL;
    int r = ply_clone(b->snapshots[static_cast<size_t>(slot)], &copy);
    if (r) return r;
  }
  // Written as the slot holds it: events added by a peer carry no start of
  // their own, and their times are what the receiving box reads.
  int r = ply_save(copy, path);
  ply_destroy(&copy);
  if (r < 0)
    log_msg(LOG_ERROR, "%s[%d]: saving slot %d to [%s] failed, r=%d", "bus_snapshot_save", b->index, slot, path.c_str(),
            r);
  return r;
}

int bus_snapshot_destroy(bus* b, int slot, vantrelbox_state* st) {
  if (!b) return -EINVAL;
  ply* p = nullptr;
  {
    BusGuard g(b->mutex);
    fill_state(b, st);
    if (!slot_valid(slot) || !b->snapshots[static_cast<size_t>(slot)]) return -EINVAL;
    std::swap(p, b->snapshots[static_cast<size_t>(slot)]);
  }
  // A long snapshot is freed without holding the bus.
  ply_destroy(&p);
  return 0;
}

int bus_snapshot_add_event(bus* b, int slot, const std::string& line, vantrelbox_state* st) {
  if (!b) return -EINVAL;
  if (!slot_valid(slot)) {
    fill_state(b, st);
    return -EINVAL;
  }
  // Parsed before the lock; a line that does not parse is dropped quietly.
  vantrelbox_event* ev = vantrelbox_event_parse_line(line);
  int r = 0;
  {
    BusGuard g(b->mutex);
    ply* p = b->snapshots[static_cast<size_t>(slot)];
    if (!p) {
      r = -ENOENT;
    } else if (ev) {
      ev->origin.clear();
      ev->sys_id = 0;
      ev->amend = 0;
      int i = ply_insert(p, ev, -1, 0);
      if (i < 0) r = i;
    }
    fill_state(b, st);
  }
  if (ev) vantrelbox_event_unref(&ev);
  return r;
}

int bus_snapshot_get_event(bus* b, int slot, int index, std::string* line, vantrelbox_state* st) {
  if (!b) return -EINVAL;
  vantrelbox_event* ev = nullptr;
  {
    BusGuard g(b->mutex);
    fill_state(b, st);
    if (!slot_valid(slot) || index < 0) return -EINVAL;
    const ply* p = b->snapshots[static_cast<size_t>(slot)];
    if (!p) return -ENOENT;
    if (index >= p->count()) return -ERANGE;
    ev = vantrelbox_event_clone(p->items[static_cast<size_t>(index)]);
    if (!ev) return -ENOMEM;
  }
  // An event that was never timed (loaded from a file or added by a peer)
  // keeps the time it came with instead of the clock's zero.
  if (ev->start != 0) ev->start_time = tv_to_tc_text(ev->start);
  if (line) *line = vantrelbox_event_line(ev);
  vantrelbox_event_unref(&ev);
  return 0;
}
