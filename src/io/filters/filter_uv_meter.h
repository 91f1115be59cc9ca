// Level meter filter: measures channels 0-7 of every frame (channels beyond
// 8 pass untouched) with the four meter ballistics and leaves the peaks in dB as frame properties
// "meta.attr.qpm.<channel>.<type>" for the audiobars and the outputs.
#pragma once
#include <framework/mlt.h>

#include "qpm.h"

constexpr int UV_METER_CHANNELS = 8;
constexpr int UV_METER_TYPES = 4;
constexpr int uv_meter_types[UV_METER_TYPES] = {0, 5, 10, 200};

struct uv_meter_ctx {
  qpm meters[UV_METER_CHANNELS][UV_METER_TYPES];
};

// Attaches a new meter filter to service; returns it (the service holds it)
// or null. On a consumer, the meter asks for the consumer's "channels" as
// set at that moment; elsewhere (or without it) for the frame's own count.
mlt_filter core_filter_uv_meter_attach(mlt_service service);
// A meter filter not attached anywhere (the caller owns it).
mlt_filter core_filter_uv_meter_new(mlt_profile profile);
uv_meter_ctx* core_filter_uv_meter_get_ctx(mlt_filter filter);
void core_filter_uv_meter_release_ctx(void* ctx);
// Feeds one block of audio to the context and writes the frame's level
// properties (the filter's work, without the framework around it).
void uv_meter_measure(uv_meter_ctx* ctx, mlt_properties frame_props, void* buffer,
                      mlt_audio_format format, int frequency, int channels, int samples);
