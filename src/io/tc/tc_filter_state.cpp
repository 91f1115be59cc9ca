/*
 * Builds the filters and ties a heap-allocated state to each one as a data property, from which
 * the process functions fetch it on every frame. The state lives as long as that property, so
 * closing the last reference to the filter frees it too.
 */
#include "tc_filter_state.h"

#include "tc25.h"

namespace {
constexpr const char* kInstance = "instance";

void state_release(void* p) { delete static_cast<tc_filter_state*>(p); }
}  // namespace

int tc_count_on(std::atomic<int>& frames) {
  int now = frames.load();
  int next = 0;
  do {
    // A failed exchange reloads now, so next is worked out again from the value another thread
    // stored.
    next = tc25_clamp(int64_t(now) + 1);
  } while (!frames.compare_exchange_weak(now, next));
  return next;
}

mlt_filter tc_filter_new(const tc_links& links, tc_process_fn process) {
  mlt_filter filter = mlt_filter_new();
  if (!filter) return nullptr;
  auto* state = new tc_filter_state;
  state->links = links;
  // These pointers aim into the state itself, so it must not be copied or moved once they are set.
  if (!state->links.frames) state->links.frames = &state->own_frames;
  if (!state->links.start) state->links.start = &state->own_start;
  if (!state->links.started) state->links.started = &state->own_started;
  mlt_properties_set_data(MLT_FILTER_PROPERTIES(filter), kInstance, state, 0, state_release, nullptr);
  filter->process = process;
  return filter;
}

tc_filter_state* tc_filter_state_of(mlt_filter filter) {
  return static_cast<tc_filter_state*>(mlt_properties_get_data(MLT_FILTER_PROPERTIES(filter), kInstance, nullptr));
}

int tc_filter_attach(mlt_service service, mlt_filter filter) {
  if (!filter) return -12;
  if (!service) {
    mlt_filter_close(filter);
    return -22;
  }
  mlt_service_attach(service, filter);
  // The service took its own reference when attaching; this drops the one from creation.
  mlt_filter_close(filter);
  return 0;
}

mlt_frame tc_nested_frame(mlt_frame frame) {
  return static_cast<mlt_frame>(
      mlt_properties_get_data(MLT_FRAME_PROPERTIES(frame), "_producer_consumer.frame", nullptr));
}
