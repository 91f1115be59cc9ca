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
  // Numbers only under the lock, each kept up to date where it changes:
  // many clients poll this, and none of them may hold up the scheduler.
  int64_t now = 0, end = 0, curr_remain = 0;
  bool have_end = false;
  {
    BusGuard g(b->mutex);
    ply* p = b->ply_;
    now = bus_now_ms(b);
    st->f_running = b->f_running;
    st->amend = p->amend;
    st->count = p->count();
    if (p->count() > 0) {
      // Known without renewing the starts after an edit in most cases.
      end = bus_ply_end_ms(p);
      have_end = true;
    }
    curr_remain = b->curr_remain;
    st->lib_queued_count = b->queued.count();
    st->lib_absent_count = b->absent.count();
    st->lib_present_count = b->present.count();
    st->ply_stat_flag_range = b->flag_range_count;
    st->ply_stat_flag_subclip = b->flag_subclip_count;
  }
  utils_strlcpy(st->time, tv_to_tc_text(now).c_str(), sizeof st->time);
  if (have_end && end - now > 0)
    utils_strlcpy(st->ply_remain, ms_to_tc_duration(end - now).c_str(), sizeof st->ply_remain);
  if (curr_remain != 0) {
    std::string text(1, curr_remain > 0 ? '+' : '-');
    text += ms_to_tc_duration(std::llabs(curr_remain));
    utils_strlcpy(st->curr_remain, text.c_str(), sizeof st->curr_remain);
  }
  return 0;
}
