// Cost of each engine filter per 1080i50 frame, as milliseconds and as a
// share of the 40 ms frame. Run by hand on a Release build.
#include <framework/mlt.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <vector>

#include "audio_samples.h"
#include "audiobar_strip.h"
#include "engine_filters.h"
#include "filter_audiobar.h"
#include "filter_uv_meter.h"
#include "imx.h"
#include "osd.h"
#include "prv_downscale.h"

namespace {
using Clock = std::chrono::steady_clock;
constexpr double kFrameMs = 40.0;

void report(const char* what, int iterations, const std::function<void()>& fn) {
  for (int i = 0; i < 3; i++) fn();  // warm caches and lazy set-up
  const auto t0 = Clock::now();
  for (int i = 0; i < iterations; i++) fn();
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count() / iterations;
  std::printf("%-34s %9.4f ms/frame %7.3f %% of 40 ms\n", what, ms, 100.0 * ms / kFrameMs);
}

mlt_frame frame_with_image(mlt_image_format format, int w, int h, uint8_t fill) {
  mlt_frame f = mlt_frame_init(nullptr);
  const int size = mlt_image_format_size(format, w, h, nullptr);
  auto* img = static_cast<uint8_t*>(mlt_pool_alloc(size));
  std::memset(img, fill, size_t(size));
  mlt_frame_set_image(f, img, size, mlt_pool_release);
  mlt_properties p = MLT_FRAME_PROPERTIES(f);
  mlt_properties_set_int(p, "format", format);
  mlt_properties_set_int(p, "width", w);
  mlt_properties_set_int(p, "height", h);
  return f;
}

void add_audio(mlt_frame f, mlt_audio_format format, int channels, int samples) {
  const int size = mlt_audio_format_size(format, samples, channels);
  void* buf = mlt_pool_alloc(size);
  audio_view v{buf, format, channels, samples};
  for (int c = 0; c < channels; c++)
    for (int i = 0; i < samples; i++) v.set(c, i, 0.5 * std::sin(i * 0.13 + c));
  mlt_frame_set_audio(f, buf, format, size, mlt_pool_release);
  mlt_properties p = MLT_FRAME_PROPERTIES(f);
  mlt_properties_set_int(p, "audio_frequency", 48000);
  mlt_properties_set_int(p, "audio_channels", channels);
  mlt_properties_set_int(p, "audio_samples", samples);
}

void pull_audio(mlt_frame f) {
  void* buf = nullptr;
  mlt_audio_format fmt = mlt_audio_s16;
  int freq = 48000, ch = 8, n = 1920;
  mlt_frame_get_audio(f, &buf, &fmt, &freq, &ch, &n);
}

void pull_image(mlt_frame f, mlt_image_format fmt, int w, int h) {
  uint8_t* img = nullptr;
  mlt_frame_get_image(f, &img, &fmt, &w, &h, 0);
}
}  // namespace

int main() {
  mlt_repository repo = mlt_factory_init(nullptr);
  vantrel_io_filters_register(repo);
  mlt_profile profile = mlt_profile_init("atsc_1080i_50");

  {
    uv_meter_ctx ctx;
    for (auto& ch : ctx.meters)
      for (int t = 0; t < UV_METER_TYPES; t++) qpm_new(uv_meter_types[t], &ch[t]);
    std::vector<float> planar(8 * 1920);
    std::vector<int16_t> s16(8 * 1920);
    for (size_t i = 0; i < planar.size(); i++) planar[i] = float(std::sin(double(i) * 0.01) * 0.5);
    for (size_t i = 0; i < s16.size(); i++) s16[i] = int16_t(planar[i] * 32767);
    mlt_properties props = mlt_properties_new();
    report("meter, 8 x 1920 float planar", 2000,
           [&] { uv_meter_measure(&ctx, props, planar.data(), mlt_audio_float, 48000, 8, 1920); });
    report("meter, 8 x 1920 s16 interleaved", 2000,
           [&] { uv_meter_measure(&ctx, props, s16.data(), mlt_audio_s16, 48000, 8, 1920); });
    mlt_properties_close(props);
  }
  {
    filter_audiobar_init();
    std::vector<uint8_t> img(size_t(1920) * 1080 * 2, 16);
    const int xs[8] = {64, 80, 96, 112, 1792, 1808, 1824, 1840};
    report("8 audiobars at 1080", 2000, [&] {
      for (int i = 0; i < 8; i++) audiobar_draw(img.data(), 1920, 1080, xs[i], 684, 46 + i * 20);
    });
  }
  {
    mlt_producer black = mlt_factory_producer(profile, "color", "#000000");
    mlt_properties_set_int(MLT_PRODUCER_PROPERTIES(black), "length", 1000000);
    mlt_properties_set_int(MLT_PRODUCER_PROPERTIES(black), "out", 999999);
    mlt_producer plain = mlt_factory_producer(profile, "color", "#000000");
    osd_attach(MLT_PRODUCER_SERVICE(black), "atsc_1080i_50", "FULL");
    auto frame_of = [](mlt_producer p) {
      mlt_frame f = nullptr;
      mlt_service_get_frame(MLT_PRODUCER_SERVICE(p), &f, 0);
      pull_image(f, mlt_image_yuv422, 1920, 1080);
      mlt_frame_close(f);
    };
    report("black 1080 frame, no OSD", 200, [&] { frame_of(plain); });
    report("black 1080 frame, OSD FULL", 200, [&] { frame_of(black); });
    mlt_producer_close(black);
    mlt_producer_close(plain);
  }
  {
    mlt_filter crop = imx_crop_filter_new();
    mlt_filter pad = imx_pad_filter_new();
    const int size608 = mlt_image_format_size(mlt_image_yuv422, 720, 608, nullptr);
    const size_t bytes = size_t(size608);
    std::vector<uint8_t> a(bytes, 1), b(bytes);
    report("memcpy of a 720x608 picture", 5000, [&] { std::memcpy(b.data(), a.data(), a.size()); });
    report("IMX crop 720x608 -> 576", 5000, [&] {
      mlt_frame f = frame_with_image(mlt_image_yuv422, 720, 608, 100);
      mlt_filter_process(crop, f);
      pull_image(f, mlt_image_yuv422, 720, 576);
      mlt_frame_close(f);
    });
    report("  (frame set-up alone)", 5000, [&] {
      mlt_frame f = frame_with_image(mlt_image_yuv422, 720, 608, 100);
      pull_image(f, mlt_image_yuv422, 720, 608);
      mlt_frame_close(f);
    });
    report("IMX pad 720x576 -> 608", 5000, [&] {
      mlt_frame f = frame_with_image(mlt_image_yuv422, 720, 576, 100);
      mlt_filter_process(pad, f);
      pull_image(f, mlt_image_yuv422, 720, 608);
      mlt_frame_close(f);
    });
    mlt_filter_close(crop);
    mlt_filter_close(pad);
  }
  {
    mlt_frame f = frame_with_image(mlt_image_yuv422, 1920, 1080, 100);
    add_audio(f, mlt_audio_s16, 8, 1920);
    report("tee deep copy of a 1080 frame", 500, [&] { mlt_frame_close(mlt_frame_clone(f, 1)); });
    mlt_frame_close(f);
  }
  {
    std::vector<uint8_t> src(size_t(1920) * 1080 * 2, 90), dst(size_t(1920) * 1080 * 2);
    report("NDI downscale 1080 packed", 2000, [&] { prv_downscale_yuv422(src.data(), 1920, 1080, dst.data(), 1024); });
    std::vector<uint8_t> p16(size_t(1920) * 1080 * 4, 90);
    report("NDI downscale 1080 planar16", 2000,
           [&] { prv_downscale_yuv422p16(p16.data(), 1920, 1080, dst.data(), 1024); });
  }
  {
    auto audio_filter = [&](const char* name, const char* key, const char* value) {
      mlt_filter filter = mlt_factory_filter(profile, name, nullptr);
      mlt_properties_set(MLT_FILTER_PROPERTIES(filter), key, value);
      mlt_properties_set(MLT_FILTER_PROPERTIES(filter), "offset", "0");
      char label[64];
      std::snprintf(label, sizeof label, "%s, 8 x 1920 s16", name);
      int n = 0;
      report(label, 2000, [&] {
        mlt_frame f = frame_with_image(mlt_image_yuv422, 16, 16, 0);
        add_audio(f, mlt_audio_s16, 8, 1920);
        mlt_frame_set_position(f, ++n);
        mlt_filter_process(filter, f);
        pull_audio(f);
        mlt_frame_close(f);
      });
      mlt_filter_close(filter);
    };
    report("  (audio frame set-up alone)", 2000, [&] {
      mlt_frame f = frame_with_image(mlt_image_yuv422, 16, 16, 0);
      add_audio(f, mlt_audio_s16, 8, 1920);
      pull_audio(f);
      mlt_frame_close(f);
    });
    setenv("FILTER_DTMF_CHANNEL_MASK", "255", 1);
    audio_filter("dtmf_seq", "seq", "0123456789ABCD#*0123456789ABCD#*0123456789ABCD#*0123456789ABCD#*");
    audio_filter("mute_mask", "value", "255");
    audio_filter("oxtel_cmd_embed", "seq", "Z0101hello");
  }
  mlt_profile_close(profile);
  return 0;
}
