#include <time.h>

#include <cstdint>

#include "log.h"
#include "ltc_ring.h"
#include "tc25.h"
#include "tc_filter_state.h"

namespace {
constexpr int kDebugLevel = 30;
constexpr const char* kMarkup = "meta.attr.vitc.markup";
// Frames on which a ring mutex held too long is tried again: one second.
constexpr int kLtcReadTries = 25;

void stamp(mlt_frame frame, int frames, bool wrap_day) {
  mlt_properties_set(MLT_FRAME_PROPERTIES(frame), kMarkup, tc25_text(frames, wrap_day).c_str());
}

// "arrived" of the nested capture frame: microseconds since the epoch when
// the card delivered it; 0 when there is none.
int64_t nested_arrived(mlt_frame frame) {
  mlt_frame nested = tc_nested_frame(frame);
  return nested ? mlt_properties_get_int64(MLT_FRAME_PROPERTIES(nested), "arrived") : 0;
}

// The local time of day of arrived_us in frames. The counter that follows
// is never folded, so midnight passes as 24:00:00:00.
int local_day_frames(int64_t arrived_us) {
  const time_t sec = static_cast<time_t>(arrived_us / 1000000);
  struct tm tm_local;
  localtime_r(&sec, &tm_local);
  return tm_local.tm_hour * TC25_HOUR + tm_local.tm_min * TC25_MINUTE + tm_local.tm_sec * TC25_SECOND +
         static_cast<int>((arrived_us % 1000000) / TC25_FRAME_US);
}

enum class ltc_read { done, kept, retry };

// Reads the newest LTC event into the timecode. A ring that cannot be
// mapped or read keeps the timecode; a mutex not had in time is tried
// again on the next frame.
ltc_read ltc_read_into(const char* func, tc_filter_state* state, int64_t arrived) {
  const char* path = state->links.ltc_path.c_str();
  ltc_event_ring* ring = nullptr;
  int r = ltc_client_events_map(path, &ring);
  if (r != 0 && r != 17) {
    log_msg(LOG_ERROR, "ltc_client_events_map(%s)=%d", path, r);
    return ltc_read::kept;
  }
  ltc_event e{};
  r = ltc_client_top(ring, &e, 0);
  ltc_client_events_unmap(ring);
  if (r != 0 && r != -110) {
    log_msg(LOG_ERROR, "%s: ltc_client_top=%d", func, r);
    return r == LTC_LOCK_TIMEOUT ? ltc_read::retry : ltc_read::kept;
  }
  const uint32_t bcd = static_cast<uint32_t>(e.bcd);
  log_msg(LOG_ERROR, "%s: e.bcd=%.8X, e.timestamp=%ld, arrived=%ld", func, bcd, static_cast<long>(e.timestamp),
          static_cast<long>(arrived));
  int frames = 0;
  if (e.timestamp) {
    // Both positive as signed values, so the difference cannot overflow.
    const int64_t read_at = e.timestamp > uint64_t(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(e.timestamp);
    frames = tc25_clamp(tc25_bcd_frames(bcd) + (arrived - read_at) / TC25_FRAME_US);
  }
  state->links.frames->store(frames);
  return ltc_read::done;
}
}  // namespace

mlt_frame core_filter_vitcs_pass_from_nested_frame(mlt_filter filter, mlt_frame frame) {
  tc_filter_state* state = tc_filter_state_of(filter);
  mlt_frame nested = tc_nested_frame(frame);
  if (!state || !nested) return frame;
  const char* vitc = mlt_properties_get(MLT_FRAME_PROPERTIES(nested), kMarkup);
  if (!vitc) return frame;
  mlt_properties_set(MLT_FRAME_PROPERTIES(frame), kMarkup, vitc);
  if (!state->links.started->exchange(1))
    log_level_msg(kDebugLevel, __FILE__, __LINE__, __func__, "%s: started vitc=[%s]", __func__, vitc);
  const int frames = tc25_frames(vitc);
  if (frames >= 0) state->links.frames->store(frames);
  return frame;
}

mlt_frame core_filter_vitcs_set_arrived_from_nested_time(mlt_filter filter, mlt_frame frame) {
  tc_filter_state* state = tc_filter_state_of(filter);
  const int64_t arrived = nested_arrived(frame);
  if (!state || arrived <= 0) return frame;
  int frames = 0;
  if (!state->links.started->exchange(1)) {
    frames = local_day_frames(arrived);
    state->links.frames->store(frames);
    log_msg(LOG_INFO, "%s tc=[%s]", __func__, tc25_text(frames, false).c_str());
  } else {
    frames = tc_count_on(*state->links.frames);
  }
  stamp(frame, frames, false);
  return frame;
}

mlt_frame core_filter_vitcs_set_ltc_from_nested_time(mlt_filter filter, mlt_frame frame) {
  tc_filter_state* state = tc_filter_state_of(filter);
  const int64_t arrived = nested_arrived(frame);
  if (!state || arrived <= 0) return frame;
  const bool first = !state->links.started->exchange(1);
  int frames = 0;
  if (first) {
    state->ltc_tries = 0;
    frames = state->links.frames->load();
  } else {
    frames = tc_count_on(*state->links.frames);
  }
  // The ring is read on the first frame. When its mutex was not had in
  // time the frame goes out with the timecode counting on, and the read is
  // tried again on the frames of the next second.
  if (first || state->ltc_retry) {
    const bool timed_out = ltc_read_into(__func__, state, arrived) == ltc_read::retry;
    state->ltc_retry = timed_out && ++state->ltc_tries < kLtcReadTries;
    frames = state->links.frames->load();
    if (!state->ltc_retry) log_msg(LOG_INFO, "%s tc=[%s]", __func__, tc25_text(frames, true).c_str());
  }
  stamp(frame, frames, true);
  return frame;
}

mlt_frame core_filter_vitcs_set_custom(mlt_filter filter, mlt_frame frame) {
  tc_filter_state* state = tc_filter_state_of(filter);
  if (!state) return frame;
  if (!state->custom_primed.exchange(true)) {
    // Made by name rather than attached by the engine: start from "start".
    const int start = mlt_properties_get_int(MLT_FILTER_PROPERTIES(filter), "start");
    state->links.frames->store(start < 1 ? 0 : start);
  }
  stamp(frame, state->links.frames->load(), false);
  tc_count_on(*state->links.frames);
  return frame;
}

int filter_vitc_attach_record(const tc_links& links, mlt_service service, int src) {
  tc_process_fn process = nullptr;
  switch (src) {
    case TC_REC_VITC:
      process = core_filter_vitcs_pass_from_nested_frame;
      log_msg(LOG_INFO, "%s: record_timecode_src=VITC", __func__);
      break;
    case TC_REC_LOCALTIME:
      process = core_filter_vitcs_set_arrived_from_nested_time;
      log_msg(LOG_INFO, "%s: record_timecode_src=LOCALTIME", __func__);
      break;
    case TC_REC_LTC:
      process = core_filter_vitcs_set_ltc_from_nested_time;
      log_msg(LOG_INFO, "%s: record_timecode_src=LTC", __func__);
      break;
    default:
      return 0;
  }
  return tc_filter_attach(service, tc_filter_new(links, process));
}

int filter_vitc_attach_record2(const tc_links& links, mlt_service service, int src, int start) {
  if (src != TC_REC_CUSTOM) return 0;
  log_msg(LOG_INFO, "%s: record_timecode_src=CUSTOM", __func__);
  mlt_filter filter = tc_filter_new(links, core_filter_vitcs_set_custom);
  if (filter) {
    tc_filter_state* state = tc_filter_state_of(filter);
    state->links.frames->store(start < 1 ? 0 : start);
    state->custom_primed = true;
  }
  return tc_filter_attach(service, filter);
}
