// Library references of a bus: each distinct media object its playlist uses
// is counted once, in one of the queued, absent and present lists.
#include <cerrno>
#include <chrono>
#include <thread>
#include <utility>

#include "bus.h"
#include "log.h"

namespace {

// The register step of bus_lib_register, also handing out the entry.
int lib_register(bus* b, const std::string& object, std::string* origin, bus_ref** entry) {
  BusGuard g(b->mutex);
  bus_ref* e = nullptr;
  int which = b->refs.find_any(object, &e);
  const char* kind = "new";
  int r = 0;
  if (which == BUS_REFS_PRESENT) {
    if (origin) *origin = e->origin.value_or("");
    ++e->ref;
    kind = "present";
    r = b->refs.position(e) + 1;
  } else if (which == BUS_REFS_ABSENT) {
    if (origin) origin->clear();
    ++e->ref;
    kind = "absent";
    r = -(b->refs.position(e) + 1);
  } else if (which == BUS_REFS_QUEUED) {
    ++e->ref;
    kind = "queued";
  } else {
    e = BusRefs::make(object);
    if (!e) return -ENOMEM;
    b->refs.push(BUS_REFS_QUEUED, e);
  }
  *entry = e;
  LogLines now;
  bus_lib_register_line(now, kind, object, e->origin ? &*e->origin : nullptr, e->ref);
  return r;
}

// One line of the unregistration: "bus_lib_unregister:<line> <text>[<object>]<tail>",
// into later when given (written after the bus lock), else at once.
void unregister_line(LogLines* later, int kind, int line, const char* text, const std::string& object,
                     const char* tail = "", int ref = 0) {
  LogLines now;
  std::string& l = (later ? *later : now).line(kind);
  l += "bus_lib_unregister:";
  l += std::to_string(line);
  l += ' ';
  l += text;
  l += '[';
  l += object;
  l += ']';
  if (*tail) {
    l += tail;
    l += std::to_string(ref);
  }
}

// One reference fewer on e; present and absent entries go at 0, queued
// ones are left to the queue worker (it may be asking the library about
// them right now).
int lib_unregister_entry(bus* b, librefs_entry* e, LogLines* later) {
  switch (BusRefs::list_of(e)) {
    case BUS_REFS_PRESENT:
      --e->ref;
      unregister_line(later, LOG_INFO, __LINE__, "unregistred present ", e->object, ", new ref=", e->ref);
      if (e->ref <= 0) b->refs.erase(e);
      return 0;
    case BUS_REFS_ABSENT:
      --e->ref;
      unregister_line(later, LOG_INFO, __LINE__, "unregistred absent ", e->object);
      if (e->ref <= 0) b->refs.erase(e);
      return 0;
    case BUS_REFS_QUEUED:
      --e->ref;
      unregister_line(later, LOG_INFO, __LINE__, "unregistred queued ", e->object);
      return 0;
    default:
      return -ENOENT;
  }
}

// bus_lib_unregister with its lines into later (NULL: at once).
int lib_unregister(bus* b, const char* object, LogLines* later) {
  BusGuard g(b->mutex);
  if (!object) object = "";
  unregister_line(later, LOG_ERROR, __LINE__, "object=", object);
  librefs_entry* e = nullptr;
  for (int which : {BUS_REFS_PRESENT, BUS_REFS_ABSENT, BUS_REFS_QUEUED})
    if (b->refs.find_object(which, object, &e) >= 0) return lib_unregister_entry(b, e, later);
  unregister_line(later, LOG_INFO, __LINE__, "unregistred unknown ", object);
  return -ENOENT;
}

}  // namespace

// The presence flags and range checks of an event held by entry e (NULL:
// none, and the event is not counted), as the entry's list says.
void bus_ply_set_presence(bus* b, vantrelbox_event* ev, librefs_entry* e) {
  bus* counted = e ? b : nullptr;
  event_flags_clear(ev, EVENT_PRESENT | EVENT_ABSENT);
  bus_event_checks_clear(counted, ev, EVENT_RANGE_ERROR | EVENT_SUBCLIP);
  int which = e ? BusRefs::list_of(e) : -1;
  if (which == BUS_REFS_PRESENT) {
    event_flags_set(ev, EVENT_PRESENT);
    bus_ply_range_item(b, ev, e);
  } else if (which == BUS_REFS_ABSENT) {
    event_flags_set(ev, EVENT_ABSENT);
  }
}

int bus_lib_register(bus* b, const char* object, std::string* origin) {
  bus_ref* e = nullptr;
  return lib_register(b, object ? object : "", origin, &e);
}

int bus_lib_unregister(bus* b, const char* object) { return lib_unregister(b, object, nullptr); }

int bus_ply_register_item(bus* b, vantrelbox_event* ev) {
  BusGuard g(b->mutex);
  bus_ref* e = nullptr;
  std::string origin;
  int r = lib_register(b, ev->media_id, &origin, &e);
  ev->origin = std::move(origin);
  if (e) {
    b->refs.tie(ev, e);
    bus_event_checks_tally(b, ev, 1);
  }
  bus_ply_set_presence(b, ev, e);
  return r;
}

int bus_ply_recheck_item(bus* b, vantrelbox_event* ev) {
  BusGuard g(b->mutex);
  bus_ref* e = b->refs.tied(ev);
  if (!e) return -ENOENT;
  if (BusRefs::list_of(e) == BUS_REFS_PRESENT) ev->origin = e->origin.value_or("");
  bus_ply_set_presence(b, ev, e);
  return 0;
}

int bus_ply_unregister_item(bus* b, vantrelbox_event* ev, LogLines* lines) {
  BusGuard g(b->mutex);
  // The reference this event took when it was registered, whatever other
  // entries its name might match by now.
  librefs_entry* e = b->refs.untie(ev);
  if (!e) return lib_unregister(b, ev->media_id.c_str(), lines);
  bus_event_checks_tally(b, ev, -1);
  unregister_line(lines, LOG_ERROR, __LINE__, "object=", ev->media_id);
  return lib_unregister_entry(b, e, lines);
}

namespace {

// Events a stepwise presence update changes in one hold of the bus lock.
constexpr int kUpdateStep = 128;

// Where a presence update stands among the events of its reference.
struct UpdateWalk {
  size_t at = 0;
  uint64_t shifts = 0;
  bool started = false;
  int changed = 0;
};

// Brings the events of ref from w->at on to its state, at most step of
// them changed; true once the walk reached the end. When lengths were
// filled, the start times are only noted stale (renewed by whoever reads
// them next: a step does not time ten thousand events), the total moving
// with the lengths.
bool update_some(bus* b, bus_ref* ref, int present, UpdateWalk* w, int step) {
  if (!w->started || w->shifts != ref->shifts) {
    w->at = ref->gone;
    w->shifts = ref->shifts;
    w->started = true;
  }
  ply* p = b->ply_;
  int changed = 0, filled = 0;
  int64_t delta = 0;
  bool end = true;
  for (; w->at < ref->events.size(); ++w->at) {
    if (changed >= step) {
      end = false;
      break;
    }
    vantrelbox_event* ev = ref->events[w->at];
    if (!ev) continue;  // a place of one gone
    uint64_t f = event_flags(ev);
    if (present) {
      if ((f & EVENT_PRESENT) && !(f & EVENT_ABSENT)) continue;
      event_flags_clear(ev, EVENT_ABSENT);
      event_flags_set(ev, EVENT_PRESENT);
      ev->origin = ref->origin.value_or("");
      int64_t before = bus_ply_event_ms(ev);
      if (bus_ply_range_item(b, ev, ref)) {
        filled = 1;
        delta += bus_ply_event_ms(ev) - before;
      }
    } else {
      if (f & EVENT_ABSENT) continue;
      ev->origin.clear();
      event_flags_clear(ev, EVENT_PRESENT);
      bus_event_checks_clear(b, ev, EVENT_RANGE_ERROR | EVENT_SUBCLIP);
      event_flags_set(ev, EVENT_ABSENT);
    }
    ++changed;
  }
  if (filled && p->count() > 0) {
    p->total_ms += static_cast<int>(delta);
    bus_ply_start_time_stale(p, 0, p->count() - 1);
    bus_ply_end_moved(p, delta, 0, false);
  }
  if (changed) ply_touch(p);
  w->changed += changed;
  return end;
}

}  // namespace

int bus_ply_lib_update_stepwise(bus* b, librefs_entry* ref, int present) {
  const std::string object = ref->object;
  const int list = present ? BUS_REFS_PRESENT : BUS_REFS_ABSENT;
  bus_ref* r = static_cast<bus_ref*>(ref);
  UpdateWalk w;
  while (!update_some(b, r, present, &w, kUpdateStep)) {
    b->mutex.unlock();
    // Whoever waits for the bus goes first (a woken thread needs a moment
    // to take it; a short while at most).
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(2);
    while (b->mutex.contended() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    b->mutex.lock();
    // Meanwhile its last event may have left (the entry went with it), or
    // the journal moved it on and updates its events itself.
    r = b->refs.entry_of(object);
    if (!r || BusRefs::list_of(r) != list) break;
  }
  return w.changed;
}
