// The playout scheduler: which event comes next, its cue as soon as it is
// the target, its play 39 ms before its start (handed to its job a little
// ahead, which sends it at that moment), and what a take or a fallback
// asks for.
#include <time.h>

#include <algorithm>

#include "box_time.h"
#include "bus.h"
#include "bus_async.h"
#include "log.h"
#include "tc_timecode.h"

namespace {

constexpr int64_t kTakeWaitMs = 5000;
constexpr int64_t kLastTailMs = 40;
constexpr long kPassNs = 800000;
constexpr int64_t kCueRetryMs = 1000;

const bus_launcher kRealJobs = {bus_async_cue, bus_async_play};

const bus_launcher& jobs(const bus* b) { return b->launcher ? *b->launcher : kRealJobs; }

// The event at i, its start renewed (an edit further down the playlist
// costs a pass nothing).
vantrelbox_event* at(bus* b, int i) {
  bus_ply_start_time_settle(b->ply_, i);
  return b->ply_->items[static_cast<size_t>(i)];
}

int64_t duration_ms(const vantrelbox_event* e) { return tc_frames_to_ms(vantrelbox_event_duration(e, 0)); }

void take_finish(bus* b, int64_t sys_id, int64_t now) {
  int i = bus_ply_find(b, sys_id);
  if (i < 0) return;
  if (i > 0) {
    if (event_flags(at(b, 0)) & EVENT_PLAY_SENT) bus_ply_item2arl(b, 0);
    // The as-run write may have put a gap filler in: find the target again.
    i = bus_ply_find(b, sys_id);
    if (i < 0) return;
    bus_ply_delete_range(b, 0, i - 1, nullptr);
  }
  vantrelbox_event* head = at(b, 0);
  head->start = now;
  bus_ply_set_start_text(b->ply_, 0);
  bus_ply_start_time_recalc(b->ply_);
  _send_play(b, 0);
}

void take(bus* b, int i, int64_t now) {
  vantrelbox_event* e = at(b, i);
  log_msg(LOG_INFO, "%s: TAKE next_idx=%d, start=%s", "bus_ply_proc", i, e->start_time.c_str());
  bool cued = b->ply_->cued_sys_id == e->sys_id && (event_flags(e) & EVENT_CUE_SENT);
  if (!cued && _send_cue(b, i) == 0) {
    // The cue goes on in its job; the pass comes back for the play without
    // holding the bus meanwhile.
    log_msg(LOG_INFO, "%s: waiting until item (e=%p) been cued...", "bus_ply_proc", static_cast<void*>(e));
    b->take_target = e->sys_id;
    b->take_deadline = now + kTakeWaitMs;
    return;
  }
  take_finish(b, e->sys_id, now);
}

// A pending take: true while it still waits (the pass decides nothing else).
bool take_pending(bus* b, int64_t now) {
  if (!b->take_target) return false;
  int i = bus_ply_find(b, b->take_target);
  if (i < 0) {
    b->take_target = 0;
    return false;
  }
  uint64_t f = event_flags(at(b, i));
  if (!(f & (EVENT_CUED | EVENT_CUE_FAILED)) && now < b->take_deadline) return true;
  if (f & (EVENT_CUED | EVENT_CUE_FAILED)) log_msg(LOG_INFO, "%s: item been cued...", "bus_ply_proc");
  int64_t target = b->take_target;
  b->take_target = 0;
  take_finish(b, target, now);
  return false;
}

void merge_fallback(bus* b) {
  ply* f = b->fallback_ply;
  b->fallback_ply = nullptr;
  ply* p = b->ply_;
  // The interrupted event follows the fallback events again.
  if (p->count() > 0) ply_insert(f, p->items[0], -1, 0);
  int pos = p->count() > 0 ? 1 : 0;
  std::vector<vantrelbox_event*> added;
  for (vantrelbox_event* e : f->items) {
    int at_pos = ply_insert(p, e, pos, 0);
    if (at_pos < 0) continue;
    vantrelbox_event* c = p->items[static_cast<size_t>(at_pos)];
    c->sys_id = 0;
    c->origin.clear();
    added.push_back(c);
    ++pos;
  }
  ply_destroy(&f);
  bus_ply_start_time_recalc(p);
  for (vantrelbox_event* c : added) bus_ply_register_item(b, c);
  b->fallback_target = added.empty() ? -1 : added[0]->sys_id;
}

// One request of the operator, in the order take, take-N, fallback.
void requests(bus* b, int64_t now) {
  ply* p = b->ply_;
  if (b->take_req) {
    b->take_req = 0;
    if (p->count() == 0) return;
    int i = (event_flags(at(b, 0)) & EVENT_PLAY_SENT) ? 1 : 0;
    if (i == 1 && p->count() == 1) return;
    take(b, i, now);
  } else if (b->take_n) {
    int n = b->take_n;
    b->take_n = 0;
    if (n < 0) return;
    if (n >= p->count()) {
      log_msg(LOG_INFO, "%s: TAKE next_idx=%d ignored, the playlist holds %d events", "bus_ply_proc", n, p->count());
      return;
    }
    take(b, n, now);
  } else if (b->fallback_target != -1) {
    int i = bus_ply_find(b, b->fallback_target);
    if (i < 0) {
      b->fallback_target = -1;
      return;
    }
    if (!event_known(at(b, i))) return;
    log_msg(LOG_INFO, "%s: fallback to next_idx=%d", "bus_ply_proc", i);
    b->fallback_target = -1;
    take(b, i, now);
  }
}

void curr_remain(bus* b, int64_t now) {
  ply* p = b->ply_;
  b->curr_remain = 0;
  b->remain_known = false;
  if (p->count() == 0) return;
  int i = p->played_sys_id ? bus_ply_find(b, p->played_sys_id) : -2;
  if (i >= 0) {
    b->remain_at = at(b, i)->start + duration_ms(at(b, i));
  } else {
    i = p->cued_sys_id ? bus_ply_find(b, p->cued_sys_id) : -2;
    if (i < 0) return;
    b->remain_at = at(b, i)->start;
  }
  b->remain_known = true;
  b->curr_remain = b->remain_at - now;
}

void free_finished_jobs(bus* b) {
  bus_async* newest = b->last_job;
  if (!newest || !newest->prev || !newest->prev->prev) return;
  // A job reads the one before it until it has waited for it: the older
  // jobs go once the job after them is done, not when they are.
  bus_async* reader = newest->prev;
  bool done;
  {
    std::lock_guard<std::mutex> g(reader->done_lock);
    done = reader->done;
  }
  // Joined and freed after the release: a finished thread may still be
  // on its way out.
  if (done) bus_async_retire(b, &newest->prev->prev);
}

// A failed cue of an event still ahead goes to the engine again a second
// after it was seen failed or last sent: the engine may have been
// restarted meanwhile and holds nothing.
void cue_again(bus* b, int i, int64_t now) {
  vantrelbox_event* e = at(b, i);
  if (b->cue_retry_id != e->sys_id) {
    b->cue_retry_id = e->sys_id;
    b->cue_retry_at = now + kCueRetryMs;
    return;
  }
  if (now < b->cue_retry_at) return;
  b->cue_retry_at = now + kCueRetryMs;
  log_msg(LOG_INFO, "%s: CUE of event idx=%d at %s failed, sending it again", "bus_ply_proc", i,
          e->start_time.c_str());
  _send_cue(b, i);
}

// The running part; false when the bus paused.
void run(bus* b, int64_t now) {
  ply* p = b->ply_;
  for (;;) {
    if (b->lib_url.empty() || b->io_url.empty() || p->count() == 0) {
      b->f_running = 0;
      log_msg(LOG_INFO, "%s[%d] bus paused", "bus_ply_proc", b->index);
      return;
    }
    vantrelbox_event* head = at(b, 0);
    int started = (event_flags(head) & EVENT_PLAY_SENT) ? 1 : 0;
    if (started && p->count() == 1 && now > head->start + duration_ms(head) + kLastTailMs) {
      bus_ply_item2arl(b, 0);
      bus_ply_delete_range(b, 0, 0, nullptr);
      continue;
    }
    int f = bus_ply_next_fixed_cached(b, started);
    if (f >= 0 && now > at(b, f)->start) {
      int j = f;
      while (j + 1 < p->count() && at(b, j + 1)->start_mode != 'F') {
        if (now <= at(b, j + 1)->start) {
          // The next event still ahead keeps its time instead of following late.
          bus_ply_made_fixed(b, j + 1);
          break;
        }
        ++j;
      }
      log_msg(LOG_INFO, "%s: dropping FT events range [%d, %d] of {%s, %s}", "bus_ply_proc", started, j,
              at(b, started)->start_time.c_str(), at(b, j)->start_time.c_str());
      bus_arl_restart_release(b);
      bus_ply_delete_range(b, started, j, nullptr);
      continue;
    }
    if (!started && head->start_mode != 'M' && now > head->start) {
      int i = 0;
      while (i + 1 < p->count() && now > at(b, i + 1)->start) ++i;
      log_msg(LOG_INFO, "%s: dropping FOLLOW outdated events range [%d, %d] of {%s, %s}", "bus_ply_proc", 0, i,
              head->start_time.c_str(), at(b, i)->start_time.c_str());
      // The event on air before a restart is among them: its line is due.
      bus_arl_restart_release(b);
      bus_ply_delete_range(b, 0, i, nullptr);
      continue;
    }
    // The first moment at which one of the checks above turns (each acts
    // once now passes the time it compares with).
    int64_t quiet = INT64_MAX;
    if (started && p->count() == 1) quiet = head->start + duration_ms(head) + kLastTailMs + 1;
    if (f >= 0) quiet = std::min(quiet, at(b, f)->start + 1);
    if (!started && head->start_mode != 'M') quiet = std::min(quiet, head->start + 1);
    int target = -1;
    if (!(started && p->count() == 1)) {
      int next = started;
      if (at(b, next)->start_mode == 'M')
        target = f;
      else
        target = (f >= 0 && at(b, next)->start > at(b, f)->start) ? f : next;
    }
    if (target >= 0) {
      uint64_t fl = event_flags(at(b, target));
      const int64_t play_at = at(b, target)->start - BUS_PLAY_LEAD_MS - BUS_PLAY_AHEAD_MS;
      if (!(fl & EVENT_CUE_SENT)) {
        _send_cue(b, target);
        quiet = 0;
      } else if (now >= play_at) {
        _send_play(b, target);
        quiet = 0;
      } else {
        quiet = std::min(quiet, play_at);
        if (fl & EVENT_CUE_FAILED) {
          cue_again(b, target, now);
          quiet = std::min(quiet, b->cue_retry_at);
        }
      }
    }
    curr_remain(b, now);
    free_finished_jobs(b);
    if (quiet > now) {
      b->quiet_until = quiet;
      b->quiet_amend = p->amend;
    }
    return;
  }
}

}  // namespace

int _send_cue(bus* b, int i) {
  BusGuard g(b->mutex);
  ply* p = b->ply_;
  vantrelbox_event* e = at(b, i);
  if (!event_known(e)) {
    // Said once per event until its presence is known.
    if (b->unknown_logged.insert(e->sys_id).second)
      log_msg(LOG_ERROR, "%s: item not exist nor absent", "_send_cue");
    return -11;
  }
  b->unknown_logged.erase(e->sys_id);
  if (p->cued_sys_id) {
    int c = bus_ply_find(b, p->cued_sys_id);
    if (c >= 0) {
      event_flags_clear(at(b, c), EVENT_CUE_SENT | EVENT_CUED | EVENT_CUE_FAILED);
      log_msg(LOG_INFO, "%s: unsetting CUE flags of event idx=%d at %s", "_send_cue", c,
              at(b, c)->start_time.c_str());
      ply_touch(p);
    }
  }
  log_msg(LOG_INFO, "%s: CUE event idx=%d at %s", "_send_cue", i, e->start_time.c_str());
  jobs(b).cue(b, e);
  p->cued_sys_id = e->sys_id;
  ply_touch(p);
  return 0;
}

int _send_play(bus* b, int i) {
  BusGuard g(b->mutex);
  ply* p = b->ply_;
  vantrelbox_event* e = at(b, i);
  int64_t target = e->sys_id;
  if (p->cued_sys_id == target) p->cued_sys_id = 0;
  log_msg(LOG_INFO, "%s: PLAY event idx=%d at [%s]", "_send_play", i, e->start_time.c_str());
  jobs(b).play(b, e);
  // Lines owed from before a restart come before the one made now.
  bus_arl_restart_release(b);
  int last = p->played_sys_id ? bus_ply_find(b, p->played_sys_id) : -2;
  if (last < 0)
    log_msg(LOG_INFO, "%s: nothing to send to as run log", "_send_play");
  else
    bus_ply_item2arl(b, last);
  bus_arl_sent(b, e);
  p->played_sys_id = target;
  // The as-run write may have put a gap filler in: find the target again.
  i = bus_ply_find(b, target);
  if (i > 0) bus_ply_delete_range(b, 0, i - 1, nullptr);
  ply_touch(p);
  return 0;
}

void bus_ply_pass(bus* b, int64_t now) {
  BusGuard g(b->mutex);
  b->quiet_until = 0;
  if (b->fallback_ply) merge_fallback(b);
  if (!take_pending(b, now) && !b->take_target) {
    requests(b, now);
    if (!b->take_target && b->f_running) run(b, now);
  }
  if (!b->f_running) b->curr_remain = 0;
}

void bus_ply_fallback_load(bus* b) {
  if (!b->fallback_req) return;
  {
    BusGuard g(b->mutex);
    if (!b->fallback_req || b->fallback_target != -1 || b->fallback_ply) return;
    b->fallback_req = 0;
  }
  std::string path = b->path + "/fallback.ply";
  ply* f = nullptr;
  int r = bus_ply_read(path, &f);
  log_msg(LOG_INFO, "%s: FALLBACK happens, path=[%s], r=%d", "bus_ply_proc", path.c_str(), r);
  BusGuard g(b->mutex);
  if (r > 0)
    b->fallback_ply = f;
  else if (f)
    ply_destroy(&f);
}

namespace {

// True when a pass would change nothing: not running, no request, no take
// or fallback under way, nothing left to clear. Read without the lock by
// the scheduler thread, which alone writes the fields that are not atomic;
// a request that arrives meanwhile is taken by the next pass. Most buses
// are idle most of the time, and their passes (1,250 a second each) then
// cost no lock and no clock read.
bool pass_idle(const bus* b) {
  return !b->f_running.load(std::memory_order_relaxed) && !b->take_req.load(std::memory_order_relaxed) &&
         !b->take_n.load(std::memory_order_relaxed) && !b->fallback_req.load(std::memory_order_relaxed) &&
         !b->fallback_ply && !b->take_target && b->fallback_target == -1 && b->curr_remain == 0;
}

}  // namespace

bool bus_ply_pass_quiet(bus* b, int64_t now) {
  if (!b->quiet_until || now >= b->quiet_until || !b->f_running.load(std::memory_order_relaxed) ||
      b->take_req.load(std::memory_order_relaxed) || b->take_n.load(std::memory_order_relaxed) ||
      b->fallback_req.load(std::memory_order_relaxed) || b->fallback_ply || b->take_target ||
      b->fallback_target != -1 || b->ply_->amend.load() != b->quiet_amend)
    return false;
  b->curr_remain = b->remain_known ? b->remain_at - now : 0;
  return true;
}

void bus_ply_proc(bus* b) {
  log_msg(LOG_INFO, "%s[%d] started", "bus_ply_proc", b->index);
  // Passes on an absolute monotonic clock; starts are wall-clock ms.
  struct timespec next;
  clock_gettime(CLOCK_MONOTONIC, &next);
  while (!b->stop) {
    if (!pass_idle(b)) {
      int64_t now = box_now_ms();
      if (!bus_ply_pass_quiet(b, now)) {
        bus_ply_fallback_load(b);
        bus_ply_pass(b, box_now_ms());
      }
    }
    next.tv_nsec += kPassNs;
    if (next.tv_nsec >= 1000000000) next.tv_nsec -= 1000000000, ++next.tv_sec;
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    if (now.tv_sec > next.tv_sec + 1) next = now;  // far behind: no burst of passes
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr) == EINTR) {
    }
  }
  log_msg(LOG_INFO, "%s[%d] finished", "bus_ply_proc", b->index);
}

int bus_take(bus* b, vantrelbox_state* st) {
  BusGuard g(b->mutex);
  int r = 0;
  if (b->ply_->count() == 0) {
    r = -2;
  } else {
    b->take_req = 1;
    b->f_running = 1;
  }
  if (st) bus_get_state(b, st);
  return r;
}

int bus_take_n(bus* b, int index, vantrelbox_state* st) {
  BusGuard g(b->mutex);
  int r = 0;
  if (b->ply_->count() == 0) {
    r = -2;
  } else {
    b->take_n = index;
    b->f_running = 1;
  }
  if (st) bus_get_state(b, st);
  return r;
}

int bus_fallback(bus* b, vantrelbox_state* st) {
  BusGuard g(b->mutex);
  int r = 0;
  if (b->ply_->count() == 0) {
    r = -2;
  } else {
    b->fallback_req = 1;
    b->f_running = 1;
  }
  if (st) bus_get_state(b, st);
  return r;
}
