// Autosave: the current playlist goes back to <path>/<current> whenever its
// change counter moved, written from a copy so the bus is held only while
// the copy is made.
#include "bus.h"
#include "log.h"

int bus_save_pass(bus* b) {
  if (b->current.empty()) return 0;
  ply* clone = nullptr;
  int amend = 0;
  {
    BusGuard g(b->mutex);
    amend = b->ply_->amend;
    // The first pass saves only a playlist that changed since start (the
    // counter moved off 0); a failed save is retried with no new change.
    if (amend == b->saved_amend && !b->save_failed) return 0;
    if (ply_clone(b->ply_, &clone)) return -ENOMEM;
  }
  std::string path = b->path + "/" + b->current;
  log_msg(LOG_INFO, "%s[%d] saving ...", "bus_save_proc", b->index);
  for (int i = 0; i < clone->count(); ++i) bus_ply_set_start_text(clone, i);
  int r = ply_save(clone, path);
  ply_destroy(&clone);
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
  while (!b->current.empty() && !b->stop) {
    bus_save_pass(b);
    if (bus_sleep_ms(b, 800)) break;
  }
  log_msg(LOG_INFO, "%s[%d] finished", "bus_save_proc", b->index);
}
