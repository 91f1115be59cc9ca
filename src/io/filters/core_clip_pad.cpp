#include "core_clip_pad.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace {

// The layout the output asks of the audio on a frame's way.
constexpr const char* kOutputLayout = "consumer.channel_layout";

bool planar(mlt_audio_format f) { return f == mlt_audio_s32 || f == mlt_audio_float; }

// A zeroed buffer of channels x samples from MLT's pool (*size set).
void* zeroed(mlt_audio_format* format, int channels, int samples, int* size) {
  if (*format == mlt_audio_none) *format = mlt_audio_s16;
  *size = mlt_audio_format_size(*format, samples, channels);
  if (*size <= 0) return nullptr;
  void* out = mlt_pool_alloc(*size);
  if (out) memset(out, 0, *size);
  return out;
}

// The source's channels as they are, each its own track: the pad places
// them itself. A clip read with all its audio streams calls its channels
// independent, and MLT's resampler inside a loaded document (a template)
// finds no way from independent channels to the output's speaker layout
// and gives silence; asked for independent channels it leaves them alone.
// The output's own layout is asked again for the rest of the frame's road.
int source_audio(mlt_frame frame, void** buffer, mlt_audio_format* format, int* frequency, int* channels,
                 int* samples) {
  mlt_properties fp = MLT_FRAME_PROPERTIES(frame);
  const char* was = mlt_properties_get(fp, kOutputLayout);
  std::string asked = was ? was : "";
  mlt_properties_set(fp, kOutputLayout, "independent");
  int r = mlt_frame_get_audio(frame, buffer, format, frequency, channels, samples);
  mlt_properties_set(fp, kOutputLayout, was ? asked.c_str() : nullptr);
  return r;
}

int pad_get_audio(mlt_frame frame, void** buffer, mlt_audio_format* format, int* frequency, int* channels,
                  int* samples) {
  mlt_filter filter = static_cast<mlt_filter>(mlt_frame_pop_audio(frame));
  int native = mlt_properties_get_int(MLT_FILTER_PROPERTIES(filter), "native_channels");
  int want = *channels;
  int got = native > 0 && native < want ? native : want;
  // The caller's *buffer still holds whatever its previous frame left there
  // (MLT's consumers keep one pointer across frames); a source that answers
  // without audio leaves it as it is. Reading it would copy a buffer that
  // the previous frame has already given back to the pool.
  *buffer = nullptr;
  int r = source_audio(frame, buffer, format, frequency, &got, samples);
  if (r != 0 || !*buffer || got <= 0 || *samples <= 0) {
    // Nothing from the source (past its end, a failed decode): silence of
    // the asked size, never an empty buffer for the filters above.
    if (*samples <= 0) *samples = mlt_audio_calculate_frame_samples(25, *frequency > 0 ? *frequency : 48000, 0);
    if (*frequency <= 0) *frequency = 48000;
    int size = 0;
    *buffer = zeroed(format, want, *samples, &size);
    if (!*buffer) return 1;
    mlt_frame_set_audio(frame, *buffer, *format, size, mlt_pool_release);
    *channels = want;
    return 0;
  }
  if (got >= want) {
    *channels = got;
    return 0;
  }
  int sample_bytes = mlt_audio_format_size(*format, 1, 1);
  const auto* in = static_cast<const uint8_t*>(*buffer);
  int size = 0;
  auto* out = static_cast<uint8_t*>(zeroed(format, want, *samples, &size));
  if (!out || sample_bytes <= 0) {
    *channels = got;
    return r;
  }
  if (planar(*format)) {
    memcpy(out, in, static_cast<size_t>(sample_bytes) * *samples * got);
  } else {
    size_t in_stride = static_cast<size_t>(sample_bytes) * got;
    size_t out_stride = static_cast<size_t>(sample_bytes) * want;
    for (int s = 0; s < *samples; ++s) memcpy(out + s * out_stride, in + s * in_stride, in_stride);
  }
  // Set only after the copy: the frame releases its old buffer here.
  mlt_frame_set_audio(frame, out, *format, size, mlt_pool_release);
  *buffer = out;
  *channels = want;
  return 0;
}

mlt_frame pad_process(mlt_filter filter, mlt_frame frame) {
  mlt_frame_push_audio(frame, filter);
  mlt_frame_push_audio(frame, reinterpret_cast<void*>(pad_get_audio));
  return frame;
}

}  // namespace

void core_clip_attach_below(mlt_producer producer, mlt_filter filter, int index) {
  mlt_service service = MLT_PRODUCER_SERVICE(producer);
  mlt_service_attach(service, filter);
  int n = mlt_service_filter_count(service);
  if (index < n - 1) mlt_service_move_filter(service, n - 1, index);
}

int core_clip_native_channels(mlt_producer producer) {
  mlt_properties props = MLT_PRODUCER_PROPERTIES(producer);
  int streams = mlt_properties_get_int(props, "meta.media.nb_streams");
  int sum = 0;
  char key[64];
  for (int i = 0; i < streams; ++i) {
    snprintf(key, sizeof key, "meta.media.%d.stream.type", i);
    const char* type = mlt_properties_get(props, key);
    if (!type || strcmp(type, "audio") != 0) continue;
    snprintf(key, sizeof key, "meta.media.%d.codec.channels", i);
    sum += mlt_properties_get_int(props, key);
  }
  return sum;
}

int core_clip_attach_pad(mlt_producer producer, int native_channels) {
  mlt_filter filter = mlt_filter_new();
  if (!filter) return -12;
  filter->process = pad_process;
  mlt_properties fp = MLT_FILTER_PROPERTIES(filter);
  mlt_properties_set(fp, "mlt_service", "vantrel_audio_pad");
  mlt_properties_set_int(fp, "native_channels", native_channels);
  // MLT runs a producer's filters in attach order: the pad goes below the
  // loader's normalisers, which cannot lay out channels that the source
  // does not have.
  core_clip_attach_below(producer, filter, 0);
  mlt_filter_close(filter);
  return 0;
}
