#include "filter_uv_meter.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include "audio_samples.h"
#include "log.h"

namespace {
constexpr const char* kCtxName = "uv_meter_ctx";

// Levels must be known before the picture is drawn, and consumers usually
// ask for the picture first, so the meter fetches the audio while the
// frame passes the filter; later requests get the same samples. That early
// request decides the channels the consumer gets, so it asks for what the
// consumer will ask (its count, taken when the meter is put on a
// consumer); elsewhere for the channels the frame's source says it has. A
// fixed eight would have a source of more channels cut to eight, or one of
// fewer padded to eight for a consumer that wants fewer; the meter itself
// only reads the first eight.
mlt_frame uv_meter_process(mlt_filter filter, mlt_frame frame) {
  uv_meter_ctx* ctx = core_filter_uv_meter_get_ctx(filter);
  if (!ctx) return frame;
  mlt_service_lock(MLT_FILTER_SERVICE(filter));
  mlt_properties fprops = MLT_FRAME_PROPERTIES(frame);
  mlt_properties filter_props = MLT_FILTER_PROPERTIES(filter);
  mlt_profile profile = mlt_service_profile(MLT_FILTER_SERVICE(filter));
  double fps = profile ? mlt_profile_fps(profile) : 25.0;
  int frequency = mlt_properties_get_int(filter_props, "frequency");
  if (frequency <= 0) frequency = 48000;
  int channels = mlt_properties_get_int(filter_props, "channels");
  if (channels <= 0) channels = mlt_properties_get_int(fprops, "audio_channels");
  if (channels <= 0) channels = UV_METER_CHANNELS;
  int samples = mlt_audio_calculate_frame_samples(float(fps), frequency, mlt_frame_get_position(frame));
  void* buffer = nullptr;
  // A format of its own: asking for none would have the framework's
  // resampler refuse (and log) every frame. 32-bit integers hold 16- and
  // 24-bit sources bit for bit, so the consumer's samples are unchanged
  // (float would cost 16-bit samples their last bit on the way back).
  mlt_audio_format format = mlt_audio_s32;
  if (mlt_frame_get_audio(frame, &buffer, &format, &frequency, &channels, &samples) == 0)
    uv_meter_measure(ctx, fprops, buffer, format, frequency, channels, samples);
  mlt_service_unlock(MLT_FILTER_SERVICE(filter));
  return frame;
}
}  // namespace

void uv_meter_measure(uv_meter_ctx* ctx, mlt_properties fprops, void* buffer, mlt_audio_format format,
                      int frequency, int channels, int samples) {
  audio_view view{buffer, format, channels, samples};
  const double dt = 1.0 / (frequency > 0 ? frequency : 48000);
  if (samples > 0) {
    std::vector<float> run(size_t(samples), 0.0f);
    const bool readable = view.usable();
    bool zeroed = false;
    for (int c = 0; c < UV_METER_CHANNELS; c++) {
      // Channels the audio does not have (or cannot be read) count as 0.
      if (readable && c < channels) {
        view.read_channel(c, run.data());
        zeroed = false;
      } else if (!zeroed) {
        std::fill(run.begin(), run.end(), 0.0f);
        zeroed = true;
      }
      for (int t = 0; t < UV_METER_TYPES; t++) qpm_feed_run(&ctx->meters[c][t], run.data(), samples, dt);
    }
  }
  char name[64];
  for (int c = 0; c < UV_METER_CHANNELS; c++) {
    for (int t = 0; t < UV_METER_TYPES; t++) {
      double db = 0;
      qpm_read_peak_db(&ctx->meters[c][t], &db, 1.0);
      std::snprintf(name, sizeof name, "meta.attr.qpm.%d.%d", c, uv_meter_types[t]);
      mlt_properties_set_double(fprops, name, db);
    }
  }
}

uv_meter_ctx* core_filter_uv_meter_get_ctx(mlt_filter filter) {
  mlt_properties props = MLT_FILTER_PROPERTIES(filter);
  auto* ctx = static_cast<uv_meter_ctx*>(mlt_properties_get_data(props, kCtxName, nullptr));
  if (ctx) return ctx;
  const int size = int(sizeof(uv_meter_ctx));
  ctx = static_cast<uv_meter_ctx*>(mlt_pool_alloc(size));
  if (!ctx) return nullptr;
  for (int c = 0; c < UV_METER_CHANNELS; c++)
    for (int t = 0; t < UV_METER_TYPES; t++) qpm_new(uv_meter_types[t], &ctx->meters[c][t]);
  mlt_properties_set_data(props, kCtxName, ctx, size, core_filter_uv_meter_release_ctx, nullptr);
  log_msg(LOG_INFO, "%s:%d allocated %d bytes for %p", __func__, __LINE__, size, static_cast<void*>(ctx));
  return ctx;
}

void core_filter_uv_meter_release_ctx(void* ctx) { mlt_pool_release(ctx); }

mlt_filter core_filter_uv_meter_new(mlt_profile profile) {
  mlt_filter filter = mlt_filter_new();
  if (!filter) return nullptr;
  filter->process = uv_meter_process;
  if (profile) mlt_service_set_profile(MLT_FILTER_SERVICE(filter), profile);
  return filter;
}

mlt_filter core_filter_uv_meter_attach(mlt_service service) {
  mlt_filter filter = core_filter_uv_meter_new(mlt_service_profile(service));
  if (!filter) return nullptr;
  if (mlt_service_identify(service) == mlt_service_consumer_type) {
    const int channels = mlt_properties_get_int(MLT_SERVICE_PROPERTIES(service), "channels");
    if (channels > 0) mlt_properties_set_int(MLT_FILTER_PROPERTIES(filter), "channels", channels);
  }
  mlt_service_attach(service, filter);
  mlt_filter_close(filter);
  return filter;
}
