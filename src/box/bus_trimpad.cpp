// Trim or pad: the operator shortens or lengthens the first event by a
// number of frames, and everything after it moves.
#include <cerrno>
#include <cstdint>

#include "bus_views.h"
#include "tc_timecode.h"

int bus_ply_trimpad(bus* b, int frames, vantrelbox_state* st) {
  if (!b) return -EINVAL;
  BusGuard g(b->mutex);
  ply* p = b->ply_;
  int r = 0;
  if (p->count() == 0) {
    r = -ENOENT;
  } else {
    vantrelbox_event* first = p->items[0];
    int64_t d = static_cast<int64_t>(vantrelbox_event_duration(first, 0)) + frames;
    // A cut through the whole event (or past it) is ignored, not clamped.
    if (d > 0 && d <= INT32_MAX) {
      first->duration = tc_to_text(static_cast<int>(d));
      bus_ply_set_start_text(p, 0);
      bus_ply_start_time_recalc(p);
      ply_touch(p);
    }
  }
  if (st) bus_get_state(b, st);
  return r;
}
