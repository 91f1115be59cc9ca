// The event reads behind GetEvent, GetEvents and GetEvents2.
#include "bus_reads.h"

#include <algorithm>
#include <cerrno>

#include "box_time.h"

namespace {

// Under the bus lock: 0, -22 below 0, -34 at or past the end.
int index_code(const ply* p, int64_t index) { return index < 0 ? -EINVAL : index >= p->count() ? -ERANGE : 0; }

// The er of the event at a valid index.
void read_er(const vantrelbox_event* ev, int64_t index, int64_t* er) {
  er[0] = static_cast<int64_t>(event_flags(ev));
  er[1] = ev->sys_id;
  er[2] = ev->start;
  er[3] = 0;
  er[4] = index;
}

// The line of a copy of an event: start_time written from the start the
// bus gave it (the playlist keeps its own text).
void line_of(vantrelbox_event* copy, std::string* line) {
  copy->start_time = tv_to_tc_text(copy->start);
  line->clear();
  vantrelbox_event_line_append(copy, *line);
}

}  // namespace

int bus_ply_get_event(bus* b, int index, std::string* line, vantrelbox_state* st) {
  if (!b) return -EINVAL;
  BusGuard g(b->mutex);
  bus_ply_start_time_settle(b->ply_, index);
  int r = index_code(b->ply_, index);
  if (r < 0) return r;
  int64_t er[5];
  const vantrelbox_event* ev = b->ply_->items[static_cast<size_t>(index)];
  read_er(ev, index, er);
  if (line) {
    vantrelbox_event copy;
    bus_event_copy_line_fields(&copy, ev);
    line_of(&copy, line);
  }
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
  // Under the lock only the events' texts (their pointers) and numbers are
  // copied; the lines are formatted after it. Each line takes at least
  // item_overhead of the budget, which bounds the copies worth making, and
  // those are made before the lock.
  size_t most = indexes.size();
  if (item_overhead > 0 && budget / item_overhead < most) most = budget / item_overhead + 1;
  std::vector<vantrelbox_event> copies(most);
  out->reserve(most);
  int r = 0;
  {
    BusGuard g(b->mutex);
    if (!indexes.empty()) {
      int64_t upto = *std::max_element(indexes.begin(), indexes.end());
      bus_ply_start_time_settle(b->ply_, upto > INT32_MAX ? INT32_MAX : static_cast<int>(upto));
    }
    if (st) bus_get_state(b, st);
    const ply* p = b->ply_;
    for (int64_t index : indexes) {
      r = index_code(p, index);
      if (r < 0 && stop_at_failure) break;
      if (r < 0 || out->size() >= most) continue;
      const vantrelbox_event* ev = p->items[static_cast<size_t>(index)];
      bus_event_copy_line_fields(&copies[out->size()], ev);
      bus_event_read item;
      item.index = static_cast<int>(index);
      read_er(ev, index, item.er);
      out->push_back(std::move(item));
    }
  }
  // The budget as the lines turn out: those after it are left out.
  size_t used = 0, kept = 0;
  for (; kept < out->size() && used < budget; ++kept) {
    bus_event_read& item = (*out)[kept];
    line_of(&copies[kept], &item.line);
    used += item.line.size() + item_overhead;
  }
  out->resize(kept);
  return r;
}
