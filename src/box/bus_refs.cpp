#include "bus_refs.h"

#include <algorithm>
#include <cerrno>

namespace {

std::string slash_led(const std::string& object) { return !object.empty() && object[0] == '/' ? object : "/" + object; }

const std::vector<vantrelbox_event*> kNoEvents;

}  // namespace

int BusRefs::list_of(const librefs_entry* e) const {
  auto it = info_.find(e);
  return it == info_.end() ? -1 : it->second.list;
}

int BusRefs::position(const librefs_entry* e) const {
  auto it = info_.find(e);
  if (it == info_.end()) return -ENOENT;
  const std::vector<librefs_entry*>& v = lists_[it->second.list]->entries;
  uint64_t seq = it->second.seq;
  auto pos = std::lower_bound(v.begin(), v.end(), seq,
                              [this](const librefs_entry* x, uint64_t s) { return info_.at(x).seq < s; });
  if (pos == v.end() || *pos != e) return -ENOENT;
  return static_cast<int>(pos - v.begin());
}

int BusRefs::find_object(int which, const std::string& name, librefs_entry** entry) const {
  // The same first match as a walk of the list: of the entry named exactly
  // and the entry named by the wildcard form, the one nearer the front.
  librefs_entry* best = nullptr;
  uint64_t best_seq = 0;
  auto consider = [&](const std::string& key) {
    auto it = by_object_.find(key);
    if (it == by_object_.end()) return;
    const Info& in = info_.at(it->second);
    if (in.list != which) return;
    if (!best || in.seq < best_seq) best = it->second, best_seq = in.seq;
  };
  consider(name);
  std::string wild = media_id_wildcard(name);
  if (wild != name) consider(wild);
  if (entry) *entry = best;
  return best ? position(best) : -ENOENT;
}

void BusRefs::index_in(librefs_entry* e) {
  const Info& in = info_.at(e);
  if (in.list == BUS_REFS_PRESENT && e->origin) by_origin_.emplace(*e->origin, e);
  if (in.list == BUS_REFS_ABSENT) by_path_.emplace(slash_led(e->object), e);
}

void BusRefs::index_out(librefs_entry* e) {
  auto drop = [e](std::unordered_multimap<std::string, librefs_entry*>& m, const std::string& key) {
    auto range = m.equal_range(key);
    for (auto it = range.first; it != range.second; ++it)
      if (it->second == e) {
        m.erase(it);
        return;
      }
  };
  const Info& in = info_.at(e);
  if (in.list == BUS_REFS_PRESENT && e->origin) drop(by_origin_, *e->origin);
  if (in.list == BUS_REFS_ABSENT) drop(by_path_, slash_led(e->object));
}

void BusRefs::push(int which, librefs_entry* e) {
  librefs_push(lists_[which], e);
  info_[e] = Info{which, next_seq_++};
  by_object_[e->object] = e;
  index_in(e);
}

void BusRefs::move(librefs_entry* e, int to) {
  int pos = position(e);
  if (pos < 0) return;
  index_out(e);
  librefs_remove(lists_[info_.at(e).list], pos);
  librefs_push(lists_[to], e);
  info_[e] = Info{to, next_seq_++};
  index_in(e);
}

void BusRefs::erase(librefs_entry* e) {
  int pos = position(e);
  if (pos < 0) return;
  index_out(e);
  int which = info_.at(e).list;
  info_.erase(e);
  auto it = by_object_.find(e->object);
  if (it != by_object_.end() && it->second == e) by_object_.erase(it);
  // Events still tied to a freed entry would point at nothing: untie them.
  auto ev = events_.find(e);
  if (ev != events_.end()) {
    for (vantrelbox_event* x : ev->second) tie_.erase(x);
    events_.erase(ev);
  }
  librefs_delete(lists_[which], pos);
}

void BusRefs::set_origin(librefs_entry* e, const std::string* origin) {
  bool known = info_.count(e) != 0;
  if (known) index_out(e);
  if (origin)
    e->origin = *origin;
  else
    e->origin.reset();
  if (known) index_in(e);
}

void BusRefs::clear() {
  for (librefs* l : lists_) librefs_destroy(l);
  info_.clear();
  by_object_.clear();
  by_origin_.clear();
  by_path_.clear();
  tie_.clear();
  events_.clear();
}

std::vector<librefs_entry*> BusRefs::sorted(std::vector<librefs_entry*> v) const {
  std::sort(v.begin(), v.end(),
            [this](const librefs_entry* a, const librefs_entry* b) { return info_.at(a).seq < info_.at(b).seq; });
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

void BusRefs::tie(vantrelbox_event* ev, librefs_entry* e) {
  untie(ev);
  if (!e) return;
  tie_[ev] = e;
  events_[e].push_back(ev);
}

librefs_entry* BusRefs::untie(vantrelbox_event* ev) {
  auto it = tie_.find(ev);
  if (it == tie_.end()) return nullptr;
  librefs_entry* e = it->second;
  tie_.erase(it);
  auto ev_it = events_.find(e);
  if (ev_it != events_.end()) {
    std::vector<vantrelbox_event*>& v = ev_it->second;
    auto pos = std::find(v.begin(), v.end(), ev);
    if (pos != v.end()) v.erase(pos);
    if (v.empty()) events_.erase(ev_it);
  }
  return e;
}

const std::vector<vantrelbox_event*>& BusRefs::events_of(librefs_entry* e) const {
  auto it = events_.find(e);
  return it == events_.end() ? kNoEvents : it->second;
}
