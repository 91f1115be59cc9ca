// Range and subclip checks: do an event's marks fit the library item?
#include <cstdio>

#include "bus.h"
#include "log.h"
#include "tc_timecode.h"

namespace {

struct Marks {
  bool in_set, out_set, dur_set;
  int in, out, dur, len;
};

Marks marks_of(const vantrelbox_event* ev, const librefs_entry* ref) {
  Marks m;
  m.in_set = !ev->mark_in.empty();
  m.out_set = !ev->mark_out.empty();
  m.dur_set = !ev->duration.empty();
  m.in = m.in_set ? tc_text_to_frames(ev->mark_in.c_str()) : 0;
  m.out = m.out_set ? tc_text_to_frames(ev->mark_out.c_str()) : 0;
  m.dur = m.dur_set ? tc_text_to_frames(ev->duration.c_str()) : 0;
  m.len = tc_text_to_frames(ref->duration.c_str());
  return m;
}

void say(char* msg, size_t size, const char* fmt, const std::string& a, const std::string& b,
         const std::string& c = std::string(), const std::string& d = std::string()) {
  if (!msg || !size) return;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  snprintf(msg, size, fmt, a.c_str(), b.c_str(), c.c_str(), d.c_str());
#pragma GCC diagnostic pop
}

}  // namespace

int bus_ply_check_range(const vantrelbox_event* ev, const librefs_entry* ref, char* msg, size_t size) {
  if (msg && size) msg[0] = 0;
  Marks m = marks_of(ev, ref);
  const std::string& len = ref->duration;
  if (m.in_set && m.out_set && m.dur_set && m.in + m.dur - 1 != m.out) {
    say(msg, size, "IN[%s] + DUR[%s] - 1 =[%s] != OUT[%s]", ev->mark_in, ev->duration, tc_to_text(m.in + m.dur - 1),
        ev->mark_out);
    return 1;
  }
  if (m.in_set && m.out_set && m.out < m.in) {
    say(msg, size, "IN[%s] > OUT[%s]", ev->mark_in, ev->mark_out);
    return 2;
  }
  if (m.dur_set && m.out_set && m.dur > m.out + 1) {
    say(msg, size, "DUR[%s] > OUT[%s] + 1", ev->duration, ev->mark_out);
    return 3;
  }
  if (m.out_set && m.out >= m.len) {
    say(msg, size, "OUT[%s] >= LEN[%s]", ev->mark_out, len);
    return 4;
  }
  if (m.in_set && m.dur_set && !m.out_set && m.in + m.dur - 1 >= m.len) {
    say(msg, size, "IN[%s] + DUR[%s] - 1 = [%s] >= LEN[%s]", ev->mark_in, ev->duration,
        tc_to_text(m.in + m.dur - 1), len);
    return 5;
  }
  return 0;
}

int bus_ply_check_subclip(const vantrelbox_event* ev, const librefs_entry* ref, char* msg, size_t size) {
  if (msg && size) msg[0] = 0;
  Marks m = marks_of(ev, ref);
  if (m.dur_set && m.dur != m.len) {
    say(msg, size, "DUR[%s] != LEN[%s]", ev->duration, ref->duration);
    return 1;
  }
  if (m.in_set && m.out_set && m.out - m.in + 1 != m.len) {
    say(msg, size, "OUT[%s] - IN[%s] + 1 = [%s] != LEN[%s]", ev->mark_out, ev->mark_in,
        tc_to_text(m.out - m.in + 1), ref->duration);
    return 2;
  }
  return 0;
}

namespace {

// +1 or -1 to the bus's counts for the check bits that went from off to on
// or from on to off.
void count_checks(bus* b, uint64_t before, uint64_t after) {
  if (!b) return;
  auto moved = [&](uint64_t bit) { return static_cast<int>((after & bit) != 0) - static_cast<int>((before & bit) != 0); };
  b->flag_range_count += moved(EVENT_RANGE_ERROR);
  b->flag_subclip_count += moved(EVENT_SUBCLIP);
}

}  // namespace

void bus_event_checks_set(bus* b, vantrelbox_event* ev, uint64_t bits) {
  bits &= EVENT_RANGE_ERROR | EVENT_SUBCLIP;
  uint64_t before = event_flags_set(ev, bits);
  count_checks(b, before, before | bits);
}

void bus_event_checks_clear(bus* b, vantrelbox_event* ev, uint64_t bits) {
  bits &= EVENT_RANGE_ERROR | EVENT_SUBCLIP;
  uint64_t before = event_flags_clear(ev, bits);
  count_checks(b, before, before & ~bits);
}

void bus_event_checks_tally(bus* b, const vantrelbox_event* ev, int sign) {
  uint64_t f = event_flags(ev);
  if (sign > 0)
    count_checks(b, 0, f);
  else
    count_checks(b, f, 0);
}

int bus_ply_range_item(bus* b, vantrelbox_event* ev, const librefs_entry* ref) {
  bus_event_checks_clear(b, ev, EVENT_RANGE_ERROR | EVENT_SUBCLIP);
  if (!ref || tc_text_to_frames(ref->duration.c_str()) <= 1) return 0;
  int filled = 0;
  if (ev->mark_in.empty() && ev->duration != ref->duration) {
    // The start times after it move only when its length really changed.
    ev->duration = ref->duration;
    filled = 1;
  }
  char msg[1024];
  int r = bus_ply_check_range(ev, ref, msg, sizeof msg);
  if (r) {
    bus_event_checks_set(b, ev, EVENT_RANGE_ERROR);
    log_msg(LOG_ERROR, "%s: [%s], r=%d, msg=[%s]", "bus_ply_range_item", ev->origin.c_str(), r, msg);
  } else if (bus_ply_check_subclip(ev, ref, nullptr, 0)) {
    bus_event_checks_set(b, ev, EVENT_SUBCLIP);
  }
  return filled;
}
