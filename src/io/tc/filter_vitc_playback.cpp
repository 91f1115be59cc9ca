/*
 * Turns the position of each played frame into a timecode, stores the count through the filter's
 * links and stamps it on the frame as text. Attaching writes the chosen source as a filter
 * property; processing reads that property and the linked start afresh on every frame.
 */
#include "tc25.h"
#include "tc_filter_state.h"

namespace {
constexpr const char* kSrc = "timecode_src";

// The producer of the frame's clip: the playlist hands out frames of a cut,
// whose parent holds the clip's own properties.
mlt_producer clip_producer(mlt_frame frame) {
  mlt_producer p = mlt_frame_get_original_producer(frame);
  if (p && mlt_producer_is_cut(p)) p = mlt_producer_cut_parent(p);
  return p;
}

int clip_timecode(mlt_frame frame) {
  mlt_producer p = clip_producer(frame);
  if (!p) return 0;
  // A missing or unreadable property gives -1, turned into 0 below, so the sum falls back to the
  // source position alone.
  const int tc = tc25_frames(mlt_properties_get(MLT_PRODUCER_PROPERTIES(p), "__TIMECODE"));
  return tc < 0 ? 0 : tc;
}
}  // namespace

mlt_frame filter_vitc_playback_process(mlt_filter filter, mlt_frame frame) {
  tc_filter_state* state = tc_filter_state_of(filter);
  if (!state) return frame;
  int src = mlt_properties_get_int(MLT_FILTER_PROPERTIES(filter), kSrc);
  const int source_pos = static_cast<int>(mlt_frame_original_position(frame));
  const int playlist_pos = static_cast<int>(mlt_frame_get_position(frame));
  int64_t sum = 0;
  switch (src) {
    case 1:
      sum = playlist_pos;
      break;
    case 2:
      // A clip at "10:00:00:00" is 900000 frames; source position 50 makes 900050, shown as
      // "10:00:02:00".
      sum = int64_t(clip_timecode(frame)) + source_pos;
      break;
    case 3:
      sum = int64_t(state->links.start->load()) + source_pos;
      break;
    case 4:
      sum = int64_t(state->links.start->load()) + playlist_pos;
      break;
    default:
      sum = source_pos;
      break;  // 0, and any value the table does not name
  }
  const int frames = tc25_clamp(sum);
  // The stored count is not folded at midnight, only the text is: 2160000 is stored but shows as
  // "00:00:00:00".
  state->links.frames->store(frames);
  mlt_properties_set(MLT_FRAME_PROPERTIES(frame), "meta.attr.vitc.markup", tc25_text(frames, true).c_str());
  return frame;
}

int filter_vitc_attach_playback(const tc_links& links, mlt_service service, int src) {
  mlt_filter filter = tc_filter_new(links, filter_vitc_playback_process);
  if (filter) mlt_properties_set_int(MLT_FILTER_PROPERTIES(filter), kSrc, src);
  return tc_filter_attach(service, filter);
}
