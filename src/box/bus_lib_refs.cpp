// Library references of a bus: each distinct media object its playlist uses
// is counted once, in one of the queued, absent and present lists.
#include <cerrno>
#include <new>

#include "bus.h"
#include "log.h"

namespace {

const char* origin_text(const librefs_entry* e) { return e->origin ? e->origin->c_str() : "(null)"; }

// The register step of bus_lib_register, also handing out the entry.
int lib_register(bus* b, const char* object, std::string* origin, librefs_entry** entry) {
  BusGuard g(b->mutex);
  librefs_entry* e = nullptr;
  int p = b->refs.find_object(BUS_REFS_PRESENT, object, &e);
  if (p >= 0) {
    if (origin) *origin = e->origin.value_or("");
    ++e->ref;
    log_msg(LOG_INFO, "%s:%d registred present object=[%s], origin=[%s], ref=%d", "bus_lib_register", __LINE__,
            object, origin_text(e), e->ref);
    *entry = e;
    return p + 1;
  }
  p = b->refs.find_object(BUS_REFS_ABSENT, object, &e);
  if (p >= 0) {
    if (origin) origin->clear();
    ++e->ref;
    log_msg(LOG_INFO, "%s:%d registred absent object=[%s], origin=[%s], ref=%d", "bus_lib_register", __LINE__,
            object, origin_text(e), e->ref);
    *entry = e;
    return -(p + 1);
  }
  p = b->refs.find_object(BUS_REFS_QUEUED, object, &e);
  if (p >= 0) {
    ++e->ref;
    log_msg(LOG_INFO, "%s:%d registred queued object=[%s], origin=[%s], ref=%d", "bus_lib_register", __LINE__,
            object, origin_text(e), e->ref);
    *entry = e;
    return 0;
  }
  e = new (std::nothrow) librefs_entry();
  if (!e) return -ENOMEM;
  e->object = object;
  e->ref = 1;
  b->refs.push(BUS_REFS_QUEUED, e);
  log_msg(LOG_INFO, "%s:%d registred new object=[%s], origin=[%s]", "bus_lib_register", __LINE__, object, "(null)");
  *entry = e;
  return 0;
}

// One reference fewer on e; present and absent entries go at 0, queued
// ones are left to the queue worker (it may be asking the library about
// them right now).
int lib_unregister_entry(bus* b, librefs_entry* e) {
  switch (b->refs.list_of(e)) {
    case BUS_REFS_PRESENT:
      --e->ref;
      log_msg(LOG_INFO, "%s:%d unregistred present [%s], new ref=%d", "bus_lib_unregister", __LINE__,
              e->object.c_str(), e->ref);
      if (e->ref <= 0) b->refs.erase(e);
      return 0;
    case BUS_REFS_ABSENT:
      --e->ref;
      log_msg(LOG_INFO, "%s:%d unregistred absent [%s]", "bus_lib_unregister", __LINE__, e->object.c_str());
      if (e->ref <= 0) b->refs.erase(e);
      return 0;
    case BUS_REFS_QUEUED:
      --e->ref;
      log_msg(LOG_INFO, "%s:%d unregistred queued [%s]", "bus_lib_unregister", __LINE__, e->object.c_str());
      return 0;
    default:
      return -ENOENT;
  }
}

}  // namespace

int bus_lib_register(bus* b, const char* object, std::string* origin) {
  librefs_entry* e = nullptr;
  return lib_register(b, object ? object : "", origin, &e);
}

int bus_lib_unregister(bus* b, const char* object) {
  BusGuard g(b->mutex);
  if (!object) object = "";
  log_msg(LOG_ERROR, "%s:%d object=[%s]", "bus_lib_unregister", __LINE__, object);
  librefs_entry* e = nullptr;
  for (int which : {BUS_REFS_PRESENT, BUS_REFS_ABSENT, BUS_REFS_QUEUED})
    if (b->refs.find_object(which, object, &e) >= 0) return lib_unregister_entry(b, e);
  log_msg(LOG_INFO, "%s:%d unregistred unknown [%s]", "bus_lib_unregister", __LINE__, object);
  return -ENOENT;
}

int bus_ply_register_item(bus* b, vantrelbox_event* ev) {
  BusGuard g(b->mutex);
  librefs_entry* e = nullptr;
  int r = lib_register(b, ev->media_id.c_str(), &ev->origin, &e);
  if (e) b->refs.tie(ev, e);
  event_flags_clear(ev, EVENT_PRESENT | EVENT_ABSENT | EVENT_RANGE_ERROR | EVENT_SUBCLIP);
  if (r > 0) {
    event_flags_set(ev, EVENT_PRESENT);
    bus_ply_range_item(b->ply_, ev, e);
  } else if (r < 0 && e) {
    event_flags_set(ev, EVENT_ABSENT);
  }
  return r;
}

int bus_ply_unregister_item(bus* b, vantrelbox_event* ev) {
  BusGuard g(b->mutex);
  // The reference this event took when it was registered, whatever other
  // entries its name might match by now.
  librefs_entry* e = b->refs.untie(ev);
  if (!e) return bus_lib_unregister(b, ev->media_id.c_str());
  log_msg(LOG_ERROR, "%s:%d object=[%s]", "bus_lib_unregister", __LINE__, ev->media_id.c_str());
  return lib_unregister_entry(b, e);
}

int bus_ply_lib_update(bus* b, librefs_entry* ref, int present) {
  BusGuard g(b->mutex);
  int changed = 0, filled = 0;
  for (vantrelbox_event* ev : b->refs.events_of(ref)) {
    uint64_t f = event_flags(ev);
    if (present) {
      if ((f & EVENT_PRESENT) && !(f & EVENT_ABSENT)) continue;
      event_flags_clear(ev, EVENT_ABSENT);
      event_flags_set(ev, EVENT_PRESENT);
      ev->origin = ref->origin.value_or("");
      filled += bus_ply_range_item(b->ply_, ev, ref);
    } else {
      if (f & EVENT_ABSENT) continue;
      ev->origin.clear();
      event_flags_clear(ev, EVENT_PRESENT | EVENT_RANGE_ERROR | EVENT_SUBCLIP);
      event_flags_set(ev, EVENT_ABSENT);
    }
    ++changed;
  }
  if (filled) bus_ply_start_time_recalc(b->ply_);
  if (changed) ply_touch(b->ply_);
  return changed;
}
