// Editing single events of a bus playlist: insert, replace, delete, and
// the running flag.
#include <algorithm>
#include <cerrno>

#include "bus_ply_ops.h"
#include "log.h"

namespace {

// An index the container can take: beyond int it is past the end anyway.
int clamp_index(int64_t index) {
  if (index < 0) return -1;
  return index > INT32_MAX ? INT32_MAX : static_cast<int>(index);
}

// The lock is held; index is inside the playlist.
void unregister_at(bus* b, int index) { bus_ply_unregister_item(b, b->ply_->items[static_cast<size_t>(index)]); }

}  // namespace

int bus_ply_insert_event_by_idx(bus* b, const std::string& line, int64_t index, vantrelbox_state* st) {
  if (!b) return -EINVAL;
  vantrelbox_event* ev = vantrelbox_event_parse_line(line);
  if (!ev) {
    log_msg(LOG_ERROR, "%s: failed to parse event to insert [%s]", "bus_ply_insert_event_by_idx", line.c_str());
    if (st) bus_get_state(b, st);
    return -EILSEQ;
  }
  {
    BusGuard g(b->mutex);
    ply* p = b->ply_;
    if (index == 0 && b->f_running && p->count() > 0 && (event_flags(p->items[0]) & EVENT_PLAY_SENT)) {
      log_msg(LOG_ERROR, "%s: trying to insert before playing event", "bus_ply_insert_event_by_idx");
    } else {
      int at = ply_insert(p, ev, clamp_index(index), 0);
      if (at >= 0) {
        // Registered first: the library may give it its length.
        bus_ply_register_item(b, p->items[static_cast<size_t>(at)]);
        bus_ply_inserted(b, at);
      } else if (at == -ENOENT) {
        // Only a paused bus gets here: the event in front went to air all
        // the same, and nothing goes before it.
        log_msg(LOG_ERROR, "%s: trying to insert before playing event", "bus_ply_insert_event_by_idx");
      } else {
        log_msg(LOG_ERROR, "%s: inserting [%s] failed, r=%d", "bus_ply_insert_event_by_idx", line.c_str(), at);
      }
    }
    if (st) bus_get_state(b, st);
  }
  vantrelbox_event_unref(&ev);
  return 0;
}

int bus_ply_insert_event2(bus* b, const std::string& line, int64_t sys_id, vantrelbox_state* st) {
  if (!b) return -EINVAL;
  BusGuard g(b->mutex);
  int index = -1;
  if (sys_id != -1 && (index = bus_ply_find(b, sys_id)) < 0) {
    if (st) bus_get_state(b, st);
    return -ENOENT;
  }
  return bus_ply_insert_event_by_idx(b, line, index, st);
}

int bus_ply_update_event(bus* b, const std::string& line, int64_t index, vantrelbox_state* st) {
  if (!b) return -EINVAL;
  BusGuard g(b->mutex);
  ply* p = b->ply_;
  bool on_air = index == 0 && b->f_running && p->count() > 0 && (event_flags(p->items[0]) & EVENT_PLAYING);
  if (!on_air && index >= 0 && index < p->count()) {
    vantrelbox_event* old = nullptr;
    int at = ply_replace_line(p, line, static_cast<int>(index), &old);
    if (at >= 0) {
      // The new reference first: the same media keeps its entry.
      bus_ply_register_item(b, p->items[static_cast<size_t>(at)]);
      bus_ply_unregister_item(b, old);
      bus_ply_replaced(b, at, old);
      vantrelbox_event_unref(&old);
    }
  }
  if (st) bus_get_state(b, st);
  return 0;
}

int bus_ply_update_event2(bus* b, const std::string& line, int64_t sys_id, vantrelbox_state* st) {
  if (!b) return -EINVAL;
  BusGuard g(b->mutex);
  int index = bus_ply_find(b, sys_id);
  if (index < 0) {
    if (st) bus_get_state(b, st);
    return -ENOENT;
  }
  return bus_ply_update_event(b, line, index, st);
}

int bus_ply_delete_indexes(bus* b, int count, const int64_t* indexes, vantrelbox_state* st) {
  if (!b || (count > 0 && !indexes)) return -EINVAL;
  BusGuard g(b->mutex);
  ply* p = b->ply_;
  // Each event leaves once, however often the list names it.
  std::vector<int64_t> gone;
  for (int i = 0; i < count; ++i)
    if (indexes[i] >= 0 && indexes[i] < p->count()) gone.push_back(indexes[i]);
  std::sort(gone.begin(), gone.end());
  gone.erase(std::unique(gone.begin(), gone.end()), gone.end());
  if (!gone.empty()) {
    for (int64_t i : gone) unregister_at(b, static_cast<int>(i));
    bus_ply_delete_at(b, std::vector<int>(gone.begin(), gone.end()));
  }
  if (st) bus_get_state(b, st);
  return 0;
}

int bus_ply_delete_event(bus* b, int64_t index, vantrelbox_state* st) { return bus_ply_delete_indexes(b, 1, &index, st); }

int bus_run(bus* b, int value, vantrelbox_state* st) {
  if (!b) return -EINVAL;
  BusGuard g(b->mutex);
  b->f_running = value;
  if (st) bus_get_state(b, st);
  return 0;
}
