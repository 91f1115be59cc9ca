// Start times of a playlist: the first event at its time of day today,
// follow events one after the other, fixed events at their own time.
#include <algorithm>
#include <atomic>

#include "box_time.h"
#include "bus.h"
#include "log.h"
#include "tc_timecode.h"

namespace {

std::atomic<int64_t> g_sys_id{0};

constexpr int64_t kHalfDayMs = 12LL * 3600 * 1000;

// A fixed event's time of day on the local day on which E falls; a time
// that lies more than 12 hours before E means the next day (an event at
// 00:05 after one that ends at 23:58), a shorter distance stays on E's day
// and starts before E.
int64_t fixed_start(int64_t e, const std::string& text) {
  int64_t t = tc_text_on_day(text, e);
  if (t < e - kHalfDayMs) t = tc_text_on_day(text, local_day_start(e, 1));
  return t;
}

// The event's length in ms: from its duration text when that reads as a
// length, else from its marks. A duration text already read gives its
// number back, so only the events whose text changed are read again.
int64_t duration_ms(vantrelbox_event* ev, int mode = tc_getmode()) {
  if (!ev->duration.empty() && ev->timed_mode == mode && ev->duration == ev->timed_duration) return ev->timed_ms;
  int frames = ev->duration.empty() ? -1 : tc_text_to_frames(ev->duration.c_str());
  if (frames < 0) return tc_frames_to_ms(vantrelbox_event_duration(ev, 0));
  ev->timed_duration = ev->duration;
  ev->timed_ms = tc_frames_to_ms(frames);
  ev->timed_mode = mode;
  return ev->timed_ms;
}

// The start of event 0: its own time of day today, unless it is on air.
// 1 when it moved.
int time_first(ply* p, vantrelbox_event* e) {
  if (e->sys_id == 0) e->sys_id = bus_sys_id_next();
  int64_t c = tc_text_today(e->start_time);
  uint64_t flags = event_flags(e);
  int moved = 0;
  if (!(flags & EVENT_PLAYING) && e->start != c) {
    e->start = c;
    moved = 1;
    if (e->start_mode == 'F') ++p->fixed_moves;
  }
  log_msg(LOG_DIAG, "%s:%d e->start_time=[%s], e->start=%ld, C=%ld, e->flags=0x%.4lx", "bus_ply_start_time_recalc",
          __LINE__, e->start_time.c_str(), static_cast<long>(e->start), static_cast<long>(c),
          static_cast<unsigned long>(flags));
  return moved;
}

// Events are far apart in memory and a long playlist's do not fit the
// cache: the walk asks for the parts it reads of an event a few places
// ahead, so they have arrived when it gets there.
constexpr int kAhead = 6;
void prefetch_timing(const vantrelbox_event* e) {
  __builtin_prefetch(&e->start_time, 1);
  __builtin_prefetch(&e->duration);
  __builtin_prefetch(reinterpret_cast<const char*>(&e->duration + 1) - 1);
  __builtin_prefetch(&e->start, 1);
  __builtin_prefetch(&e->sys_id, 1);
  __builtin_prefetch(&e->timed_duration, 1);
  __builtin_prefetch(&e->timed_mode, 1);
}

// Times events first.. on, the one before first ending at prev_end; adds
// their durations to *total (may be NULL). Past index settled_after an
// event that keeps its start (and text) ends the walk: every event after
// it was timed from it already. The number of starts that changed.
// With kinds, notes every event walked there too. The walk ends after
// index last at the latest; *next (may be NULL) receives where it ended:
// past last, or the count once nothing after needs timing.
int time_events(ply* p, int first, int64_t prev_end, int64_t* total, int settled_after = INT32_MAX,
                ply_kinds* kinds = nullptr, int last = INT32_MAX, int* next = nullptr) {
  int changes = 0;
  const int mode = tc_getmode();
  if (next) *next = p->count();
  for (int i = first; i < p->count(); ++i) {
    if (i > last) {
      if (next) *next = i;
      break;
    }
    vantrelbox_event* e = p->items[static_cast<size_t>(i)];
    if (i + kAhead < p->count()) prefetch_timing(p->items[static_cast<size_t>(i + kAhead)]);
    if (e->sys_id == 0) e->sys_id = bus_sys_id_next();
    if (kinds) {
      if (e->start_mode == 'F') kinds->fixed_at.push_back(i);
      bus_ply_kinds_count(*kinds, e, 1);
    }
    int64_t dur = duration_ms(e, mode);
    if (i == 0) {
      changes += time_first(p, e);
    } else if (e->start_mode == 'F') {
      std::string t = tv_to_tc_text(prev_end);
      int64_t start = fixed_start(prev_end, e->start_time);
      if (start != e->start || t != e->date_text) {
        ++changes;
        ++p->fixed_moves;
      } else if (i > settled_after) {
        break;
      }
      e->start = start;
      e->date_text = t;
    } else if (e->start != prev_end || e->start_time.empty()) {
      // A follow event's text is always made from its start: written only
      // when the start moves, so a change at the head of a long playlist
      // does not format every time after it again.
      ++changes;
      e->start = prev_end;
      e->start_time = tv_to_tc_text(prev_end);
    } else if (i > settled_after) {
      break;
    }
    prev_end = e->start + dur;
    if (total) *total += dur;
  }
  return changes;
}

// The end of the last event, from its renewed start.
int64_t last_end(const ply* p) {
  if (p->count() == 0) return 0;
  const vantrelbox_event* last = p->items.back();
  return last->start + tc_frames_to_ms(vantrelbox_event_duration(last, 0));
}

// The starts are current: so is the end.
void end_settled(ply* p) {
  p->end_ms = last_end(p);
  p->end_known = true;
  p->end_count = p->count();
}

// Takes the stale range off the playlist: [lo, hi], or false for none.
bool take_stale(ply* p, int* lo, int* hi) {
  *lo = p->stale_lo;
  *hi = p->stale_hi;
  p->stale_lo = INT32_MAX;
  p->stale_hi = -1;
  return *lo <= *hi && *lo < p->count();
}

}  // namespace

int64_t bus_sys_id_next() { return ++g_sys_id; }

int64_t bus_ply_event_ms(vantrelbox_event* ev) { return duration_ms(ev); }

void bus_ply_kinds_count(ply_kinds& k, const vantrelbox_event* ev, int n) {
  int t = ev->event_type - 'A';
  if (t >= 0 && t < static_cast<int>(k.types.size())) k.types[static_cast<size_t>(t)] += n;
}

bool bus_ply_kinds_valid(const ply* p) { return p->kinds.shape == p->shape && p->kinds.count == p->count(); }

ply_kinds& bus_ply_kinds(ply* p) {
  ply_kinds& k = p->kinds;
  if (bus_ply_kinds_valid(p)) return k;
  k.fixed_at.clear();
  k.types.fill(0);
  for (int i = 0; i < p->count(); ++i) {
    const vantrelbox_event* e = p->items[static_cast<size_t>(i)];
    if (e->start_mode == 'F') k.fixed_at.push_back(i);
    bus_ply_kinds_count(k, e, 1);
  }
  k.shape = p->shape;
  k.count = p->count();
  ++k.version;
  return k;
}

int bus_ply_start_time_recalc(ply* p) {
  if (!p) return -22;
  int lo, hi;
  take_stale(p, &lo, &hi);
  // Called after changes of any kind: the indexes of the events are made
  // again, the kinds on the way.
  ++p->shape;
  ply_kinds& k = p->kinds;
  k.fixed_at.clear();
  k.types.fill(0);
  int64_t total = 0;
  int changes = time_events(p, 0, 0, &total, INT32_MAX, &k);
  p->total_ms = static_cast<int>(total);
  k.shape = p->shape;
  k.count = p->count();
  ++k.version;
  end_settled(p);
  if (changes) ply_touch(p);
  return changes;
}

int bus_ply_start_time_recalc_tail(ply* p, int first) {
  if (!p) return -22;
  if (first <= 0) return bus_ply_start_time_recalc(p);
  if (first >= p->count()) return 0;
  // The events before the new ones are current first.
  bus_ply_start_time_settle(p);
  // The kinds of the events before go on with the new ones.
  ply_kinds& k = p->kinds;
  bool keep = k.shape == p->shape && k.count == first;
  ++p->shape;
  vantrelbox_event* before = p->items[static_cast<size_t>(first - 1)];
  int64_t total = p->total_ms;
  int changes = time_events(p, first, before->start + duration_ms(before), &total, INT32_MAX, keep ? &k : nullptr);
  p->total_ms = static_cast<int>(total);
  if (keep) {
    k.shape = p->shape;
    k.count = p->count();
    ++k.version;
  }
  end_settled(p);
  if (changes) ply_touch(p);
  return changes;
}

void bus_ply_start_time_stale(ply* p, int first, int last, int inserted) {
  if (!p) return;
  if (first < 0) first = 0;
  if (last < first) last = first;
  // Events inserted in front of the stale range's end move it on.
  if (inserted > 0 && p->stale_hi >= first) p->stale_hi += inserted;
  if (first < p->stale_lo) p->stale_lo = first;
  if (last > p->stale_hi) p->stale_hi = last;
  // Event 0 is read again now, as every renewal did at the edit: the day
  // its time falls on is the day of the edit.
  if (p->count() > 0 && time_first(p, p->items[0])) {
    p->stale_lo = 0;
    if (p->stale_hi < 0) p->stale_hi = 0;
    p->end_known = false;
  }
  ply_touch(p);
}

void bus_ply_end_moved(ply* p, int64_t delta, int added, bool chain) {
  if (!p) return;
  // An end known for another count than the one before this edit is of
  // other events (moved in by a load).
  if (!chain || p->end_count + added != p->count()) {
    p->end_known = false;
    return;
  }
  p->end_ms += delta;
  p->end_count = p->count();
}

int64_t bus_ply_end_ms(ply* p) {
  if (!p) return 0;
  if (p->stale_lo > p->stale_hi) return last_end(p);
  if (!p->end_known || p->stale_lo >= p->count()) bus_ply_start_time_settle(p);
  return p->stale_lo > p->stale_hi ? last_end(p) : p->end_ms;
}

int bus_ply_start_time_settle(ply* p, int upto) {
  if (!p) return -22;
  if (p->stale_lo > p->stale_hi || p->stale_lo > upto) return 0;
  int lo, hi;
  if (!take_stale(p, &lo, &hi)) return 0;
  int changes = 0, next = p->count();
  // Event 0 was timed when the change was noted.
  if (lo == 0) lo = 1;
  if (lo < p->count()) {
    vantrelbox_event* before = p->items[static_cast<size_t>(lo - 1)];
    changes = time_events(p, lo, before->start + duration_ms(before), nullptr, hi, nullptr, upto, &next);
  }
  if (next < p->count()) {
    // Timed up to upto only: the rest stays noted, from the first event
    // after it (its predecessor may have moved).
    p->stale_lo = next;
    p->stale_hi = std::max(hi, next);
  } else {
    end_settled(p);
  }
  return changes;
}

int bus_ply_set_start_text(ply* p, int index) {
  if (!p || index < 0 || index >= p->count()) return -22;
  vantrelbox_event* e = p->items[static_cast<size_t>(index)];
  e->start_time = tv_to_tc_text(e->start);
  return 0;
}

int bus_ply_next_fixed(int count, vantrelbox_event* const* events, int first) {
  int best = -2;
  for (int i = first < 0 ? 0 : first; i < count; ++i) {
    const vantrelbox_event* e = events[i];
    if (e->start_mode != 'F') continue;
    // On equal starts the event further down the list wins.
    if (best < 0 || e->start <= events[best]->start) best = i;
  }
  return best;
}
