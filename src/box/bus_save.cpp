// Autosave: the current playlist goes back to <path>/<current> whenever its
// change counter moved, written from a copy so the bus is held only while
// the copy is made.
#include <mutex>
#include <new>
#include <utility>

#include "bus.h"
#include "bus_reads.h"
#include "log.h"

void bus_event_copy_line_fields(vantrelbox_event* d, const vantrelbox_event* s) {
  d->event_type = s->event_type;
  d->start_time = s->start_time;
  d->media_id = s->media_id;
  d->title = s->title;
  d->mark_in = s->mark_in;
  d->mark_out = s->mark_out;
  d->duration = s->duration;
  d->assets = s->assets;
  d->start = s->start;
  d->start_mode = s->start_mode;
  d->date_text = s->date_text;
  d->second_id = s->second_id;
  d->audio_map = s->audio_map;
  d->audio_amp = s->audio_amp;
  d->ar = s->ar;
  d->pairs = s->pairs;
}

namespace {

// The bus's copy for writing files is kept between saves, so a save reuses
// its events (which mostly still share their texts with the playlist)
// instead of making and freeing thousands of them. A save that finds it
// taken by another makes its own.
ply* take_copy(bus* b) {
  ply* copy = nullptr;
  {
    std::lock_guard<std::mutex> g(b->save_copy_lock);
    std::swap(copy, b->save_copy);
  }
  if (!copy && ply_new(&copy)) return nullptr;
  return copy;
}

void give_copy(bus* b, ply* copy) {
  {
    std::lock_guard<std::mutex> g(b->save_copy_lock);
    if (!b->save_copy) std::swap(copy, b->save_copy);
  }
  if (copy) ply_destroy(&copy);
}

}  // namespace

int bus_ply_write(bus* b, const std::string& path, int* amend, vantrelbox_state* st) {
  ply* copy = take_copy(b);
  if (!copy) {
    if (st) bus_get_state(b, st);
    return -ENOMEM;
  }
  int r = bus_ply_copy_pieces(b, copy, bus_event_copy_line_fields, nullptr, st, amend);
  if (r >= 0) {
    size_t count = static_cast<size_t>(r);
    // Spare events stay for a longer playlist; the file gets as many as
    // the bus holds.
    std::vector<vantrelbox_event*> spare(copy->items.begin() + static_cast<long>(count), copy->items.end());
    copy->items.resize(count);
    for (int i = 0; i < copy->count(); ++i) bus_ply_set_start_text(copy, i);
    r = ply_save(copy, path);
    copy->items.insert(copy->items.end(), spare.begin(), spare.end());
  } else if (st) {
    bus_get_state(b, st);
  }
  give_copy(b, copy);
  return r;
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
  while (!b->current.empty() && !b->stop) {
    bus_save_pass(b);
    if (bus_sleep_ms(b, 800)) break;
  }
  log_msg(LOG_INFO, "%s[%d] finished", "bus_save_proc", b->index);
}
