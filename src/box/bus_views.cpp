// The list views of a bus: absent media, events by flag, library references.
#include "bus_views.h"

#include <cerrno>
#include <unordered_set>

#include "log.h"
#include "utf8.h"

namespace {

// Owns the copy a view works on.
struct PlyCopy {
  ply* p = nullptr;
  ~PlyCopy() { ply_destroy(&p); }
};

// A media id listed once as absent hides every later event that uses it.
class AbsentOnce {
 public:
  // False for an event to leave out; remembers the absent ones kept.
  bool keep(const vantrelbox_event* ev) {
    if (!seen_.empty() && seen_.count(ev->media_id)) return false;
    if (ev->flags & EVENT_ABSENT) seen_.insert(ev->media_id);
    return true;
  }

 private:
  std::unordered_set<std::string> seen_;
};

}  // namespace

int bus_absent_list(bus* b, std::vector<bus_absent_item>* items, vantrelbox_state* st) {
  if (!b || !items) return -EINVAL;
  items->clear();
  PlyCopy copy;
  int r = bus_ply_copy(b, &copy.p, st);
  if (r) return r;
  AbsentOnce once;
  for (const vantrelbox_event* ev : copy.p->items) {
    if (!(ev->flags & EVENT_ABSENT) || !once.keep(ev)) continue;
    items->push_back({ev->media_id, ev->start_time, ev->start});
  }
  return static_cast<int>(items->size());
}

int bus_errorflag_list(bus* b, int mask, std::vector<bus_errorflag_item>* items, vantrelbox_state* st) {
  if (!b || !items) return -EINVAL;
  items->clear();
  const uint64_t want = static_cast<uint32_t>(mask);
  const uint64_t checked = EVENT_RANGE_ERROR | EVENT_SUBCLIP;
  PlyCopy copy;
  // The library length of each event that a check's message is wanted for,
  // found under the same hold as the event's copy (by name: no reference
  // taken).
  // Index of the event, and the length.
  std::vector<std::pair<size_t, std::string>> lengths;
  int r = bus_ply_copy(b, &copy.p, st, [&](const ply* c, size_t first, size_t end) {
    if (first == 0) lengths.clear();
    for (size_t i = first; i < end; ++i) {
      const vantrelbox_event* ev = c->items[i];
      if (!(ev->flags & want) || !(ev->flags & checked)) continue;
      librefs_entry* ref = nullptr;
      if (b->refs.find_object(BUS_REFS_PRESENT, ev->media_id, &ref) >= 0) lengths.emplace_back(i, ref->duration);
    }
  });
  if (r) return r;
  AbsentOnce once;
  auto length = lengths.begin();
  for (size_t i = 0; i < copy.p->items.size(); ++i) {
    const vantrelbox_event* ev = copy.p->items[i];
    if (!(ev->flags & want) || !once.keep(ev)) continue;
    bus_errorflag_item item;
    while (length != lengths.end() && length->first < i) ++length;
    if (length != lengths.end() && length->first == i && !length->second.empty()) {
      librefs_entry ref;
      ref.duration = length->second;
      char msg[1024];
      if (ev->flags & EVENT_RANGE_ERROR)
        bus_ply_check_range(ev, &ref, msg, sizeof msg);
      else
        bus_ply_check_subclip(ev, &ref, msg, sizeof msg);
      item.comment = msg;
      utf8_cut(item.comment, BUS_ERRORFLAG_COMMENT_MAX);
    }
    item.media_id = ev->media_id;
    item.start_time = ev->start_time;
    item.sys_id = ev->sys_id;
    item.flags = ev->flags;
    item.start = ev->start;
    items->push_back(std::move(item));
  }
  return static_cast<int>(items->size());
}

int bus_lib_list(bus* b, int list, std::vector<bus_liblist_item>* items, vantrelbox_state* st) {
  if (!b || !items) return -EINVAL;
  items->clear();
  int which = list == 0 ? BUS_REFS_QUEUED : list == 1 ? BUS_REFS_ABSENT : BUS_REFS_PRESENT;
  std::vector<bus_liblist_item> all;
  {
    BusGuard g(b->mutex);
    const librefs& v = b->refs.list(which);
    all.reserve(v.entries.size());
    for (const librefs_entry* e : v.entries) all.push_back({e->origin.value_or(""), e->object, e->ref});
    if (st) bus_get_state(b, st);
  }
  // A name that is not valid UTF-8 cannot travel; the count still tells
  // the caller it exists.
  for (bus_liblist_item& e : all) {
    if (!utf8_valid(e.origin.data(), e.origin.size()) || !utf8_valid(e.object.data(), e.object.size())) {
      log_msg(LOG_ERROR, "%s[%d]: [%s] (origin [%s]) is not valid UTF-8, left out of list %d", "bus_lib_list",
              b->index, utf8_repair(e.object.data(), e.object.size()).c_str(),
              utf8_repair(e.origin.data(), e.origin.size()).c_str(), list);
      continue;
    }
    items->push_back(std::move(e));
  }
  return static_cast<int>(all.size());
}
