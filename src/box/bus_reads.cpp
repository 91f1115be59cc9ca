// The event reads behind GetEvent, GetEvents and GetEvents2.
#include "bus_reads.h"

#include <algorithm>
#include <cerrno>

#include "box_time.h"

namespace {

// Under the bus lock: 0, -22 below 0, -34 at or past the end.
int index_code(const ply* p, int64_t index) { return index < 0 ? -EINVAL : index >= p->count() ? -ERANGE : 0; }

// The line of the event at a valid index (start_time written from the
// start the bus gave it; the playlist keeps its own text) and its er.
void read_one(const ply* p, int64_t index, std::string* line, int64_t* er) {
  const vantrelbox_event* ev = p->items[static_cast<size_t>(index)];
  if (line) {
    vantrelbox_event copy;
    bus_event_copy_line_fields(&copy, ev);
    copy.start_time = tv_to_tc_text(ev->start);
    line->clear();
    vantrelbox_event_line_append(&copy, *line);
  }
  er[0] = static_cast<int64_t>(event_flags(ev));
  er[1] = ev->sys_id;
  er[2] = ev->start;
  er[3] = 0;
  er[4] = index;
}

}  // namespace

int bus_ply_get_event(bus* b, int index, std::string* line, vantrelbox_state* st) {
  if (!b) return -EINVAL;
  BusGuard g(b->mutex);
  bus_ply_start_time_settle(b->ply_);
  int r = index_code(b->ply_, index);
  if (r < 0) return r;
  int64_t er[5];
  read_one(b->ply_, index, line, er);
  if (st) {
    bus_get_state(b, st);
    std::copy(er, er + 5, st->er);
  }
  return 0;
}

int bus_ply_get_events(bus* b, const std::vector<int64_t>& indexes, size_t budget, size_t item_overhead,
                       bool stop_at_failure, std::vector<bus_event_read>* out, vantrelbox_state* st) {
  if (!b || !out) return -EINVAL;
  out->clear();
  BusGuard g(b->mutex);
  bus_ply_start_time_settle(b->ply_);
  if (st) bus_get_state(b, st);
  size_t used = 0;
  int r = 0;
  for (int64_t index : indexes) {
    r = index_code(b->ply_, index);
    if (r < 0 && stop_at_failure) break;
    if (r < 0 || used >= budget) continue;
    bus_event_read item;
    item.index = static_cast<int>(index);
    read_one(b->ply_, index, &item.line, item.er);
    used += item.line.size() + item_overhead;
    out->push_back(std::move(item));
  }
  return r;
}
