// The output's purge, keeping the new position's first frame (see the header).
#include "core_purge_guard.h"

#include <pthread.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "log.h"

namespace {

constexpr char kGuardKey[] = "_vantrel_purge_guard";
constexpr char kFetchKey[] = "_vantrel_fetch";

using fetch_fn = int (*)(mlt_service, mlt_frame*, int);

struct purge_guard {
  fetch_fn fetch = nullptr;  // the consumer's own fetch, called through
  std::mutex mutex;          // a leaf: taken under the playlist's and the queue's locks
  uint64_t purges = 0;
  // The last purge's first frame, until the read-ahead has dropped it.
  bool armed = false;
  mlt_position first = 0;
  // The first frame was dropped: the playlist goes back to it before the
  // next fetch if it still stands where that frame's fetch left it.
  bool refetch = false;
  uint64_t refetch_purge = 0;
  mlt_position refetch_pos = 0, refetch_next = 0;
};
using guard_ptr = std::shared_ptr<purge_guard>;

// What a fetched frame carries to its close: the frame may outlive the
// consumer, so it holds the guard with it.
struct fetch_note {
  guard_ptr guard;
  pthread_t fetcher;
  mlt_position pos = 0;
  double speed = 0;
};

purge_guard* guard_of(mlt_consumer consumer) {
  auto* holder =
      static_cast<guard_ptr*>(mlt_properties_get_data(MLT_CONSUMER_PROPERTIES(consumer), kGuardKey, nullptr));
  return holder ? holder->get() : nullptr;
}

// A frame's last reference is let go. The read-ahead thread lets go of a
// frame it read only when a purge has it dropped (or the consumer stops);
// the card's thread lets go of the frames it has shown, the purging thread
// of the queued ones.
void fetch_note_closed(void* p) {
  std::unique_ptr<fetch_note> note(static_cast<fetch_note*>(p));
  if (!pthread_equal(pthread_self(), note->fetcher)) return;
  purge_guard& g = *note->guard;
  std::lock_guard<std::mutex> lock(g.mutex);
  if (!g.armed || note->pos != g.first) return;
  g.armed = false;
  g.refetch = true;
  g.refetch_purge = g.purges;
  g.refetch_pos = note->pos;
  g.refetch_next = note->pos + static_cast<mlt_position>(std::lround(note->speed));
}

// Puts the playlist back on a first frame the last purge dropped, under the
// playlist's lock (the order the engine's seeks take: playlist, guard).
void refetch_dropped(purge_guard& g, mlt_service source) {
  if (!source) return;
  mlt_service_type type = mlt_service_identify(source);
  if (type != mlt_service_playlist_type && type != mlt_service_producer_type && type != mlt_service_tractor_type &&
      type != mlt_service_chain_type) {
    return;
  }
  mlt_producer producer = MLT_PRODUCER(source);
  mlt_position pos = -1;
  mlt_service_lock(source);
  {
    std::lock_guard<std::mutex> lock(g.mutex);
    if (g.refetch && g.refetch_purge == g.purges && mlt_producer_position(producer) == g.refetch_next) {
      pos = g.refetch_pos;
      mlt_producer_seek(producer, pos);
    }
    g.refetch = false;
  }
  mlt_service_unlock(source);
  if (pos >= 0) log_msg(LOG_DIAG, "output: the purge dropped the new position's first frame %d; fetched again", pos);
}

int guarded_fetch(mlt_service service, mlt_frame* frame, int index) {
  auto* holder = static_cast<guard_ptr*>(mlt_properties_get_data(MLT_SERVICE_PROPERTIES(service), kGuardKey, nullptr));
  if (!holder) return -1;
  purge_guard& g = **holder;
  bool refetch;
  {
    std::lock_guard<std::mutex> lock(g.mutex);
    refetch = g.refetch;
  }
  if (refetch) refetch_dropped(g, mlt_service_producer(service));
  int r = g.fetch(service, frame, index);
  if (r == 0 && *frame) {
    mlt_properties props = MLT_FRAME_PROPERTIES(*frame);
    auto* note = new fetch_note{*holder, pthread_self(), mlt_frame_get_position(*frame),
                                mlt_properties_get_double(props, "_speed")};
    mlt_properties_set_data(props, kFetchKey, note, 0, fetch_note_closed, nullptr);
  }
  return r;
}

}  // namespace

void core_purge_guard_install(mlt_consumer consumer) {
  mlt_service service = MLT_CONSUMER_SERVICE(consumer);
  if (!service->get_frame || guard_of(consumer)) return;
  auto* holder = new guard_ptr(std::make_shared<purge_guard>());
  (*holder)->fetch = service->get_frame;
  mlt_properties_set_data(MLT_SERVICE_PROPERTIES(service), kGuardKey, holder, 0,
                          [](void* p) { delete static_cast<guard_ptr*>(p); }, nullptr);
  service->get_frame = guarded_fetch;
}

void core_purge_guard_purge(mlt_consumer consumer, mlt_position first) {
  if (!consumer || mlt_consumer_is_stopped(consumer)) return;
  if (purge_guard* g = guard_of(consumer)) {
    // Only a single read-ahead thread drops the frame it queues next; with
    // several, the card's own take drops a frame, and without one nothing.
    int real_time = mlt_properties_get_int(MLT_CONSUMER_PROPERTIES(consumer), "real_time");
    std::lock_guard<std::mutex> lock(g->mutex);
    ++g->purges;
    g->armed = std::abs(real_time) == 1;
    g->first = first;
    g->refetch = false;
  }
  mlt_consumer_purge(consumer);
}
