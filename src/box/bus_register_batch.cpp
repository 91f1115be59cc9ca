#include "bus_register_batch.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <functional>
#include <unordered_map>

#include "bus.h"

namespace {

const char* list_kind(int list) {
  switch (list) {
    case BUS_REFS_PRESENT:
      return "present";
    case BUS_REFS_ABSENT:
      return "absent";
    default:
      return "queued";
  }
}

}  // namespace

void bus_lib_register_line(LogLines& lines, const char* kind, std::string_view object, const std::string* origin,
                           int ref) {
  static const std::string head = "bus_lib_register:" + std::to_string(__LINE__) + " registred ";
  std::string& l = lines.line(LOG_INFO);
  l += head;
  l += kind;
  l += " object=[";
  l += object;
  l += "], origin=[";
  l += origin ? std::string_view(*origin) : std::string_view("(null)");
  l += ']';
  if (kind[0] != 'n') {
    char num[16];
    auto r = std::to_chars(num, num + sizeof num, ref);
    l += ", ref=";
    l.append(num, r.ptr);
  }
}

BusRegisterBatch::BusRegisterBatch(std::span<vantrelbox_event* const> events) {
  // Twice as many places as events: a media id is found within a probe or two.
  table_.assign(std::bit_ceil(std::max<size_t>(16, 2 * events.size())), 0);
  rec_.media_of.reserve(events.size());
  rec_.media.reserve(events.size());
  rec_.names.reserve(events.size() * 24);
  // The events lie apart in memory: each one's media id is asked for a
  // few places ahead, so the grouping does not wait for it.
  constexpr size_t kAhead = 8;
  for (size_t i = 0; i < events.size(); ++i) {
    if (i + kAhead < events.size()) {
      // Both ends: the text's length and characters lie on the next line.
      const shared_text* id = &events[i + kAhead]->media_id;
      __builtin_prefetch(id);
      __builtin_prefetch(reinterpret_cast<const char*>(id + 1) - 1);
    }
    rec_.media_of.push_back(group(events[i]->media_id.view()));
  }
  for (Media& m : rec_.media) {
    std::string_view id = rec_.name(m);
    if (id.find('.') != std::string_view::npos) {
      std::string w = media_id_wildcard(id);
      if (w != id) {
        m.wild_at = static_cast<uint32_t>(rec_.names.size());
        m.wild_len = static_cast<uint32_t>(w.size());
        m.wild_hash = BusObjectIndex::hash_of(w);
        rec_.names += w;
      }
    }
    m.fresh = BusRefs::make(rec_.name(m), m.hash);
    if (m.fresh) m.fresh->events.reserve(m.events);
  }
}

uint32_t BusRegisterBatch::group(std::string_view id) {
  size_t h = BusObjectIndex::hash_of(id);
  size_t mask = table_.size() - 1;
  for (size_t at = h & mask;; at = (at + 1) & mask) {
    uint32_t slot = table_[at];
    if (slot == 0) {
      Media m;
      m.name_at = static_cast<uint32_t>(rec_.names.size());
      m.name_len = static_cast<uint32_t>(id.size());
      m.hash = h;
      m.events = 1;
      rec_.names += id;
      rec_.media.push_back(m);
      table_[at] = static_cast<uint32_t>(rec_.media.size());
      return static_cast<uint32_t>(rec_.media.size() - 1);
    }
    Media& m = rec_.media[slot - 1];
    if (m.hash == h && rec_.name(m) == id) {
      ++m.events;
      return slot - 1;
    }
  }
}

BusRegisterBatch::~BusRegisterBatch() {
  for (Media& m : rec_.media) delete m.fresh;
  if (!registered_) return;
  // The lines take their place in the log now (with this time); their text
  // is made by the writer, so ten thousand of them cost the load nothing.
  for (Found& f : rec_.found) f.origin_text.clear();
  auto rec = std::make_shared<const Record>(std::move(rec_));
  log_lines_later([rec](LogLines& lines) { rec->write_lines(lines); });
}

void BusRegisterBatch::resolve(bus* b, Media& m) {
  // The entry the media's first event finds: the events registered before
  // it have put their new entries in already, and every later event of the
  // same media finds the same one (entries added after it come later in
  // the queued list, and a name that found nothing has its own from then on).
  m.resolved = true;
  bus_ref* e = nullptr;
  int which = b->refs.find_any(rec_.name(m), m.hash, rec_.wild(m), m.wild_len ? m.wild_hash : m.hash, &e);
  if (which >= 0) {
    m.entry = e;
    m.list = which;
    m.found = static_cast<int>(rec_.found.size());
    Found& f = rec_.found.emplace_back();
    f.ref = e->ref;
    f.origin = e->origin;
    // One text for all the media's events (they share it, as copies do).
    if (which == BUS_REFS_PRESENT) f.origin_text = e->origin.value_or("");
    return;
  }
  e = m.fresh ? m.fresh : BusRefs::make(rec_.name(m), m.hash);
  m.fresh = nullptr;
  m.entry = e;
  m.list = -1;
  if (!e) return;
  e->ref = 0;  // each event adds its own
  b->refs.push(BUS_REFS_QUEUED, e);
}

bool BusRegisterBatch::register_all(bus* b, std::span<vantrelbox_event* const> events) {
  BusGuard g(b->mutex);
  registered_ = true;
  b->refs.reserve(rec_.media.size());
  bool present = false;
  const size_t n = std::min(events.size(), rec_.media_of.size());
  constexpr size_t kAhead = 8;
  for (size_t i = 0; i < n; ++i) {
    // The index places a later media is looked up at, and the entry a later
    // event is tied to (a media's own new entry, made before the lock), are
    // asked for ahead.
    if (i + kAhead < n) {
      const Media& later = rec_.media[rec_.media_of[i + kAhead]];
      if (!later.resolved) {
        b->refs.prefetch_name(later.hash);
        if (later.wild_len) b->refs.prefetch_name(later.wild_hash);
      }
      if (later.fresh) {
        __builtin_prefetch(later.fresh, 1);
        __builtin_prefetch(&later.fresh->events, 1);
      }
    }
    vantrelbox_event* ev = events[i];
    Media& m = rec_.media[rec_.media_of[i]];
    if (!m.resolved) resolve(b, m);
    bus_ref* e = m.entry;
    if (!e) continue;
    ++e->ref;
    b->refs.tie(ev, e);
    // A queued media leaves its events as they came (no flags, no origin,
    // nothing for the bus's counts); the others are flagged and checked.
    if (m.list == BUS_REFS_PRESENT) {
      ev->origin = rec_.found[static_cast<size_t>(m.found)].origin_text;
      present = true;
    } else if (m.list == BUS_REFS_ABSENT) {
      ev->origin.clear();
    } else {
      continue;
    }
    bus_event_checks_tally(b, ev, 1);
    bus_ply_set_presence(b, ev, e);
  }
  return present;
}

void BusRegisterBatch::Record::write_lines(LogLines& lines) const {
  // Several media may have found one entry (a name and its wildcard form):
  // their events count on from one another, as one by one they would.
  std::vector<uint32_t> slot(media.size());
  std::vector<int> count(media.size(), 0);
  bool shared = false;
  for (const Media& m : media) shared |= m.list >= 0;
  if (shared) {
    std::unordered_map<const bus_ref*, uint32_t> first;
    first.reserve(media.size());
    for (uint32_t k = 0; k < media.size(); ++k) {
      slot[k] = first.try_emplace(media[k].entry, k).first->second;
      if (slot[k] == k && media[k].list >= 0) count[k] = found[static_cast<size_t>(media[k].found)].ref;
    }
  } else {
    for (uint32_t k = 0; k < media.size(); ++k) slot[k] = k;
  }
  size_t bytes = 0;
  for (uint32_t k : media_of) bytes += 80 + media[k].name_len;
  lines.reserve(media_of.size(), bytes);
  for (uint32_t k : media_of) {
    const Media& m = media[k];
    if (!m.entry) continue;
    int ref = ++count[slot[k]];
    const Media& owner = media[slot[k]];
    const char* kind = owner.list < 0 ? (ref == 1 ? "new" : "queued") : list_kind(m.list);
    const std::optional<std::string>* origin = m.found >= 0 ? &found[static_cast<size_t>(m.found)].origin : nullptr;
    bus_lib_register_line(lines, kind, name(m), origin && *origin ? &**origin : nullptr, ref);
  }
}
