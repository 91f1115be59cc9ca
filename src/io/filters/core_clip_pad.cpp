#include "core_clip_pad.h"

#include <cstdio>
#include <cstring>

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

// The pad places channels by position, never as speakers: what it hands
// up is named with the layout the output asks for (MLT's default for the
// count when the output names none). MLT's resampler above it (the
// loader's normaliser, the output's own) then finds nothing to convert. A
// source's own name ("independent" for a clip read with all its audio
// streams, "stereo" for one stereo stream) would have it convert between
// a speaker layout and independent channels, which this MLT cannot: it
// gives silence and sets itself up again, logging it, on every frame.
void name_layout(mlt_frame frame, int channels) {
  mlt_properties fp = MLT_FRAME_PROPERTIES(frame);
  mlt_channel_layout layout = mlt_audio_channel_layout_id(mlt_properties_get(fp, kOutputLayout));
  if (layout == mlt_channel_auto ||
      (layout != mlt_channel_independent && mlt_audio_channel_layout_channels(layout) != channels))
    layout = mlt_audio_channel_layout_default(channels);
  mlt_properties_set(fp, "channel_layout", mlt_audio_channel_layout_name(layout));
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
  // The pad sits right above the source, so nothing between converts.
  int r = mlt_frame_get_audio(frame, buffer, format, frequency, &got, samples);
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
    name_layout(frame, want);
    return 0;
  }
  if (got >= want) {
    *channels = got;
    name_layout(frame, got);
    return 0;
  }
  int sample_bytes = mlt_audio_format_size(*format, 1, 1);
  const auto* in = static_cast<const uint8_t*>(*buffer);
  int size = 0;
  auto* out = static_cast<uint8_t*>(zeroed(format, want, *samples, &size));
  if (!out || sample_bytes <= 0) {
    *channels = got;
    name_layout(frame, got);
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
  name_layout(frame, want);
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

namespace {

bool has_pad(mlt_producer producer) {
  mlt_service service = MLT_PRODUCER_SERVICE(producer);
  for (int i = 0; i < mlt_service_filter_count(service); ++i) {
    const char* name = mlt_properties_get(MLT_FILTER_PROPERTIES(mlt_service_filter(service, i)), "mlt_service");
    if (name && strcmp(name, "vantrel_audio_pad") == 0) return true;
  }
  return false;
}

int attach_pads(mlt_producer producer, int depth) {
  if (!producer || depth > 16) return 0;
  int native = core_clip_native_channels(producer);
  if (native > 0) {
    if (has_pad(producer)) return 0;
    return core_clip_attach_pad(producer, native) == 0 ? 1 : 0;
  }
  if (mlt_producer_is_cut(producer)) return attach_pads(mlt_producer_cut_parent(producer), depth + 1);
  // MLT's XML loader hands back the document's root service under its own
  // service name, keeping the original type aside.
  mlt_properties props = MLT_PRODUCER_PROPERTIES(producer);
  auto* mt = static_cast<mlt_multitrack>(mlt_properties_get_data(props, "multitrack", nullptr));
  int original = mlt_properties_get_int(props, "_original_type");
  mlt_service_type type = mlt_service_identify(MLT_PRODUCER_SERVICE(producer));
  int n = 0;
  if (mt) {
    for (int i = 0; i < mlt_multitrack_count(mt); ++i) n += attach_pads(mlt_multitrack_track(mt, i), depth + 1);
  } else if (type == mlt_service_playlist_type || original == mlt_service_playlist_type) {
    auto* playlist = reinterpret_cast<mlt_playlist>(producer);
    for (int i = 0; i < mlt_playlist_count(playlist); ++i) {
      mlt_playlist_clip_info info;
      if (mlt_playlist_get_clip_info(playlist, &info, i) == 0 && !mlt_playlist_is_blank(playlist, i))
        n += attach_pads(info.producer, depth + 1);
    }
  }
  return n;
}

}  // namespace

int core_clip_attach_pads(mlt_producer document) { return attach_pads(document, 0); }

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
