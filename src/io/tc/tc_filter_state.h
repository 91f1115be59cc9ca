// What every timecode filter keeps: the engine's links (or its own values
// when made without the engine), held by the filter as data "instance".
#pragma once
#include <framework/mlt.h>

#include <atomic>

#include "filter_vitc.h"

struct tc_filter_state {
  std::atomic<int> own_frames{0};
  std::atomic<int> own_start{0};
  std::atomic<int> own_started{0};
  std::atomic<bool> custom_primed{false};
  std::atomic<bool> ltc_retry{false};  // the LTC read timed out on the ring mutex
  std::atomic<int> ltc_tries{0};
  tc_links links;
};

// One frame on: frames := frames + 1, held at INT_MAX; returns the new value.
int tc_count_on(std::atomic<int>& frames);

// A new filter running process, holding a copy of links. Null on failure.
using tc_process_fn = mlt_frame (*)(mlt_filter, mlt_frame);
mlt_filter tc_filter_new(const tc_links& links, tc_process_fn process);
tc_filter_state* tc_filter_state_of(mlt_filter filter);
// Attaches filter to service and leaves the service the only owner.
int tc_filter_attach(mlt_service service, mlt_filter filter);
// The frame captured by the "consumer" producer that made frame, or null.
mlt_frame tc_nested_frame(mlt_frame frame);

mlt_frame filter_vitc_playback_process(mlt_filter filter, mlt_frame frame);
mlt_frame core_filter_vitcs_pass_from_nested_frame(mlt_filter filter, mlt_frame frame);
mlt_frame core_filter_vitcs_set_arrived_from_nested_time(mlt_filter filter, mlt_frame frame);
mlt_frame core_filter_vitcs_set_ltc_from_nested_time(mlt_filter filter, mlt_frame frame);
mlt_frame core_filter_vitcs_set_custom(mlt_filter filter, mlt_frame frame);
mlt_frame core_filter_vanc_pass_from_nested_frame(mlt_filter filter, mlt_frame frame);
