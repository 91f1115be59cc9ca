// Autosave: the current playlist goes back to <path>/<current> whenever its
// change counter moved, written from its lines made under the lock a piece
// at a time, so the bus is held only while they are made.
#include <cerrno>
#include <chrono>
#include <new>

#include "box_time.h"
#include "bus.h"
#include "log.h"

namespace {

// Lines made under one hold of the lock: formatting an event costs a few
// times what copying it does, so a piece is a quarter of a copy's and holds
// the bus about as briefly.
constexpr size_t kLinesPiece = 250;
// Room for a usual line, kept before the lock so the lines seldom grow
// under it (room never written costs no memory).
constexpr size_t kLineRoom = 160;

}  // namespace

int bus_ply_write(bus* b, const std::string& path, int* amend, vantrelbox_state* st) {
  // The file's lines are made from the playlist itself under the lock, a
  // piece at a time, each event with its start as it stands: no copy of
  // the events, and nothing but the writing after the lock.
  std::string lines;
  int r = 0;
  try {
    size_t guess = 0;
    {
      BusGuard g(b->mutex);
      guess = b->ply_->items.size();
    }
    lines.reserve(guess * kLineRoom + 4096);
    r = bus_ply_walk_pieces(
        b, kLinesPiece,
        [&lines](size_t) {
          lines.clear();
          return 0;
        },
        [&lines](const ply* p, size_t first, size_t end) {
          for (size_t i = first; i < end; ++i) {
            const vantrelbox_event* ev = p->items[i];
            vantrelbox_event_line_append(ev, lines, tv_to_tc_text(ev->start));
            lines += '\n';
          }
        },
        st, amend);
  } catch (const std::bad_alloc&) {
    r = -ENOMEM;
  }
  if (r < 0) {
    if (st) bus_get_state(b, st);
    return r;
  }
  return ply_save_lines(lines, r, path);
}

int bus_save_pass(bus* b) {
  if (b->current.empty()) return 0;
  {
    BusGuard g(b->mutex);
    // The first pass saves only a playlist that changed since start (the
    // counter moved off 0); a failed save is retried with no new change.
    if (b->ply_->amend == b->saved_amend && !b->save_failed) return 0;
  }
  std::string path = b->path + "/" + b->current;
  log_msg(LOG_INFO, "%s[%d] saving ...", "bus_save_proc", b->index);
  int amend = 0;
  int r = bus_ply_write(b, path, &amend, nullptr);
  if (r < 0) {
    b->save_failed = 1;
    log_msg(LOG_ERROR, "%s[%d] saving [%s] failed, r=%d", "bus_save_proc", b->index, path.c_str(), r);
    return r;
  }
  // Remembered only now: a counter seen by a failed save is saved again.
  b->saved_amend = amend;
  b->save_failed = 0;
  log_msg(LOG_INFO, "%s[%d] saving done", "bus_save_proc", b->index);
  return 1;
}

void bus_save_proc(bus* b) {
  log_msg(LOG_INFO, "%s[%d] started", "bus_save_proc", b->index);
  // The as-run record is written as soon as what is owed changes (a play
  // was sent): it must be on disk before the event airs for long. Like the
  // playlist it goes with, it is kept only with a current playlist. The
  // playlist itself keeps its pace of a pass every 800 ms.
  auto next_save = std::chrono::steady_clock::now();
  while (!b->current.empty() && !b->stop) {
    bus_arl_record_pass(b);
    if (std::chrono::steady_clock::now() >= next_save) {
      bus_save_pass(b);
      next_save = std::chrono::steady_clock::now() + std::chrono::milliseconds(800);
    }
    std::unique_lock<std::mutex> lk(b->stop_lock);
    b->arl_record_cv.wait_until(lk, next_save, [b] { return b->stop.load() || b->arl_record_dirty.load(); });
  }
  log_msg(LOG_INFO, "%s[%d] finished", "bus_save_proc", b->index);
}
