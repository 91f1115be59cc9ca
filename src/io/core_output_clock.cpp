// The pace of an output that has no clock of its own (see the header).
#include "core_output_clock.h"

#include <time.h>

#include <cerrno>
#include <cstdint>
#include <mutex>

namespace {

constexpr char kClockKey[] = "_vantrel_output_clock";
constexpr int64_t kNsPerSecond = 1000000000LL;

int64_t mono_ns() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * kNsPerSecond + ts.tv_nsec;
}

struct output_clock {
  int64_t rate_num = 25;  // frames per rate_den seconds
  int64_t rate_den = 1;
  std::mutex mutex;  // the consumer's thread against a restart
  int64_t first_ns = 0;  // the first slot, on the monotonic clock (it keeps no time while the machine sleeps)
  int64_t taken = 0;     // frames taken since

  // Slot n, counted in whole seconds and a rest so that a long run never
  // overflows.
  int64_t slot_ns(int64_t n) const {
    const int64_t per_second = rate_num;
    return first_ns + n / per_second * rate_den * kNsPerSecond + n % per_second * rate_den * kNsPerSecond / rate_num;
  }
};

void clock_delete(void* p) { delete static_cast<output_clock*>(p); }

output_clock* clock_of(mlt_consumer consumer) {
  return static_cast<output_clock*>(mlt_properties_get_data(MLT_CONSUMER_PROPERTIES(consumer), kClockKey, nullptr));
}

// "consumer-frame-show" comes from the consumer's own thread once it is done
// with a frame it took: the thread waits here for the next frame's slot. A
// thread behind its slots (its first frames came after the read-ahead's
// prefill, or the machine was busy) takes the frames it owes at once, as
// a card would have shown as many, so the output keeps the run's length.
void on_frame_shown(mlt_properties, void* data, mlt_event_data) {
  auto* c = static_cast<output_clock*>(data);
  int64_t due;
  {
    std::lock_guard<std::mutex> lk(c->mutex);
    due = c->slot_ns(++c->taken);
  }
  struct timespec ts = {static_cast<time_t>(due / kNsPerSecond), static_cast<long>(due % kNsPerSecond)};
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
  }
}

}  // namespace

bool core_output_has_clock(const std::string& service, mlt_consumer consumer) {
  return service == "decklink" ||
         (consumer && mlt_properties_get_int(MLT_CONSUMER_PROPERTIES(consumer), "vantrel.own_clock") != 0);
}

void core_output_clock_install(mlt_consumer consumer, mlt_profile profile) {
  if (!consumer || !profile || clock_of(consumer)) return;
  auto* c = new output_clock;
  if (profile->frame_rate_num > 0 && profile->frame_rate_den > 0) {
    c->rate_num = profile->frame_rate_num;
    c->rate_den = profile->frame_rate_den;
  }
  c->first_ns = mono_ns();
  mlt_properties props = MLT_CONSUMER_PROPERTIES(consumer);
  mlt_properties_set_data(props, kClockKey, c, 0, clock_delete, nullptr);
  mlt_events_listen(props, c, "consumer-frame-show", on_frame_shown);
}

void core_output_clock_restart(mlt_consumer consumer) {
  output_clock* c = consumer ? clock_of(consumer) : nullptr;
  if (!c) return;
  std::lock_guard<std::mutex> lk(c->mutex);
  c->first_ns = mono_ns();
  c->taken = 0;
}
