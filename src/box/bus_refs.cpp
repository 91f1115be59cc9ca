#include "bus_refs.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <new>

namespace {

std::string slash_led(const std::string& object) {
  if (!object.empty() && object[0] == '/') return object;
  std::string s(1, '/');
  return s += object;
}

bus_ref* as_ref(librefs_entry* e) { return static_cast<bus_ref*>(e); }
const bus_ref* as_ref(const librefs_entry* e) { return static_cast<const bus_ref*>(e); }

}  // namespace

bus_ref* BusObjectIndex::find(std::string_view name, size_t hash) const {
  if (places_.empty()) return nullptr;
  const size_t mask = places_.size() - 1;
  for (size_t at = hash & mask;; at = (at + 1) & mask) {
    const Place& p = places_[at];
    if (!p.e) return nullptr;
    if (p.hash == hash && p.e->object == name) return p.e;
  }
}

void BusObjectIndex::put(bus_ref* e) {
  reserve(1);
  const size_t mask = places_.size() - 1;
  for (size_t at = e->hash & mask;; at = (at + 1) & mask) {
    Place& p = places_[at];
    if (!p.e) {
      p = Place{e->hash, e};
      ++used_;
      return;
    }
    if (p.hash == e->hash && p.e->object == e->object) {
      p.e = e;
      return;
    }
  }
}

void BusObjectIndex::erase(const bus_ref* e) {
  if (places_.empty()) return;
  const size_t mask = places_.size() - 1;
  size_t at = e->hash & mask;
  while (places_[at].e != e) {
    if (!places_[at].e) return;
    at = (at + 1) & mask;
  }
  // Later places of the same run move up into the hole when their home
  // lies at or before it, so every name is still found from its home.
  size_t hole = at;
  for (size_t next = (hole + 1) & mask; places_[next].e; next = (next + 1) & mask) {
    size_t home = places_[next].hash & mask;
    if (((next - home) & mask) >= ((next - hole) & mask)) {
      places_[hole] = places_[next];
      hole = next;
    }
  }
  places_[hole] = Place{};
  --used_;
}

void BusObjectIndex::clear() {
  places_.clear();
  used_ = 0;
}

void BusObjectIndex::reserve(size_t n) {
  // At most half the places are used: a name is found within a probe or two.
  if (2 * (used_ + n) > places_.size()) grow(std::bit_ceil(std::max<size_t>(64, 2 * (used_ + n))));
}

void BusObjectIndex::grow(size_t places) {
  std::vector<Place> old(places);
  old.swap(places_);
  const size_t mask = places_.size() - 1;
  for (const Place& p : old) {
    if (!p.e) continue;
    size_t at = p.hash & mask;
    while (places_[at].e) at = (at + 1) & mask;
    places_[at] = p;
  }
}

void bus_ref_events::reserve(size_t n) {
  if (n <= cap_) return;
  auto* grown = new vantrelbox_event*[n];
  std::copy(begin(), end(), grown);
  delete[] heap_;
  heap_ = grown;
  cap_ = n;
}

vantrelbox_event** bus_ref_events::erase(vantrelbox_event** first, vantrelbox_event** last) {
  vantrelbox_event** to = std::copy(last, end(), first);
  size_ = static_cast<size_t>(to - data());
  return first;
}

bus_ref* BusRefs::make(std::string_view object) { return make(object, BusObjectIndex::hash_of(object)); }

bus_ref* BusRefs::make(std::string_view object, size_t hash) {
  auto* e = new (std::nothrow) bus_ref();
  if (!e) return nullptr;
  e->object = object;
  e->hash = hash;
  e->ref = 1;
  return e;
}

int BusRefs::position(const librefs_entry* e) const {
  const bus_ref* r = as_ref(e);
  if (r->list < 0) return -ENOENT;
  const std::vector<librefs_entry*>& v = lists_[r->list]->entries;
  auto pos = std::lower_bound(v.begin(), v.end(), r->seq,
                              [](const librefs_entry* x, uint64_t s) { return as_ref(x)->seq < s; });
  if (pos == v.end() || *pos != e) return -ENOENT;
  return static_cast<int>(pos - v.begin());
}

int BusRefs::find_object(int which, const std::string& name, librefs_entry** entry) const {
  // The same first match as a walk of the list: of the entry named exactly
  // and the entry named by the wildcard form, the one nearer the front.
  bus_ref* best = nullptr;
  auto consider = [&](const std::string& key) {
    bus_ref* e = entry_of(key);
    if (!e || e->list != which) return;
    if (!best || e->seq < best->seq) best = e;
  };
  consider(name);
  std::string wild = media_id_wildcard(name);
  if (wild != name) consider(wild);
  if (entry) *entry = best;
  return best ? position(best) : -ENOENT;
}

int BusRefs::find_any(const std::string& name, bus_ref** entry) const {
  return find_any(name, media_id_wildcard(name), entry);
}

int BusRefs::find_any(std::string_view name, std::string_view wild, bus_ref** entry) const {
  size_t h = BusObjectIndex::hash_of(name);
  return find_any(name, h, wild, wild == name ? h : BusObjectIndex::hash_of(wild), entry);
}

int BusRefs::find_any(std::string_view name, size_t name_hash, std::string_view wild, size_t wild_hash,
                      bus_ref** entry) const {
  // One look at each name form; the list order present, absent, queued
  // decides, then the place in the list.
  bus_ref* cand[2] = {by_object_.find(name, name_hash), nullptr};
  if (wild != name) cand[1] = by_object_.find(wild, wild_hash);
  bus_ref* best = nullptr;
  for (int which : {BUS_REFS_PRESENT, BUS_REFS_ABSENT, BUS_REFS_QUEUED}) {
    for (bus_ref* c : cand)
      if (c && c->list == which && (!best || c->seq < best->seq)) best = c;
    if (best) {
      *entry = best;
      return which;
    }
  }
  *entry = nullptr;
  return -ENOENT;
}

void BusRefs::index_in(bus_ref* e) {
  if (e->list == BUS_REFS_PRESENT && e->origin) by_origin_.emplace(*e->origin, e);
  if (e->list == BUS_REFS_ABSENT) by_path_.emplace(slash_led(e->object), e);
}

void BusRefs::index_out(bus_ref* e) {
  auto drop = [e](std::unordered_multimap<std::string, bus_ref*>& m, const std::string& key) {
    auto range = m.equal_range(key);
    for (auto it = range.first; it != range.second; ++it)
      if (it->second == e) {
        m.erase(it);
        return;
      }
  };
  if (e->list == BUS_REFS_PRESENT && e->origin) drop(by_origin_, *e->origin);
  if (e->list == BUS_REFS_ABSENT) drop(by_path_, slash_led(e->object));
}

void BusRefs::push(int which, bus_ref* e) {
  librefs_push(lists_[which], e);
  e->list = which;
  e->seq = next_seq_++;
  by_object_.put(e);
  index_in(e);
}

void BusRefs::move(librefs_entry* entry, int to) {
  bus_ref* e = as_ref(entry);
  int pos = position(e);
  if (pos < 0) return;
  index_out(e);
  librefs_remove(lists_[e->list], pos);
  librefs_push(lists_[to], e);
  e->list = to;
  e->seq = next_seq_++;
  index_in(e);
}

void BusRefs::erase(librefs_entry* entry) {
  bus_ref* e = as_ref(entry);
  int pos = position(e);
  if (pos < 0) return;
  index_out(e);
  librefs_remove(lists_[e->list], pos);
  by_object_.erase(e);
  delete e;
}

void BusRefs::set_origin(librefs_entry* entry, const std::string* origin) {
  bus_ref* e = as_ref(entry);
  index_out(e);
  if (origin)
    e->origin = *origin;
  else
    e->origin.reset();
  index_in(e);
}

void BusRefs::clear() {
  for (librefs* l : lists_) {
    for (librefs_entry* e : l->entries) delete as_ref(e);
    l->entries.clear();
  }
  by_object_.clear();
  by_origin_.clear();
  by_path_.clear();
}

void BusRefs::reserve(size_t n) {
  by_object_.reserve(n);
  librefs& queued = *lists_[BUS_REFS_QUEUED];
  queued.entries.reserve(queued.entries.size() + n);
}

std::vector<librefs_entry*> BusRefs::sorted(std::vector<librefs_entry*> v) {
  std::sort(v.begin(), v.end(), [](const librefs_entry* a, const librefs_entry* b) { return as_ref(a)->seq < as_ref(b)->seq; });
  return v;
}

std::vector<librefs_entry*> BusRefs::present_by_origin(const std::string& origin) const {
  std::vector<librefs_entry*> out;
  auto range = by_origin_.equal_range(origin);
  for (auto it = range.first; it != range.second; ++it) out.push_back(it->second);
  return sorted(std::move(out));
}

std::vector<librefs_entry*> BusRefs::absent_by_path(const std::string& journal_path) const {
  std::string path = slash_led(journal_path);
  std::string wild = media_id_wildcard(path);
  std::vector<std::string> keys{path};
  if (wild != path) {
    keys.push_back(wild);
    keys.push_back(wild.substr(0, wild.size() - 1));  // the name without its extension
  }
  std::vector<librefs_entry*> out;
  for (const std::string& k : keys) {
    auto range = by_path_.equal_range(k);
    for (auto it = range.first; it != range.second; ++it)
      if (std::find(out.begin(), out.end(), it->second) == out.end()) out.push_back(it->second);
  }
  return sorted(std::move(out));
}

void BusRefs::tie(vantrelbox_event* ev, librefs_entry* entry) {
  if (entry) as_ref(entry)->events.push_back(ev);
}

bus_ref* BusRefs::tied(const vantrelbox_event* ev, size_t* pos) const {
  const std::string wild = media_id_wildcard(ev->media_id);
  for (std::string_view key : {ev->media_id.view(), std::string_view(wild)}) {
    bus_ref* e = entry_of(key);
    if (!e) continue;
    const bus_ref_events& v = e->events;
    // Events usually leave in the order they came (played from the top).
    auto at = std::find(v.begin() + static_cast<long>(e->gone), v.end(), ev);
    if (at == v.end()) continue;
    if (pos) *pos = static_cast<size_t>(at - v.begin());
    return e;
  }
  return nullptr;
}

librefs_entry* BusRefs::untie(vantrelbox_event* ev) {
  size_t pos = 0;
  bus_ref* e = tied(ev, &pos);
  if (!e) return nullptr;
  bus_ref_events& v = e->events;
  if (pos == e->gone) {
    // The first one left: its place is only counted, and the places of
    // those gone are given back once they are half the list.
    v[pos] = nullptr;
    if (++e->gone * 2 >= v.size()) {
      v.erase(v.begin(), v.begin() + static_cast<long>(e->gone));
      e->gone = 0;
      ++e->shifts;
    }
  } else {
    v.erase(v.begin() + static_cast<long>(pos));
    ++e->shifts;
  }
  return e;
}
