// Library references of a bus: each distinct media object its playlist uses
// is counted once, in one of the queued, absent and present lists.
#include <cerrno>
#include <utility>

#include "bus.h"
#include "log.h"

namespace {

// The register step of bus_lib_register, also handing out the entry; the
// line it logs goes to later when given (written after the bus lock).
int lib_register(bus* b, const std::string& object, std::string* origin, bus_ref** entry, BusRegisterBatch* later) {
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
    e = later ? later->take_spare(object) : nullptr;
    BusRefs::ObjectNode* node = e ? later->spare_node() : nullptr;
    if (!e) e = BusRefs::make(object);
    if (!e) return -ENOMEM;
    b->refs.push(BUS_REFS_QUEUED, e, node);
  }
  *entry = e;
  BusRegisterBatch now;
  BusRegisterBatch& log = later ? *later : now;
  log.registered(kind, object, e->origin, e->ref);
  return r;
}

// One reference fewer on e; present and absent entries go at 0, queued
// ones are left to the queue worker (it may be asking the library about
// them right now).
int lib_unregister_entry(bus* b, librefs_entry* e) {
  switch (BusRefs::list_of(e)) {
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

// The presence flags and range checks of an event held by entry e (NULL:
// none), as the entry's list says.
void set_presence(bus* b, vantrelbox_event* ev, librefs_entry* e) {
  event_flags_clear(ev, EVENT_PRESENT | EVENT_ABSENT | EVENT_RANGE_ERROR | EVENT_SUBCLIP);
  int which = e ? BusRefs::list_of(e) : -1;
  if (which == BUS_REFS_PRESENT) {
    event_flags_set(ev, EVENT_PRESENT);
    bus_ply_range_item(b->ply_, ev, e);
  } else if (which == BUS_REFS_ABSENT) {
    event_flags_set(ev, EVENT_ABSENT);
  }
}

}  // namespace

BusRegisterBatch::BusRegisterBatch(const std::vector<vantrelbox_event*>& events) {
  spare_.reserve(events.size());
  nodes_.reserve(events.size());
  for (const vantrelbox_event* ev : events) {
    bus_ref* e = BusRefs::make(ev->media_id);
    if (e) e->events.reserve(1);
    spare_.push_back(e);
    nodes_.push_back(e ? BusRefs::make_node(e) : BusRefs::ObjectNode());
  }
}

BusRegisterBatch::~BusRegisterBatch() {
  flush();
  for (bus_ref* e : spare_) delete e;
}

bus_ref* BusRegisterBatch::take_spare(const std::string& object) {
  if (next_ >= spare_.size() || !spare_[next_] || spare_[next_]->object != object) return nullptr;
  bus_ref* e = spare_[next_];
  spare_[next_] = nullptr;
  return e;
}

void BusRegisterBatch::registered(const char* kind, const std::string& object,
                                  const std::optional<std::string>& origin, int ref) {
  lines_.push_back(Line{kind, object, origin, ref});
}

void BusRegisterBatch::flush() {
  for (const Line& l : lines_) {
    const char* origin = l.origin ? l.origin->c_str() : "(null)";
    if (l.kind[0] == 'n')
      log_msg(LOG_INFO, "%s:%d registred new object=[%s], origin=[%s]", "bus_lib_register", __LINE__,
              l.object.c_str(), origin);
    else
      log_msg(LOG_INFO, "%s:%d registred %s object=[%s], origin=[%s], ref=%d", "bus_lib_register", __LINE__, l.kind,
              l.object.c_str(), origin, l.ref);
  }
  lines_.clear();
}

int bus_lib_register(bus* b, const char* object, std::string* origin) {
  bus_ref* e = nullptr;
  return lib_register(b, object ? object : "", origin, &e, nullptr);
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

int bus_ply_register_item(bus* b, vantrelbox_event* ev, BusRegisterBatch* batch) {
  BusGuard g(b->mutex);
  bus_ref* e = nullptr;
  std::string origin;
  int r = lib_register(b, ev->media_id, &origin, &e, batch);
  ev->origin = std::move(origin);
  if (batch) batch->next();
  if (e) b->refs.tie(ev, e);
  set_presence(b, ev, e);
  return r;
}

int bus_ply_recheck_item(bus* b, vantrelbox_event* ev) {
  BusGuard g(b->mutex);
  bus_ref* e = b->refs.tied(ev);
  if (!e) return -ENOENT;
  if (BusRefs::list_of(e) == BUS_REFS_PRESENT) ev->origin = e->origin.value_or("");
  set_presence(b, ev, e);
  return 0;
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
  for (vantrelbox_event* ev : BusRefs::events_of(ref)) {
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
