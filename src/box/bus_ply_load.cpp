// Reading a playlist file into the bus: loading it into an empty bus, or
// appending it to a playlist. The file is read and timed before the bus is
// taken.
#include <cerrno>

#include "bus_peer.h"
#include "bus_ply_ops.h"
#include "log.h"

int bus_ply_read(const std::string& path, ply** out) {
  ply_load_opts opts;
  opts.own_dir = true;
  // The answers count the events read; what was left out is told here, so
  // a playlist shorter than its file can be explained.
  opts.refused = [&path](long line_no, ply_refusal why) {
    if (why == PLY_LINE_TOO_LONG)
      log_msg(LOG_ERROR, "%s: [%s] line %ld refused: longer than %zu bytes", "bus_ply_read", path.c_str(), line_no,
              PLY_LINE_MAX);
    else
      log_msg(LOG_ERROR, "%s: [%s] line %ld refused: not an event line", "bus_ply_read", path.c_str(), line_no);
  };
  return ply_load(out, path, opts);
}

namespace {

// The file's events with their start times; the read's -errno (st filled).
int read_timed(bus* b, const std::string& path, ply** out, vantrelbox_state* st) {
  int r = bus_ply_read(path, out);
  if (r < 0) {
    if (st) bus_get_state(b, st);
    return r;
  }
  bus_ply_start_time_recalc(*out);
  return r;
}

}  // namespace

int bus_ply_load(bus* b, const std::string& path, vantrelbox_state* st) {
  if (!b) return -EINVAL;
  ply* loaded = nullptr;
  int r = read_timed(b, path, &loaded, st);
  if (r < 0) return r;
  // Entries made now, log lines written after the lock.
  BusRegisterBatch batch(loaded->items);
  {
    BusGuard g(b->mutex);
    ply* p = b->ply_;
    if (p->count() > 0) {
      ply_destroy(&loaded);
      if (st) bus_get_state(b, st);
      return -EEXIST;
    }
    // The bus keeps its one playlist for life: the loaded events move in.
    p->items.swap(loaded->items);
    p->total_ms = loaded->total_ms;
    if (p->count() > 0) ply_touch(p);
    // Media already present may have given events their length.
    if (batch.register_all(b, p->items)) bus_ply_start_time_recalc(p);
    if (st) bus_get_state(b, st);
  }
  ply_destroy(&loaded);
  return r;
}

int bus_ply_append(bus* b, const std::string& path, vantrelbox_state* st) {
  if (!b) return -EINVAL;
  ply* loaded = nullptr;
  int r = read_timed(b, path, &loaded, st);
  if (r < 0) return r;
  // The copies that go into the bus (runtime fields cleared) and their
  // library entries are made now; under the lock they only move in.
  ply* copies = nullptr;
  r = ply_new(&copies);
  if (r == 0) r = ply_append_all(copies, loaded);
  if (r < 0) {
    if (copies) ply_destroy(&copies);
    ply_destroy(&loaded);
    if (st) bus_get_state(b, st);
    return r;
  }
  {
    BusRegisterBatch batch(copies->items);
    BusGuard g(b->mutex);
    ply* p = b->ply_;
    if (p->count() == 0) {
      r = -ENOENT;
    } else {
      r = p->count();
      p->items.insert(p->items.end(), copies->items.begin(), copies->items.end());
      copies->items.clear();
      ply_touch(p);
      batch.register_all(b, std::span<vantrelbox_event* const>(p->items).subspan(static_cast<size_t>(r)));
      // Only the new events move: the ones before keep their times.
      bus_ply_start_time_recalc_tail(p, r);
    }
    if (st) bus_get_state(b, st);
  }
  // The bus is free again here: a slave peer gets the appended file's
  // events, whatever the result.
  bus_peer_upload(b, loaded);
  ply_destroy(&copies);
  ply_destroy(&loaded);
  return r;
}
