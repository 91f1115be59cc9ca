/*
 * Silences the channels picked by a bit mask in the "value" property. The process step queues a
 * callback on each frame, and the callback fetches the sound and zeroes the chosen channels in
 * place. The mask is read per frame, so a change takes effect while playing.
 */
#include "audio_samples.h"
#include "engine_filters.h"

namespace {
constexpr int kMaxChannels = 8;

int mute_get_audio(mlt_frame frame, void** buffer, mlt_audio_format* format, int* frequency, int* channels,
                   int* samples) {
  auto filter = static_cast<mlt_filter>(mlt_frame_pop_audio(frame));
  int err = mlt_frame_get_audio(frame, buffer, format, frequency, channels, samples);
  if (err) return err;
  const audio_view view{*buffer, *format, *channels, *samples};
  if (!view.usable()) return 0;
  mlt_service_lock(MLT_FILTER_SERVICE(filter));
  const int mask = mlt_properties_get_int(MLT_FILTER_PROPERTIES(filter), "value");
  // Bit c stands for channel c: value 5 mutes channels 0 and 2. Bits beyond the existing channels
  // are ignored.
  for (int c = 0; c < *channels && c < kMaxChannels; c++)
    if (mask & (1 << c)) view.zero_channel(c);
  mlt_service_unlock(MLT_FILTER_SERVICE(filter));
  return 0;
}

mlt_frame mute_process(mlt_filter filter, mlt_frame frame) {
  mlt_frame_push_audio(frame, filter);
  mlt_frame_push_audio(frame, reinterpret_cast<void*>(mute_get_audio));
  return frame;
}
}  // namespace

void* filter_mute_mask_init(mlt_profile, mlt_service_type, const char*, const void*) {
  mlt_filter filter = mlt_filter_new();
  if (filter) filter->process = mute_process;
  return filter;
}
