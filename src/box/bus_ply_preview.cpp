// Preview: one event of the bus cued on another engine.
#include <cerrno>
#include <cstdint>

#include "bus_async.h"
#include "bus_ply_ops.h"
#include "log.h"

int bus_ply_preview(bus* b, int64_t idx_or_id, const std::string& engine_url, vantrelbox_state* st) {
  if (!b) return -EINVAL;
  int r = 0;
  int64_t idx = -2;
  {
    BusGuard g(b->mutex);
    int count = b->ply_->count();
    if (count == 0)
      r = -ENOENT;
    else if (idx_or_id < 0)
      idx = idx_or_id == INT64_MIN ? -2 : bus_ply_find(b, -idx_or_id);
    else
      idx = idx_or_id < count ? idx_or_id : -2;
    if (r == 0 && idx < 0) r = -ENOENT;
    if (r == 0) {
      // The cue runs on copies and lets the bus go while the engine works.
      int cued = bus_async_cue_sync(b, static_cast<int>(idx), engine_url);
      log_msg(LOG_INFO, "%s:%d r=[%d], idx_or_id=[%ld], idx=[%ld]", "bus_ply_preview", __LINE__, cued,
              static_cast<long>(idx_or_id), static_cast<long>(idx));
    }
    if (st) bus_get_state(b, st);
  }
  return r;
}
