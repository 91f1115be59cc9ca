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

// A frame of the playlist by its entry (the entry's cut, compared only,
// never followed) and its offset in it: an edit in front of it moves its
// position, not this.
struct entry_frame {
  mlt_producer cut = nullptr;
  mlt_position offset = 0;
  bool operator==(const entry_frame&) const = default;
};

// The entry frame at pos of the consumer's source, under the source's lock;
// false when the source is no playlist or pos is outside it.
bool entry_frame_at(mlt_service source, mlt_position pos, entry_frame* out) {
  if (!source || mlt_service_identify(source) != mlt_service_playlist_type) return false;
  auto playlist = reinterpret_cast<mlt_playlist>(source);
  if (pos < 0 || pos >= mlt_producer_get_playtime(MLT_PLAYLIST_PRODUCER(playlist))) return false;
  int idx = mlt_playlist_get_clip_index_at(playlist, pos);
  mlt_playlist_clip_info info;
  if (idx < 0 || idx >= mlt_playlist_count(playlist) || mlt_playlist_get_clip_info(playlist, &info, idx) != 0 ||
      pos < info.start) {
    return false;
  }
  *out = {info.cut, pos - info.start};
  return true;
}

struct purge_guard {
  fetch_fn fetch = nullptr;  // the consumer's own fetch, called through
  std::mutex mutex;          // a leaf: taken under the playlist's and the queue's locks
  uint64_t purges = 0;
  // The last purge's first frame and speed, until a fetch has read it.
  bool armed = false;
  entry_frame first;
  double speed = 0;
  // That frame was read and then dropped: the playlist goes back to it
  // before the next fetch if its position stands right after the frame
  // (wherever a clip cued in front has moved both).
  bool refetch = false;
};
using guard_ptr = std::shared_ptr<purge_guard>;

// What a fetched frame carries to its close: the frame may outlive the
// consumer, so it holds the guard with it.
struct fetch_note {
  guard_ptr guard;
  pthread_t fetcher;
  uint64_t purge = 0;  // the purge whose first frame this is (0: none)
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
  if (!note->purge || !pthread_equal(pthread_self(), note->fetcher)) return;
  purge_guard& g = *note->guard;
  std::lock_guard<std::mutex> lock(g.mutex);
  if (note->purge == g.purges) g.refetch = true;
}

// Whether the playlist stands right after the last purge's first frame, at
// the purge's speed, wherever edits in front have moved both: that frame's
// position, or -1. Under the source's and the guard's locks.
mlt_position after_first_frame(const purge_guard& g, mlt_service source) {
  mlt_position at = mlt_producer_position(MLT_PRODUCER(source)) - static_cast<mlt_position>(std::lround(g.speed));
  entry_frame there;
  return entry_frame_at(source, at, &there) && there == g.first ? at : -1;
}

// Whether the frame just read at speed is the last purge's first frame:
// read at the purge's speed, and the playlist stands right after that frame
// (only this thread reads it, and a seek since would have moved it
// elsewhere). The purge's number, or 0. Asked by entry, not by the frame's
// position: the fetch has let go of the playlist, and the automation's next
// event may be cued in front before this takes it again. Under the source's
// lock, as the engine's seeks take them (source, then guard).
uint64_t first_frame_of_purge(purge_guard& g, mlt_service source, double speed) {
  if (!source) return 0;
  mlt_service_lock(source);
  uint64_t purge = 0;
  {
    std::lock_guard<std::mutex> lock(g.mutex);
    if (g.armed && speed == g.speed && after_first_frame(g, source) >= 0) {
      g.armed = false;
      purge = g.purges;
    }
  }
  mlt_service_unlock(source);
  return purge;
}

// Puts the source back on the last purge's first frame, dropped, if its
// position stands right after that frame (wherever an edit in front has
// moved it); a seek or an edit of that entry since leaves it where it is.
void refetch_dropped(purge_guard& g, mlt_service source) {
  if (!source) return;
  mlt_position pos = -1;
  mlt_service_lock(source);
  {
    std::lock_guard<std::mutex> lock(g.mutex);
    if (g.refetch) pos = after_first_frame(g, source);
    if (pos >= 0) mlt_producer_seek(MLT_PRODUCER(source), pos);
    g.refetch = false;
  }
  mlt_service_unlock(source);
  if (pos >= 0) log_msg(LOG_DIAG, "output: the purge dropped the new position's first frame %d; fetched again", pos);
}

int guarded_fetch(mlt_service service, mlt_frame* frame, int index) {
  auto* holder = static_cast<guard_ptr*>(mlt_properties_get_data(MLT_SERVICE_PROPERTIES(service), kGuardKey, nullptr));
  if (!holder) return -1;
  purge_guard& g = **holder;
  mlt_service source = mlt_service_producer(service);
  bool refetch;
  {
    std::lock_guard<std::mutex> lock(g.mutex);
    refetch = g.refetch;
  }
  if (refetch) refetch_dropped(g, source);
  // The fetch may wait for the playlist while a seek purges: whether the
  // frame is a purge's first is asked after it.
  int r = g.fetch(service, frame, index);
  if (r == 0 && *frame) {
    bool armed;
    {
      std::lock_guard<std::mutex> lock(g.mutex);
      armed = g.armed;
    }
    mlt_properties props = MLT_FRAME_PROPERTIES(*frame);
    auto* note = new fetch_note{*holder, pthread_self(), 0};
    if (armed) {
      note->purge = first_frame_of_purge(g, source, mlt_properties_get_double(props, "_speed"));
    }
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
    mlt_service source = mlt_service_producer(MLT_CONSUMER_SERVICE(consumer));
    std::lock_guard<std::mutex> lock(g->mutex);
    ++g->purges;
    g->armed = std::abs(real_time) == 1 && entry_frame_at(source, first, &g->first);
    g->speed = g->armed ? mlt_producer_get_speed(MLT_PRODUCER(source)) : 0;
    g->refetch = false;
  }
  mlt_consumer_purge(consumer);
}
