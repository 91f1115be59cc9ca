// Creating, starting, stopping and destroying a bus.
#include "bus.h"

#include <cerrno>
#include <new>

#include "box_time.h"
#include "bus_append.h"
#include "bus_async.h"
#include "log.h"
#include "whois.h"

namespace {

// What a hold of the bus lock left to do once it ended: the jobs' threads
// first (a play is due), then the as-run lines, then the jobs done with.
void after_release(void* arg) {
  bus* b = static_cast<bus*>(arg);
  bus_async_start_pending(b);
  // The as-run record is written by the autosave thread, at once.
  if (b->arl_record_dirty) {
    { std::lock_guard<std::mutex> lk(b->stop_lock); }
    b->arl_record_cv.notify_all();
  }
  bus_arl_flush(b);
  bus_async_free_retired(b);
}

}  // namespace

int bus_new(bus** out) {
  if (!out) return -EINVAL;
  *out = nullptr;
  bus* b = new (std::nothrow) bus();
  if (!b) return -ENOMEM;
  if (ply_new(&b->ply_)) {
    delete b;
    return -ENOMEM;
  }
  librefs_init(&b->queued);
  librefs_init(&b->absent);
  librefs_init(&b->present);
  b->mutex.set_after_release(after_release, b);
  *out = b;
  return 0;
}

int bus_destroy(bus** pb) {
  if (!pb || !*pb) return -EINVAL;
  bus* b = *pb;
  b->refs.clear();
  ply_destroy(&b->ply_);
  if (b->fallback_ply) ply_destroy(&b->fallback_ply);
  for (ply*& s : b->snapshots)
    if (s) ply_destroy(&s);
  delete b;
  *pb = nullptr;
  return 0;
}

bool bus_sleep_ms(bus* b, int ms) {
  std::unique_lock<std::mutex> lk(b->stop_lock);
  return b->stop_cv.wait_for(lk, std::chrono::milliseconds(ms), [b] { return b->stop.load(); });
}

int64_t bus_now_ms(const bus*) { return box_now_ms(); }

int bus_start(bus* b) {
  if (!b) return -EINVAL;
  // Lines owed from before a restart are known before anything plays.
  bus_arl_restore(b);
  if (b->current.empty()) {
    log_msg(LOG_INFO, "%s[%d] no current playlist given: nothing loaded at start, nothing autosaved", "bus_start",
            b->index);
  } else {
    std::string path = b->path + "/" + b->current;
    int r = bus_ply_load(b, path, nullptr);
    BusGuard g(b->mutex);
    if (b->ply_->count() > 0) {
      b->f_running = 1;
    } else {
      log_msg(r < 0 ? LOG_ERROR : LOG_INFO, "%s[%d] current playlist [%s] gave no events (r=%d): bus paused",
              "bus_start", b->index, path.c_str(), r);
    }
  }
  {
    // With no events nothing would play or be dropped: the lines owed
    // from before the restart are written now.
    BusGuard g(b->mutex);
    if (b->ply_->count() == 0) bus_arl_restart_release(b);
  }
  whois_init();
  b->stop = false;
  b->threads[BUS_THREAD_SAVE] = std::thread(bus_save_proc, b);
  b->threads[BUS_THREAD_PLY] = std::thread(bus_ply_proc, b);
  b->threads[BUS_THREAD_STATE] = std::thread(bus_lib_proc_state, b);
  b->threads[BUS_THREAD_QUEUE] = std::thread(bus_lib_proc_queue, b);
  b->threads[BUS_THREAD_APPEND] = std::thread(bus_append_proc, b);
  return 0;
}

int bus_stop(bus* b) {
  if (!b) return -EINVAL;
  log_msg(LOG_INFO, "%s[%d] entering", "bus_stop", b->index);
  {
    std::lock_guard<std::mutex> lk(b->stop_lock);
    b->stop = true;
  }
  b->stop_cv.notify_all();
  b->arl_record_cv.notify_all();
  for (bus_thread t : {BUS_THREAD_APPEND, BUS_THREAD_SAVE, BUS_THREAD_PLY, BUS_THREAD_STATE, BUS_THREAD_QUEUE})
    if (b->threads[t].joinable()) b->threads[t].join();
  whois_deinit();
  if (b->last_job) {
    bus_async_wait(b->last_job);
    BusGuard g(b->mutex);
    bus_async_clean(&b->last_job);
  }
  // The last change before the stop reaches the file, whoever made it;
  // the record keeps the line of the event on air for the next start.
  bus_arl_record_pass(b);
  if (!b->current.empty()) bus_save_pass(b);
  log_msg(LOG_INFO, "%s[%d] exiting", "bus_stop", b->index);
  return 0;
}
