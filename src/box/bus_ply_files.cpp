// Saving and closing the playlist of a bus. The file is written after the
// bus lock is released, from a copy made under it.
#include <cerrno>

#include "bus_ply_ops.h"
#include "log.h"

int bus_ply_save(bus* b, const std::string& path, vantrelbox_state* st) {
  if (!b) return -EINVAL;
  int r = bus_ply_write(b, path, nullptr, st);
  if (r < 0) log_msg(LOG_ERROR, "%s: saving [%s] failed, r=%d", "bus_ply_save", path.c_str(), r);
  return r;
}

int bus_ply_close(bus* b, vantrelbox_state* st) {
  if (!b) return -EINVAL;
  LogLines lines;  // written once the bus is free again
  BusGuard g(b->mutex);
  // The event on air leaves with the rest: its line is written now, as
  // the next event's play would have written it.
  bus_arl_close(b);
  ply* p = b->ply_;
  for (vantrelbox_event* ev : p->items) bus_ply_unregister_item(b, ev, &lines);
  ply_clear(p);
  bus_ply_start_time_recalc(p);
  if (st) bus_get_state(b, st);
  return 0;
}
