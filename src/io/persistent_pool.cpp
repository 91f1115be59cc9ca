/*
 * Keeps producers open in a fixed table of slots, found by resource string and guarded by one
 * mutex. The pool owns one reference to each pooled producer, so a count of 1 means nobody else
 * holds it and a higher count means it is in use. producer_persistent_init reuses or fills a slot,
 * while the monitor marks idle producers and later closes them. Registering and stopping both
 * empty the table; freerun producers bypass it.
 */
#include "persistent_pool.h"

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "log.h"

namespace {

const char* kInitFn = "producer_persistent_init";
const char* kMonitorFn = "producer_persistent_minitor_proc";

struct pool_slot {
  std::string resource;  // empty when the slot is free
  // Carries the pool's own reference, which slot_release gives up.
  mlt_producer producer = nullptr;
  // Time from pool_now at which a pass found the pool to be the only holder; 0 while not marked as
  // orphaned.
  int64_t orphaned_since = 0;
};

struct persistent_pool {
  std::mutex lock;
  pool_slot slots[PERSISTENT_SLOTS];
  std::thread monitor;
  std::condition_variable wake;
  // Changed and read under lock, so the monitor cannot miss it between its check and its wait.
  bool stop = false;
  std::function<int64_t()> now_s;
};

persistent_pool& pool() {
  // Never deleted: destroying a std::thread that is still joinable at program exit would terminate
  // the process.
  static persistent_pool* p = new persistent_pool();
  return *p;
}

int64_t pool_now(persistent_pool& p) {
  if (p.now_s) return p.now_s();
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

void slot_release(pool_slot& s) {
  // Expects the pool lock to be held. Closing gives up only the pool's reference, so a producer
  // still held elsewhere stays alive.
  if (s.producer) mlt_producer_close(s.producer);
  s = pool_slot();
}

int ref_count(mlt_producer p) { return mlt_properties_ref_count(MLT_PRODUCER_PROPERTIES(p)); }

void detach_filters(mlt_producer p) {
  mlt_service service = MLT_PRODUCER_SERVICE(p);
  // Index 0 each time, because a detach moves the remaining filters down. A failed detach must
  // leave the loop, or it would fetch the same filter forever.
  while (mlt_filter f = mlt_service_filter(service, 0)) {
    if (mlt_service_detach(service, f) != 0) break;
  }
}

void* persistent_factory(mlt_profile profile, mlt_service_type, const char*, const void* arg) {
  return producer_persistent_init(profile, static_cast<const char*>(arg));
}

void* freerun_factory(mlt_profile profile, mlt_service_type, const char*, const void* arg) {
  return producer_freerun_init(profile, static_cast<const char*>(arg));
}

void monitor_proc() {
  auto& p = pool();
  for (;;) {
    // Runs before the lock is taken here, since the pass locks the same non-recursive mutex
    // itself.
    bool busy = producer_persistent_monitor_pass();
    std::unique_lock<std::mutex> lk(p.lock);
    if (p.stop) break;
    // The wait gives up the lock, so producers can be requested meanwhile, and a stop ends it
    // early.
    if (!busy) p.wake.wait_for(lk, std::chrono::milliseconds(900), [&] { return p.stop; });
    if (p.stop) break;
  }
  log_msg(LOG_INFO, "%s: releasing pool", kMonitorFn);
  {
    std::lock_guard<std::mutex> lk(p.lock);
    for (auto& s : p.slots) {
      if (s.producer) slot_release(s);
    }
  }
  log_msg(LOG_INFO, "%s: exiting", kMonitorFn);
}

}  // namespace

bool producer_persistent_monitor_pass() {
  auto& p = pool();
  bool busy = false;
  std::lock_guard<std::mutex> lk(p.lock);
  int64_t now = pool_now(p);
  for (int i = 0; i < PERSISTENT_SLOTS; ++i) {
    pool_slot& s = p.slots[i];
    if (!s.producer) continue;
    int count = ref_count(s.producer);
    log_msg(LOG_DIAG, "%s: [%s]@%d=%d", kMonitorFn, s.resource.c_str(), i, count);
    if (s.orphaned_since) {
      // The comparison is strict: a producer marked at second 100 is kept at 103 and released at
      // 104.
      if (count == 1 && s.orphaned_since + PERSISTENT_ORPHAN_S < now) {
        log_msg(LOG_INFO, "%s: [%s]@%d become obsolete", kMonitorFn, s.resource.c_str(), i);
        slot_release(s);
        busy = true;
      } else if (count > 1) {
        log_msg(LOG_INFO, "%s: [%s]@%d become family", kMonitorFn, s.resource.c_str(), i);
        // A reuse through producer_persistent_init clears the mark itself; this covers a reference
        // gained in another way.
        s.orphaned_since = 0;
      }
    } else if (count == 1) {
      log_msg(LOG_INFO, "%s: [%s]@%d become orphaned", kMonitorFn, s.resource.c_str(), i);
      s.orphaned_since = now;
      busy = true;
    }
  }
  return busy;
}

mlt_producer producer_persistent_init(mlt_profile profile, const char* resource) {
  if (!resource || !*resource) return nullptr;
  auto& p = pool();
  // Held to the end, even while the factory opens the source, so two callers cannot both create
  // the same resource.
  std::lock_guard<std::mutex> lk(p.lock);
  for (int i = 0; i < PERSISTENT_SLOTS; ++i) {
    pool_slot& s = p.slots[i];
    if (!s.producer || s.resource != resource) continue;
    if (ref_count(s.producer) > 1) {
      log_msg(LOG_ERROR, "%s: busy [%s]", kInitFn, resource);
      return nullptr;
    }
    // Filters left from the previous use would otherwise also act on the next clip.
    detach_filters(s.producer);
    log_msg(LOG_INFO, "%s: reused [%s] from slot %d", kInitFn, resource, i);
    s.orphaned_since = 0;
    // Raises the count from 1 to 2: the new reference is the caller's to close.
    mlt_properties_inc_ref(MLT_PRODUCER_PROPERTIES(s.producer));
    return s.producer;
  }
  int free_slot = -1;
  for (int i = 0; i < PERSISTENT_SLOTS && free_slot < 0; ++i) {
    if (!p.slots[i].producer) free_slot = i;
  }
  if (free_slot < 0) {
    log_msg(LOG_ERROR, "%s: no free slot for [%s]", kInitFn, resource);
    return nullptr;
  }
  mlt_producer producer = mlt_factory_producer(profile, nullptr, resource);
  if (!producer) {
    log_msg(LOG_ERROR, "%s: mlt_factory_producer(%s) failed", kInitFn, resource);
    return nullptr;
  }
  log_msg(LOG_ERROR, "%s:%d: ref_count=%d", kInitFn, __LINE__, ref_count(producer));
  mlt_properties props = MLT_PRODUCER_PROPERTIES(producer);
  // The factory's reference and this one make two, for the slot and the caller. Without it the
  // caller's close would destroy a producer the slot still points to.
  mlt_properties_inc_ref(props);
  mlt_properties_set_int(props, "freerun", 1);
  mlt_properties_set_int(props, "prefill", 0);
  p.slots[free_slot] = {resource, producer, 0};
  log_msg(LOG_INFO, "%s: created [%s] at slot %d (ref_count=%d)", kInitFn, resource, free_slot, ref_count(producer));
  return producer;
}

// Each call opens a new producer and gives its only reference to the caller, so the same resource
// can be open several times.
mlt_producer producer_freerun_init(mlt_profile profile, const char* resource) {
  if (!resource || !*resource) return nullptr;
  mlt_producer producer = mlt_factory_producer(profile, nullptr, resource);
  if (!producer) return nullptr;
  mlt_properties_set_int(MLT_PRODUCER_PROPERTIES(producer), "freerun", 1);
  mlt_properties_set_int(MLT_PRODUCER_PROPERTIES(producer), "prefill", 0);
  log_msg(LOG_INFO, "%s: created [%s] at %p", "producer_freerun_init", resource, static_cast<void*>(producer));
  return producer;
}

int producer_persistent_register(mlt_repository repository, bool start_monitor) {
  auto& p = pool();
  {
    std::lock_guard<std::mutex> lk(p.lock);
    for (auto& s : p.slots) {
      if (s.producer) slot_release(s);
    }
    // Must come before the thread starts: after an earlier stop, a new monitor would otherwise
    // exit at its first check.
    p.stop = false;
  }
  if (repository) {
    mlt_repository_register(repository, mlt_service_producer_type, "persistent", persistent_factory);
    mlt_repository_register(repository, mlt_service_producer_type, "freerun", freerun_factory);
  }
  // A monitor that is still joinable is kept, so registering again does not start a second one.
  if (start_monitor && !p.monitor.joinable()) p.monitor = std::thread(monitor_proc);
  return 0;
}

void producer_persistent_stop() {
  auto& p = pool();
  {
    std::lock_guard<std::mutex> lk(p.lock);
    p.stop = true;
  }
  p.wake.notify_all();
  if (p.monitor.joinable()) {
    // The monitor empties the slots on its way out and needs the lock for it, so the lock must not
    // be held during the join. Without a thread, the branch below empties them.
    p.monitor.join();
  } else {
    std::lock_guard<std::mutex> lk(p.lock);
    for (auto& s : p.slots) {
      if (s.producer) slot_release(s);
    }
  }
}

void producer_persistent_set_clock(std::function<int64_t()> now_s) {
  auto& p = pool();
  std::lock_guard<std::mutex> lk(p.lock);
  p.now_s = std::move(now_s);
}

int producer_persistent_slot_of(const char* resource) {
  auto& p = pool();
  std::lock_guard<std::mutex> lk(p.lock);
  for (int i = 0; i < PERSISTENT_SLOTS; ++i) {
    if (p.slots[i].producer && resource && p.slots[i].resource == resource) return i;
  }
  return -1;
}
