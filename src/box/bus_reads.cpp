// The event read behind GetEvent, GetEvents and GetEvents2.
#include "bus_reads.h"

#include <cerrno>

#include "box_time.h"

int bus_ply_get_event(bus* b, int index, std::string* line, vantrelbox_state* st) {
  if (!b) return -EINVAL;
  BusGuard g(b->mutex);
  const ply* p = b->ply_;
  if (index < 0) return -EINVAL;
  if (index >= p->count()) return -ERANGE;
  const vantrelbox_event* ev = p->items[static_cast<size_t>(index)];
  if (line) {
    // The copy gets the start the bus computed; the playlist keeps its text.
    vantrelbox_event copy;
    bus_event_copy_line_fields(&copy, ev);
    copy.start_time = tv_to_tc_text(ev->start);
    line->clear();
    vantrelbox_event_line_append(&copy, *line);
  }
  if (st) {
    bus_get_state(b, st);
    st->er[0] = static_cast<int64_t>(event_flags(ev));
    st->er[1] = ev->sys_id;
    st->er[2] = ev->start;
    st->er[3] = 0;
    st->er[4] = index;
  }
  return 0;
}
