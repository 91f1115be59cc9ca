/*
 * Offers the process functions to MLT as filters created by name, through one init callback per
 * function.
 */
#include "tc_filter_state.h"

namespace {
// The process function is a template argument because the callback's fixed signature has no
// parameter to pass it in.
template <tc_process_fn process>
void* tc_filter_init(mlt_profile, mlt_service_type, const char*, const void* arg) {
  // Empty links make every instance use the values in its own state, so two filters never share a
  // timecode.
  mlt_filter filter = tc_filter_new(tc_links{}, process);
  if (filter && arg) {
    // The argument of "vitc_ltc" is the ring's key path.
    tc_filter_state* state = tc_filter_state_of(filter);
    // The text is copied into the state, so arg need not outlive this call.
    state->links.ltc_path = static_cast<const char*>(arg);
  }
  return filter;
}
}  // namespace

void vantrel_io_tc_register(mlt_repository repository) {
  if (!repository) return;
  const struct {
    const char* name;
    mlt_register_callback init;
  } filters[] = {
      {"vitc_playback", tc_filter_init<filter_vitc_playback_process>},
      {"vitc_pass", tc_filter_init<core_filter_vitcs_pass_from_nested_frame>},
      {"vitc_localtime", tc_filter_init<core_filter_vitcs_set_arrived_from_nested_time>},
      {"vitc_ltc", tc_filter_init<core_filter_vitcs_set_ltc_from_nested_time>},
      {"vitc_custom", tc_filter_init<core_filter_vitcs_set_custom>},
      {"vanc_pass", tc_filter_init<core_filter_vanc_pass_from_nested_frame>},
  };
  for (const auto& f : filters) mlt_repository_register(repository, mlt_service_filter_type, f.name, f.init);
}
