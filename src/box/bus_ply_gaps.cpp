// Deleting by sys_id with gaps, and clearing marks by sys_id.
#include <cerrno>
#include <vector>

#include "bus_ply_ops.h"
#include "log.h"

namespace {

// Fills the gaps of ids in place: a known id, negative values, a known id
// again stand for the events between the two when the playlist holds as
// many there as the list has places. The lock is held.
void restore_gaps(bus* b, std::vector<int64_t>& ids) {
  const char* fn = "bus_ply_blind_region_restore";
  int s = -1, e = -1;
  for (int i = 0; i + 1 < static_cast<int>(ids.size()); ++i) {
    int64_t here = ids[static_cast<size_t>(i)], next = ids[static_cast<size_t>(i) + 1];
    if (here >= 0 && next < 0) s = i;
    if (here < 0 && next >= 0) e = i + 1;
    if (s < 0 || e < 0) continue;
    // A range that starts at the list's first value or at the first event
    // is not restored: a client that names the first event names them all.
    if (s > 0 && e > 0) {
      int a = bus_ply_find(b, ids[static_cast<size_t>(s)]);
      int z = bus_ply_find(b, ids[static_cast<size_t>(e)]);
      if (a > 0 && z > 0 && z - a == e - s) {
        log_msg(LOG_INFO, "%s: continious region [%d, %d] same as [%d, %d]", fn, s, e, a, z);
        for (int k = 0; k < e - s; ++k)
          ids[static_cast<size_t>(s + k)] = b->ply_->items[static_cast<size_t>(a + k)]->sys_id;
      } else {
        log_msg(LOG_ERROR, "%s: non continious region [%d, %d] not same as [%d, %d]", fn, s, e, a, z);
      }
    }
    s = e = -1;
  }
}

}  // namespace

int bus_ply_blind_region_restore(bus* b, int count, const int64_t* sys_ids, vantrelbox_state* st) {
  if (!b || (count > 0 && !sys_ids)) return -EINVAL;
  std::vector<int64_t> ids(sys_ids, sys_ids + (count > 0 ? count : 0));
  BusGuard g(b->mutex);
  restore_gaps(b, ids);
  std::vector<int64_t> indexes;
  for (int64_t id : ids) {
    int i = id >= 0 ? bus_ply_find(b, id) : -1;
    if (i >= 0) indexes.push_back(i);
  }
  return bus_ply_delete_indexes(b, static_cast<int>(indexes.size()), indexes.data(), st);
}

int bus_ply_reset_tc(bus* b, int count, const int64_t* sys_ids, vantrelbox_state* st) {
  if (!b || (count > 0 && !sys_ids)) return -EINVAL;
  BusGuard g(b->mutex);
  int reset = 0;
  for (int k = 0; k < count; ++k) {
    int i = bus_ply_find(b, sys_ids[k]);
    if (i < 0) continue;
    vantrelbox_event* ev = b->ply_->items[static_cast<size_t>(i)];
    ev->mark_in.clear();
    ev->mark_out.clear();
    bus_ply_recheck_item(b, ev);
    ++reset;
  }
  if (reset) {
    // Marks are not counted by the container: the change is, so clients
    // and the autosave see it even when no start moved.
    ply_touch(b->ply_);
    bus_ply_start_time_recalc(b->ply_);
  }
  if (st) bus_get_state(b, st);
  return 0;
}
