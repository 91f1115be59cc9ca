// Playlist edits the scheduler makes, and finding events by sys_id.
#include "bus.h"

namespace {

// The cued, played and taken events a pass looks for are nearly always
// among the first few: found there without the index.
constexpr int kHeadWindow = 8;

// The sys_id index, renewed when the playlist changed since it was made.
void renew_cache(bus* b) {
  ply* p = b->ply_;
  int amend = p->amend;
  if (amend == b->cache_amend && p->count() == b->cache_count) return;
  b->cache_index.clear();
  b->cache_index.reserve(p->items.size());
  for (int i = 0; i < p->count(); ++i) b->cache_index[p->items[static_cast<size_t>(i)]->sys_id] = i;
  b->cache_amend = amend;
  b->cache_count = p->count();
}

// The next fixed events, renewed the same way.
void renew_fixed(bus* b) {
  ply* p = b->ply_;
  int amend = p->amend;
  if (amend == b->fixed_amend && p->count() == b->fixed_count) return;
  b->cache_fixed[0] = bus_ply_next_fixed(p->count(), p->items.data(), 0);
  b->cache_fixed[1] = bus_ply_next_fixed(p->count(), p->items.data(), 1);
  b->fixed_amend = amend;
  b->fixed_count = p->count();
}

}  // namespace

int bus_ply_find(bus* b, int64_t sys_id) {
  BusGuard g(b->mutex);
  const std::vector<vantrelbox_event*>& items = b->ply_->items;
  for (size_t i = 0; i < items.size() && i < static_cast<size_t>(kHeadWindow); ++i)
    if (items[i]->sys_id == sys_id) return static_cast<int>(i);
  renew_cache(b);
  auto it = b->cache_index.find(sys_id);
  if (it == b->cache_index.end()) return -2;
  // A counter bumped by a job between renewals never moves events, but
  // check the answer all the same.
  if (it->second >= b->ply_->count() || b->ply_->items[static_cast<size_t>(it->second)]->sys_id != sys_id) {
    b->cache_amend = -1;
    renew_cache(b);
    it = b->cache_index.find(sys_id);
    if (it == b->cache_index.end()) return -2;
  }
  return it->second;
}

int bus_ply_next_fixed_cached(bus* b, int first) {
  BusGuard g(b->mutex);
  renew_fixed(b);
  return b->cache_fixed[first ? 1 : 0];
}

int bus_ply_delete_range(bus* b, int first, int last, vantrelbox_state* st) {
  LogLines lines;  // written once the bus is free again
  BusGuard g(b->mutex);
  ply* p = b->ply_;
  if (first < 0) first = 0;
  if (last >= p->count()) last = p->count() - 1;
  if (first <= last) {
    for (int i = first; i <= last; ++i) bus_ply_unregister_item(b, p->items[static_cast<size_t>(i)], &lines);
    for (int i = last; i >= first; --i) ply_delete(p, i);
    bus_ply_start_time_recalc(p);
  }
  if (st) bus_get_state(b, st);
  return 0;
}
