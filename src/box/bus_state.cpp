// The state record every VantrelBox.* reply carries.
#include <cstring>
#include <cstdlib>

#include "box_time.h"
#include "bus.h"
#include "tc_timecode.h"
#include "utils.h"

int bus_get_state(bus* b, vantrelbox_state* st) {
  if (!b || !st) return -EINVAL;
  memset(st, 0, sizeof *st);
  BusGuard g(b->mutex);
  bus_ply_start_time_settle(b->ply_);
  const ply* p = b->ply_;
  int64_t now = bus_now_ms(b);
  st->f_running = b->f_running;
  st->amend = p->amend;
  st->count = p->count();
  utils_strlcpy(st->time, tv_to_tc_text(now).c_str(), sizeof st->time);
  if (p->count() > 0) {
    const vantrelbox_event* last = p->items.back();
    int64_t end = last->start + tc_frames_to_ms(vantrelbox_event_duration(last, 0));
    if (end - now > 0) utils_strlcpy(st->ply_remain, ms_to_tc_duration(end - now).c_str(), sizeof st->ply_remain);
  }
  if (b->curr_remain != 0) {
    std::string text(1, b->curr_remain > 0 ? '+' : '-');
    text += ms_to_tc_duration(std::llabs(b->curr_remain));
    utils_strlcpy(st->curr_remain, text.c_str(), sizeof st->curr_remain);
  }
  st->lib_queued_count = b->queued.count();
  st->lib_absent_count = b->absent.count();
  st->lib_present_count = b->present.count();
  for (const vantrelbox_event* ev : p->items) {
    uint64_t f = event_flags(ev);
    if (f & EVENT_RANGE_ERROR) ++st->ply_stat_flag_range;
    if (f & EVENT_SUBCLIP) ++st->ply_stat_flag_subclip;
  }
  return 0;
}
