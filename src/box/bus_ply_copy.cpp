// The copy of a bus playlist that saves, snapshots and views work on, so
// the bus is held only while the copy is made, and then a piece at a time.
// The copy's events are made before the lock is taken; under it only
// numbers and the pointers of the shared texts are copied.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <new>

#include "bus.h"
#include "bus_reads.h"

void bus_event_copy_line_fields(vantrelbox_event* d, const vantrelbox_event* s) {
  d->event_type = s->event_type;
  d->start_time = s->start_time;
  d->media_id = s->media_id;
  d->title = s->title;
  d->mark_in = s->mark_in;
  d->mark_out = s->mark_out;
  d->duration = s->duration;
  d->assets = s->assets;
  d->start = s->start;
  d->start_mode = s->start_mode;
  d->date_text = s->date_text;
  d->second_id = s->second_id;
  d->audio_map = s->audio_map;
  d->audio_amp = s->audio_amp;
  d->ar = s->ar;
  d->pairs = s->pairs;
}

namespace {

// Events copied under one hold of the lock: a fraction of a millisecond,
// so the scheduler's pass and the clients' reads go on between pieces.
constexpr size_t kPiece = 1000;
// Copies started again because the playlist changed meanwhile, before the
// last one is made under one hold.
constexpr int kTries = 3;

void copy_event(vantrelbox_event* d, const vantrelbox_event* s) {
  bus_event_copy_line_fields(d, s);
  d->origin = s->origin;
  d->amend = s->amend;
  d->sys_id = s->sys_id;
  d->extra = s->extra;
  // Jobs set flags without the lock: one atomic read each.
  d->flags = event_flags(s);
}

}  // namespace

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

int bus_ply_walk_pieces(bus* b, size_t piece, const bus_walk_begin_fn& begin, const bus_walk_piece_fn& each,
                        vantrelbox_state* st, int* amend) {
  for (int tries = 0;; ++tries) {
    // The last try walks everything under its first hold.
    const size_t step = tries < kTries ? std::max<size_t>(piece, 1) : SIZE_MAX;
    int seen = 0;
    size_t count = 0, done = 0;
    bool changed = false;
    do {
      BusGuard g(b->mutex);
      const ply* p = b->ply_;
      if (done == 0) {
        bus_ply_start_time_settle(b->ply_);
        seen = p->amend;
        count = p->items.size();
        if (begin) {
          int r = begin(count);
          if (r < 0) return r;
        }
      } else if (p->amend != seen || p->items.size() != count) {
        changed = true;
        break;
      }
      size_t end = done + std::min(step, count - done);
      each(p, done, end);
      done = end;
      if (done == count) {
        if (st) bus_get_state(b, st);
        if (amend) *amend = seen;
      }
    } while (done < count);
    if (!changed) return static_cast<int>(count);
  }
}

int bus_ply_copy_pieces(bus* b, ply* copy, bus_copy_event_fn fill, const bus_copy_piece_fn& under_lock,
                        vantrelbox_state* st, int* amend) {
  size_t want = 0;
  {
    BusGuard g(b->mutex);
    want = b->ply_->items.size();
  }
  if (bus_ply_grow_copy(copy, want)) return -ENOMEM;
  return bus_ply_walk_pieces(
      b, kPiece,
      // Events added since the first look are made now (seldom, and few).
      [copy](size_t count) { return bus_ply_grow_copy(copy, count); },
      [&](const ply* p, size_t first, size_t end) {
        for (size_t i = first; i < end; ++i) fill(copy->items[i], p->items[i]);
        if (under_lock) under_lock(copy, first, end);
      },
      st, amend);
}

int bus_ply_copy(bus* b, ply** out, vantrelbox_state* st, const bus_copy_piece_fn& under_lock) {
  if (!b || !out) return -EINVAL;
  *out = nullptr;
  ply* copy = nullptr;
  int r = ply_new(&copy);
  if (r) return r;
  r = bus_ply_copy_pieces(b, copy, copy_event, under_lock, st, nullptr);
  if (r < 0) {
    ply_destroy(&copy);
    return r;
  }
  // Events the playlist lost in between go (seldom), so the copy holds the
  // playlist's events only; freed after the lock.
  for (size_t i = static_cast<size_t>(r); i < copy->items.size(); ++i) vantrelbox_event_unref(&copy->items[i]);
  copy->items.resize(static_cast<size_t>(r));
  *out = copy;
  return 0;
}
