// Playlist edits the scheduler makes, finding events by sys_id and the
// next fixed event, and how the bus's edits keep both indexes current.
#include <algorithm>

#include "bus.h"

namespace {

// The cued, played and taken events a pass looks for are nearly always
// among the first few: found there without the index.
constexpr int kHeadWindow = 8;
// Moves an index follows before it is made again: a lookup applies each.
constexpr size_t kMovesMax = 64;

bus_sys_index& sys(bus* b) { return b->sys_index; }

void make_index(bus* b) {
  ply* p = b->ply_;
  bus_sys_index& x = sys(b);
  x.at.clear();
  x.moves.clear();
  x.noted = 0;
  x.at.reserve(p->items.size());
  for (int i = 0; i < p->count(); ++i) x.at[p->items[static_cast<size_t>(i)]->sys_id] = {i, 0};
  x.shape = p->shape;
  x.count = p->count();
}

// The index now of an event noted at index i before moves[from..]; -1
// when one of them deleted it.
int follow_moves(const bus_sys_index& x, int i, int from) {
  for (size_t k = static_cast<size_t>(from); k < x.moves.size(); ++k) {
    auto [at, n] = x.moves[k];
    if (n > 0) {
      if (i >= at) i += n;
    } else if (i >= at - n) {
      i += n;
    } else if (i >= at) {
      return -1;
    }
  }
  return i;
}

// Notes where an event stands now, after the moves so far.
void note_event(bus_sys_index& x, int64_t sys_id, int index) {
  x.noted = static_cast<int>(x.moves.size());
  x.at[sys_id] = {index, x.noted};
}

// Whether the index holds for the playlist as it stands (a change that
// neither moved the shape nor went through the bus's edits changes the
// count all the same: a load into the empty playlist).
bool index_valid(bus* b) { return sys(b).shape == b->ply_->shape && sys(b).count == b->ply_->count(); }

// Notes a move of n events at index at (dropped once it has followed
// enough of them); call it once the playlist has made it.
void note_move(bus* b, int at, int n, bool valid) {
  bus_sys_index& x = sys(b);
  if (!valid) return;
  x.count += n;
  // Deletes at one index one after the other (the head the scheduler
  // plays off) are one move, unless an event was noted in between.
  if (n < 0 && !x.moves.empty() && x.moves.back().first == at && x.moves.back().second < 0 &&
      x.noted != static_cast<int>(x.moves.size())) {
    x.moves.back().second += n;
    return;
  }
  if (x.moves.size() >= kMovesMax) {
    x.shape = -1;
    x.at.clear();
    x.moves.clear();
    return;
  }
  x.moves.emplace_back(at, n);
}

// The event an edit put at index, with its sys_id; NULL outside.
vantrelbox_event* new_event_at(ply* p, int index) {
  if (index < 0 || index >= p->count()) return nullptr;
  vantrelbox_event* ev = p->items[static_cast<size_t>(index)];
  if (ev->sys_id == 0) ev->sys_id = bus_sys_id_next();
  return ev;
}

// After an edit of the events from index first (last: where the change
// ends) that added events (negative: took them away) and delta ms of
// length: the starts from there are noted stale, the total and the end
// move along. The end moves by delta alone
// when only follow events lie from first to the end and no fixed event
// came or went.
void timing_edited(ply* p, int first, int last, int added, int64_t delta, bool fixed_touched) {
  p->total_ms += static_cast<int>(delta);
  bus_ply_start_time_stale(p, first, last, std::max(added, 0));
  // Kinds that no change kept (a load moves events in without them) are
  // made once here, the next edits keep them.
  const ply_kinds& k = bus_ply_kinds(p);
  bool chain = !fixed_touched && first >= 1 && (k.fixed_at.empty() || k.fixed_at.back() < first);
  bus_ply_end_moved(p, delta, added, chain);
}

int find_noted(bus* b, int64_t sys_id) {
  ply* p = b->ply_;
  bus_sys_index& x = sys(b);
  if (!index_valid(b)) make_index(b);
  auto it = x.at.find(sys_id);
  if (it == x.at.end()) return -2;
  int i = follow_moves(x, it->second.first, it->second.second);
  if (i < 0 || i >= p->count() || p->items[static_cast<size_t>(i)]->sys_id != sys_id) return -1;
  return i;
}

}  // namespace

int bus_ply_find(bus* b, int64_t sys_id) {
  BusGuard g(b->mutex);
  const ply_events& items = b->ply_->items;
  for (size_t i = 0; i < items.size() && i < static_cast<size_t>(kHeadWindow); ++i)
    if (items[i]->sys_id == sys_id) return static_cast<int>(i);
  int i = find_noted(b, sys_id);
  if (i != -1) return i;
  // A change the index did not follow: made again, and asked once more.
  sys(b).shape = -1;
  i = find_noted(b, sys_id);
  return i < 0 ? -2 : i;
}

int bus_ply_next_fixed_cached(bus* b, int first) {
  BusGuard g(b->mutex);
  ply* p = b->ply_;
  const ply_kinds& kinds = bus_ply_kinds(p);
  if (!kinds.fixed_at.empty()) bus_ply_start_time_settle(p, kinds.fixed_at.back());
  int k = first ? 1 : 0;
  // Found again only when the fixed events or one of their starts changed.
  if (b->fixed_seen[k] == kinds.version && b->fixed_moves_seen[k] == p->fixed_moves) return b->cache_fixed[k];
  int best = -2;
  for (int i : kinds.fixed_at) {
    if (i < k) continue;
    // On equal starts the event further down the list wins.
    if (best < 0 || p->items[static_cast<size_t>(i)]->start <= p->items[static_cast<size_t>(best)]->start) best = i;
  }
  b->cache_fixed[k] = best;
  b->fixed_seen[k] = kinds.version;
  b->fixed_moves_seen[k] = p->fixed_moves;
  return best;
}

void bus_ply_inserted(bus* b, int index) {
  BusGuard g(b->mutex);
  ply* p = b->ply_;
  vantrelbox_event* ev = new_event_at(p, index);
  if (!ev) return;
  // The playlist holds it already: the indexes were made for one less.
  bus_sys_index& x = sys(b);
  bool valid = x.shape == p->shape && x.count + 1 == p->count();
  note_move(b, index, 1, valid);
  if (valid && x.shape == p->shape) note_event(x, ev->sys_id, index);
  ply_kinds& k = p->kinds;
  if (k.shape == p->shape && k.count + 1 == p->count()) {
    auto it = std::lower_bound(k.fixed_at.begin(), k.fixed_at.end(), index);
    for (auto j = it; j != k.fixed_at.end(); ++j) ++*j;
    if (ev->start_mode == 'F') k.fixed_at.insert(it, index);
    bus_ply_kinds_count(k, ev, 1);
    ++k.count;
  }
  ++k.version;
  timing_edited(p, index, index, 1, bus_ply_event_ms(ev), ev->start_mode == 'F');
}

void bus_ply_delete_at(bus* b, const std::vector<int>& indexes) {
  BusGuard g(b->mutex);
  ply* p = b->ply_;
  std::vector<int> gone;
  for (int i : indexes)
    if (i >= 0 && i < p->count() && (gone.empty() || i > gone.back())) gone.push_back(i);
  if (gone.empty()) return;
  bus_sys_index& x = sys(b);
  bool valid = index_valid(b);
  ply_kinds& k = p->kinds;
  bool fixed = bus_ply_kinds_valid(p);
  int64_t delta = 0;
  bool fixed_gone = false;
  // Runs of neighbours go at once, from the back: the indexes before each
  // stay as they are.
  for (size_t end = gone.size(); end > 0;) {
    size_t begin = end - 1;
    while (begin > 0 && gone[begin - 1] + 1 == gone[begin]) --begin;
    int a = gone[begin], n = static_cast<int>(end - begin);
    for (int i = a; i < a + n; ++i) {
      vantrelbox_event*& ev = p->items[static_cast<size_t>(i)];
      delta -= bus_ply_event_ms(ev);
      fixed_gone |= ev->start_mode == 'F';
      if (valid) x.at.erase(ev->sys_id);
      if (fixed) bus_ply_kinds_count(k, ev, -1);
      vantrelbox_event_unref(&ev);
    }
    p->items.erase(p->items.begin() + a, p->items.begin() + a + n);
    p->amend += n;  // one change per event, as the container counts them
    note_move(b, a, -n, valid);
    if (fixed) {
      auto f = std::lower_bound(k.fixed_at.begin(), k.fixed_at.end(), a);
      auto z = std::lower_bound(f, k.fixed_at.end(), a + n);
      f = k.fixed_at.erase(f, z);
      for (; f != k.fixed_at.end(); ++f) *f -= n;
      k.count -= n;
    }
    end = begin;
  }
  ++k.version;
  // The event after each deleted one starts elsewhere now: from the first
  // deleted index up to where the follower of the last one stands.
  int first = gone.front();
  int last = gone.back() - static_cast<int>(gone.size()) + 1;
  timing_edited(p, first, std::max(first, last), -static_cast<int>(gone.size()), delta, fixed_gone);
}

void bus_ply_replaced(bus* b, int index, vantrelbox_event* old) {
  BusGuard g(b->mutex);
  ply* p = b->ply_;
  vantrelbox_event* ev = new_event_at(p, index);
  if (!ev) return;
  bus_sys_index& x = sys(b);
  if (index_valid(b)) {
    if (old) x.at.erase(old->sys_id);
    note_event(x, ev->sys_id, index);
  }
  ply_kinds& k = p->kinds;
  if (bus_ply_kinds_valid(p)) {
    if (old) bus_ply_kinds_count(k, old, -1);
    bus_ply_kinds_count(k, ev, 1);
    auto it = std::lower_bound(k.fixed_at.begin(), k.fixed_at.end(), index);
    bool was = it != k.fixed_at.end() && *it == index;
    if (ev->start_mode == 'F' && !was)
      k.fixed_at.insert(it, index);
    else if (ev->start_mode != 'F' && was)
      k.fixed_at.erase(it);
  }
  ++k.version;
  int64_t delta = bus_ply_event_ms(ev) - (old ? bus_ply_event_ms(old) : 0);
  timing_edited(p, index, index, 0, delta, ev->start_mode == 'F' || (old && old->start_mode == 'F'));
}

void bus_ply_made_fixed(bus* b, int index) {
  BusGuard g(b->mutex);
  ply* p = b->ply_;
  if (index < 0 || index >= p->count()) return;
  p->items[static_cast<size_t>(index)]->start_mode = 'F';
  ply_kinds& k = p->kinds;
  if (bus_ply_kinds_valid(p)) {
    auto it = std::lower_bound(k.fixed_at.begin(), k.fixed_at.end(), index);
    if (it == k.fixed_at.end() || *it != index) k.fixed_at.insert(it, index);
  }
  ++k.version;
  timing_edited(p, index, index, 0, 0, true);
}

const int* bus_ply_type_counts(bus* b) {
  BusGuard g(b->mutex);
  return bus_ply_kinds(b->ply_).types.data();
}

int bus_ply_delete_range(bus* b, int first, int last, vantrelbox_state* st) {
  LogLines lines;  // written once the bus is free again
  BusGuard g(b->mutex);
  ply* p = b->ply_;
  if (first < 0) first = 0;
  if (last >= p->count()) last = p->count() - 1;
  if (first <= last) {
    std::vector<int> gone;
    for (int i = first; i <= last; ++i) {
      bus_ply_unregister_item(b, p->items[static_cast<size_t>(i)], &lines);
      gone.push_back(i);
    }
    bus_ply_delete_at(b, gone);
  }
  if (st) bus_get_state(b, st);
  return 0;
}
