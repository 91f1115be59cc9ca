// "testdeck" as a producer: the capture half of the stand-in card. Frames
// come on absolute deadlines at the profile's frame rate, as a live input
// delivers them, each with colour bars, a distinct tone on every channel
// (channel c at 500 * (c + 1) Hz) and the wall-clock time it arrived.
//
// The argument is the card's target text (the consumer half's), optionally
// followed by "?key=value&key=value"; every pair becomes a property of the
// producer, read at every frame:
//   vitc=hh:mm:ss:ff  frames carry "meta.attr.vitc.markup" counting on from
//                     there at 25 frames per second (hours wrap at 24)
//   vanc=1            frames carry "meta.attr.vanc.*" packets
//   unpaced=1         no deadlines: a frame whenever one is asked for
//   queue=N           the card holds N frames: a reader more than N frames
//                     behind loses the oldest ones ("dropped" counts them);
//                     0 (the default) never loses a frame, late frames are
//                     handed out at once until the reader is back on time
//   bitdepth=10       the native picture is 16-bit planar 4:2:2
//   stamp=1           the bottom eighth of the picture shows the frame's
//                     number on the card's clock (24 blocks, most
//                     significant first, 75% white for 1, black for 0), so
//                     a recorded file tells which frames it holds
// The engine's "producer.bitdepth" reaches the same property.
#include <framework/mlt.h>
#include <time.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "testdeck_clock.h"

namespace {

constexpr int kChannels = 8;
constexpr int kFrequency = 48000;
constexpr int kToneStepHz = 500;
constexpr double kToneAmplitude = 0.25;
// A live input has no end; kept well below INT_MAX so MLT's own
// arithmetic on out + 1 stays in range.
constexpr int kLiveLength = 0x3fffffff;

// Timecode at a fixed 25 frames per second, as the timecode filters read it.
constexpr int kTcHour = 90000;
constexpr int kTcMinute = 1500;
constexpr int kTcSecond = 25;

// "hh:mm:ss:ff" into frames; -1 when it does not read as a timecode.
int64_t tc_frames(const char* text) {
  int h, m, s, f;
  char tail;
  if (!text || sscanf(text, "%d:%d:%d:%d%c", &h, &m, &s, &f, &tail) != 4) return -1;
  if (h < 0 || h > 23 || m < 0 || m > 59 || s < 0 || s > 59 || f < 0 || f >= kTcSecond) return -1;
  return static_cast<int64_t>(h) * kTcHour + m * kTcMinute + s * kTcSecond + f;
}

std::string tc_text(int64_t frames) {
  frames %= 24LL * kTcHour;
  char buf[16];
  snprintf(buf, sizeof buf, "%.2d:%.2d:%.2d:%.2d", static_cast<int>(frames / kTcHour),
           static_cast<int>(frames / kTcMinute % 60), static_cast<int>(frames / kTcSecond % 60),
           static_cast<int>(frames % kTcSecond));
  return buf;
}

struct deck_source {
  std::mutex lock;
  bool started = false;
  int64_t start_ns = 0;
  int64_t start_wall_us = 0;
  // Index of the next frame the card hands out (its slot on the clock).
  int64_t next = 0;
  int64_t dropped = 0;
};

// ---- picture ----

struct rgb {
  double r, g, b;
};

// 75% colour bars, left to right.
constexpr rgb kBars[] = {{.75, .75, .75}, {.75, .75, 0}, {0, .75, .75}, {0, .75, 0},
                         {.75, 0, .75},   {.75, 0, 0},   {0, 0, .75},   {0, 0, 0}};
constexpr int kBarCount = sizeof kBars / sizeof kBars[0];

const rgb& bar_at(int x, int width) { return kBars[static_cast<int64_t>(x) * kBarCount / width]; }

// Limited-range Y'CbCr of a bar, in 8-bit units (BT.709 above SD sizes).
struct ycc {
  double y, cb, cr;
};

ycc to_ycc(const rgb& c, int height) {
  const double kr = height > 576 ? 0.2126 : 0.299;
  const double kb = height > 576 ? 0.0722 : 0.114;
  const double y = kr * c.r + (1 - kr - kb) * c.g + kb * c.b;
  return {16 + 219 * y, 128 + 224 * (c.b - y) / (2 * (1 - kb)), 128 + 224 * (c.r - y) / (2 * (1 - kr))};
}

uint8_t u8(double v) { return static_cast<uint8_t>(std::lround(v)); }
uint16_t u16(double v) { return static_cast<uint16_t>(std::lround(v * 256)); }

// Plane layout of a picture: where row y of each plane starts. 4:2:0
// chroma rows serve two picture rows.
struct planes {
  mlt_image_format f;
  int w, h;
  uint8_t* base;
  size_t y_row() const {
    switch (f) {
      case mlt_image_rgb: return static_cast<size_t>(w) * 3;
      case mlt_image_rgba: return static_cast<size_t>(w) * 4;
      case mlt_image_yuv422: return static_cast<size_t>(w) * 2;
      case mlt_image_yuv422p16: return static_cast<size_t>(w) * 2;
      default: return w;
    }
  }
  bool planar() const { return f == mlt_image_yuv420p || f == mlt_image_yuv422p16; }
  size_t c_row() const { return f == mlt_image_yuv422p16 ? static_cast<size_t>(w / 2) * 2 : w / 2; }
  int c_rows() const { return f == mlt_image_yuv420p ? h / 2 : h; }
  int c_index(int y) const { return f == mlt_image_yuv420p ? y / 2 : y; }
  uint8_t* luma(int y) const { return base + y * y_row(); }
  uint8_t* cb(int y) const { return base + h * y_row() + c_index(y) * c_row(); }
  uint8_t* cr(int y) const { return cb(y) + c_rows() * c_row(); }
};

// Writes picture row y with the colour that colour_at gives for each x.
template <typename ColourAt>
void paint_row(const planes& p, int y, ColourAt colour_at) {
  const int w = p.w;
  switch (p.f) {
    case mlt_image_rgb:
    case mlt_image_rgba: {
      const int bpp = p.f == mlt_image_rgb ? 3 : 4;
      uint8_t* row = p.luma(y);
      for (int x = 0; x < w; ++x) {
        const rgb& c = colour_at(x);
        uint8_t* px = row + static_cast<size_t>(x) * bpp;
        px[0] = u8(c.r * 255);
        px[1] = u8(c.g * 255);
        px[2] = u8(c.b * 255);
        if (bpp == 4) px[3] = 255;
      }
      break;
    }
    case mlt_image_yuv420p:
    case mlt_image_yuv422p16: {
      const bool wide = p.f == mlt_image_yuv422p16;
      for (int x = 0; x < w; ++x) {
        const double v = to_ycc(colour_at(x), p.h).y;
        if (wide) {
          reinterpret_cast<uint16_t*>(p.luma(y))[x] = u16(v);
        } else {
          p.luma(y)[x] = u8(v);
        }
      }
      if (p.f == mlt_image_yuv420p && y % 2) break;  // its chroma row is the row above's
      for (int x = 0; x < w / 2; ++x) {
        const ycc c = to_ycc(colour_at(2 * x), p.h);
        if (wide) {
          reinterpret_cast<uint16_t*>(p.cb(y))[x] = u16(c.cb);
          reinterpret_cast<uint16_t*>(p.cr(y))[x] = u16(c.cr);
        } else {
          p.cb(y)[x] = u8(c.cb);
          p.cr(y)[x] = u8(c.cr);
        }
      }
      break;
    }
    default: {  // packed 4:2:2, Y0 Cb Y1 Cr
      uint8_t* row = p.luma(y);
      for (int x = 0; x + 1 < w; x += 2) {
        const ycc a = to_ycc(colour_at(x), p.h);
        const ycc b = to_ycc(colour_at(x + 1), p.h);
        uint8_t* px = row + static_cast<size_t>(x) * 2;
        px[0] = u8(a.y);
        px[1] = u8(a.cb);
        px[2] = u8(b.y);
        px[3] = u8(a.cr);
      }
      break;
    }
  }
}

// Rows [from + 1, to) become copies of row from (bands are even-aligned,
// so 4:2:0 chroma rows copy whole).
void repeat_row(const planes& p, int from, int to) {
  for (int y = from + 1; y < to; ++y) {
    memcpy(p.luma(y), p.luma(from), p.y_row());
    if (p.planar() && p.c_index(y) != p.c_index(from) && (p.f != mlt_image_yuv420p || y % 2 == 0)) {
      memcpy(p.cb(y), p.cb(from), p.c_row());
      memcpy(p.cr(y), p.cr(from), p.c_row());
    }
  }
}

// Bars, and with a stamp the frame's number below them: kStampBits blocks
// across the bottom eighth, most significant first, white for 1, black for
// 0, big enough to come through any encoder.
constexpr int kStampBits = 24;

int stamp_top(int h) { return (h - h / 8) & ~1; }

void draw_picture(uint8_t* image, mlt_image_format f, int w, int h, int64_t stamp) {
  const planes p{f, w, h, image};
  const int bars_end = stamp >= 0 ? stamp_top(h) : h;
  paint_row(p, 0, [w](int x) -> const rgb& { return bar_at(x, w); });
  repeat_row(p, 0, bars_end);
  if (bars_end >= h) return;
  paint_row(p, bars_end, [w, stamp](int x) -> const rgb& {
    const int bit = kStampBits - 1 - static_cast<int>(static_cast<int64_t>(x) * kStampBits / w);
    return (stamp >> bit) & 1 ? kBars[0] : kBars[kBarCount - 1];
  });
  repeat_row(p, bars_end, h);
}

bool drawn_natively(mlt_image_format f) {
  return f == mlt_image_rgb || f == mlt_image_rgba || f == mlt_image_yuv422 || f == mlt_image_yuv420p ||
         f == mlt_image_yuv422p16;
}

int get_image(mlt_frame frame, uint8_t** buffer, mlt_image_format* format, int* width, int* height, int) {
  mlt_properties fp = MLT_FRAME_PROPERTIES(frame);
  const mlt_image_format native =
      mlt_properties_get_int(fp, "testdeck.bitdepth") == 10 ? mlt_image_yuv422p16 : mlt_image_yuv422;
  // Other formats go out in the card's own and are left to MLT's converters.
  const mlt_image_format f = drawn_natively(*format) ? *format : native;
  int w = *width > 0 ? *width : mlt_properties_get_int(fp, "testdeck.width");
  int h = *height > 0 ? *height : mlt_properties_get_int(fp, "testdeck.height");
  if (w <= 0 || h <= 0) return 1;
  // Chroma is shared by pixel pairs (and row pairs in 4:2:0).
  if (f != mlt_image_rgb && f != mlt_image_rgba) w = (w + 1) & ~1;
  if (f == mlt_image_yuv420p) h = (h + 1) & ~1;
  const int size = mlt_image_format_size(f, w, h, nullptr);
  auto* image = static_cast<uint8_t*>(mlt_pool_alloc(size));
  if (!image) return 1;
  draw_picture(image, f, w, h,
               mlt_properties_get_int(fp, "testdeck.stamp") ? mlt_properties_get_int64(fp, "testdeck.n") : -1);
  mlt_frame_set_image(frame, image, size, mlt_pool_release);
  *buffer = image;
  *format = f;
  *width = w;
  *height = h;
  return 0;
}

// ---- sound ----

void put_sample(void* buf, mlt_audio_format format, int samples, int channels, int s, int c, double v) {
  switch (format) {
    case mlt_audio_s32:
      static_cast<int32_t*>(buf)[c * samples + s] = static_cast<int32_t>(std::lround(v * INT32_MAX));
      break;
    case mlt_audio_float:
      static_cast<float*>(buf)[c * samples + s] = static_cast<float>(v);
      break;
    case mlt_audio_s32le:
      static_cast<int32_t*>(buf)[s * channels + c] = static_cast<int32_t>(std::lround(v * INT32_MAX));
      break;
    case mlt_audio_f32le:
      static_cast<float*>(buf)[s * channels + c] = static_cast<float>(v);
      break;
    case mlt_audio_u8:
      static_cast<uint8_t*>(buf)[s * channels + c] = static_cast<uint8_t>(std::lround(128 + v * 127));
      break;
    default:
      static_cast<int16_t*>(buf)[s * channels + c] = static_cast<int16_t>(std::lround(v * INT16_MAX));
      break;
  }
}

int get_audio(mlt_frame frame, void** buffer, mlt_audio_format* format, int* frequency, int* channels, int* samples) {
  mlt_properties fp = MLT_FRAME_PROPERTIES(frame);
  const mlt_audio_format f =
      *format > mlt_audio_none && *format <= mlt_audio_u8 ? *format : mlt_audio_s16;
  const int freq = *frequency > 0 ? *frequency : kFrequency;
  const int ch = *channels > 0 ? *channels : kChannels;
  const int64_t n = mlt_properties_get_int64(fp, "testdeck.n");
  const float fps = static_cast<float>(mlt_properties_get_double(fp, "testdeck.fps"));
  const int count = *samples > 0 ? *samples : mlt_audio_calculate_frame_samples(fps, freq, n);
  // The tones run on across frames: sample k of the stream is at k / freq.
  const int64_t first = mlt_audio_calculate_samples_to_position(fps, freq, n);
  const int size = mlt_audio_format_size(f, count, ch);
  void* pcm = mlt_pool_alloc(size);
  if (!pcm) return 1;
  for (int s = 0; s < count; ++s) {
    // Within one second the phase is exact: every tone is a whole number of Hz.
    const double t = static_cast<double>((first + s) % freq) / freq;
    for (int c = 0; c < ch; ++c) {
      put_sample(pcm, f, count, ch, s, c, kToneAmplitude * std::sin(2 * M_PI * kToneStepHz * (c + 1) * t));
    }
  }
  mlt_frame_set_audio(frame, pcm, f, size, mlt_pool_release);
  *buffer = pcm;
  *format = f;
  *frequency = freq;
  *channels = ch;
  *samples = count;
  return 0;
}

// ---- ancillary data ----

void set_packet(mlt_properties fp, int i, int line, int did, int sdid, const void* data, int size) {
  char key[64];
  const struct {
    const char* name;
    int value;
  } fields[] = {{"size", size}, {"line", line}, {"did", did}, {"sdid", sdid}};
  for (const auto& field : fields) {
    snprintf(key, sizeof key, "meta.attr.vanc.%d.%s", i, field.name);
    mlt_properties_set_int(fp, key, field.value);
  }
  void* copy = mlt_pool_alloc(size);
  if (!copy) return;
  memcpy(copy, data, size);
  snprintf(key, sizeof key, "meta.attr.vanc.%d.data", i);
  mlt_properties_set_data(fp, key, copy, size, mlt_pool_release, nullptr);
}

// Two packets, as a card hands them over: the frame's timecode (or its
// number when no timecode runs) as ancillary timecode text on line 9, and
// an active format description on line 11.
void set_vanc(mlt_properties fp, const std::string& stamp) {
  static const uint8_t kAfd[8] = {0x20, 0, 0, 0, 0, 0, 0, 0};
  mlt_properties_set_int(fp, "meta.attr.vanc.cnt", 2);
  set_packet(fp, 0, 9, 0x60, 0x60, stamp.data(), static_cast<int>(stamp.size()));
  set_packet(fp, 1, 11, 0x41, 0x05, kAfd, sizeof kAfd);
}

// ---- the producer ----

// Waits for the slot of the next frame and takes it; the wall-clock time
// it arrived at is returned through arrived.
int64_t take_slot(deck_source* src, mlt_properties props, mlt_profile profile, int64_t* arrived) {
  std::lock_guard<std::mutex> guard(src->lock);
  if (!src->started) {
    src->started = true;
    src->start_ns = mono_ns();
    src->start_wall_us = wall_us();
  }
  if (mlt_properties_get_int(props, "unpaced")) {
    *arrived = wall_us();
    return src->next++;
  }
  const int64_t period_ns = 1000000000LL * profile->frame_rate_den / profile->frame_rate_num;
  const int64_t deadline = src->start_ns + src->next * period_ns;
  const int64_t now = mono_ns();
  if (now < deadline) {
    sleep_until(deadline);
  } else {
    const int queue = mlt_properties_get_int(props, "queue");
    const int64_t newest = (now - src->start_ns) / period_ns;
    if (queue > 0 && newest - src->next >= queue) {
      const int64_t oldest_kept = newest - queue + 1;
      src->dropped += oldest_kept - src->next;
      src->next = oldest_kept;
      mlt_properties_set_int64(props, "dropped", src->dropped);
    }
  }
  *arrived = src->start_wall_us + src->next * period_ns / 1000;
  return src->next++;
}

int producer_get_frame(mlt_producer producer, mlt_frame_ptr frame, int) {
  auto* src = static_cast<deck_source*>(producer->child);
  mlt_properties props = MLT_PRODUCER_PROPERTIES(producer);
  mlt_profile profile = mlt_service_profile(MLT_PRODUCER_SERVICE(producer));
  *frame = mlt_frame_init(MLT_PRODUCER_SERVICE(producer));
  if (!*frame) return 1;
  if (!profile || profile->frame_rate_num <= 0 || profile->frame_rate_den <= 0) {
    // No clock to run on: an empty frame, as MLT hands out for a failed source.
    mlt_producer_prepare_next(producer);
    return 0;
  }

  int64_t arrived = 0;
  const int64_t n = take_slot(src, props, profile, &arrived);

  mlt_properties fp = MLT_FRAME_PROPERTIES(*frame);
  mlt_frame_set_position(*frame, mlt_producer_position(producer));
  mlt_properties_set_int64(fp, "arrived", arrived);
  mlt_properties_set_int64(fp, "testdeck.n", n);
  mlt_properties_set_double(fp, "testdeck.fps", mlt_profile_fps(profile));
  mlt_properties_set_int(fp, "testdeck.width", profile->width);
  mlt_properties_set_int(fp, "testdeck.height", profile->height);
  mlt_properties_set_int(fp, "testdeck.bitdepth", mlt_properties_get_int(props, "bitdepth"));
  mlt_properties_set_int(fp, "testdeck.stamp", mlt_properties_get_int(props, "stamp"));
  mlt_properties_set_double(fp, "aspect_ratio", mlt_profile_sar(profile));
  mlt_properties_set_int(fp, "progressive", profile->progressive);
  mlt_properties_set_int(fp, "top_field_first", profile->progressive ? 0 : 1);

  const int64_t tc_start = tc_frames(mlt_properties_get(props, "vitc"));
  std::string stamp = std::to_string(n);
  if (tc_start >= 0) {
    stamp = tc_text(tc_start + n);
    mlt_properties_set(fp, "meta.attr.vitc.markup", stamp.c_str());
  }
  if (mlt_properties_get_int(props, "vanc")) set_vanc(fp, stamp);

  mlt_frame_push_get_image(*frame, get_image);
  mlt_frame_push_audio(*frame, reinterpret_cast<void*>(get_audio));
  mlt_producer_prepare_next(producer);
  return 0;
}

void producer_close(mlt_producer producer) {
  delete static_cast<deck_source*>(producer->child);
  producer->close = nullptr;
  mlt_producer_close(producer);
  free(producer);
}

// "target?key=value&key=value": the pairs become properties.
void set_options(mlt_properties props, const std::string& arg) {
  const size_t q = arg.find('?');
  mlt_properties_set(props, "resource", arg.substr(0, q).c_str());
  if (q == std::string::npos) return;
  size_t at = q + 1;
  while (at <= arg.size()) {
    size_t end = arg.find('&', at);
    if (end == std::string::npos) end = arg.size();
    const std::string pair = arg.substr(at, end - at);
    const size_t eq = pair.find('=');
    if (eq != std::string::npos && eq > 0) mlt_properties_set(props, pair.substr(0, eq).c_str(), pair.c_str() + eq + 1);
    at = end + 1;
  }
}

}  // namespace

void* producer_testdeck_init(mlt_profile profile, mlt_service_type, const char*, const void* arg) {
  mlt_producer producer = mlt_producer_new(profile);
  if (!producer) return nullptr;
  producer->child = new deck_source();
  mlt_properties props = MLT_PRODUCER_PROPERTIES(producer);
  set_options(props, arg ? static_cast<const char*>(arg) : "");
  mlt_properties_set_position(props, "length", kLiveLength);
  mlt_properties_set_position(props, "out", kLiveLength - 1);
  mlt_properties_set(props, "eof", "continue");
  if (profile) {
    mlt_properties_set_int(props, "meta.media.width", profile->width);
    mlt_properties_set_int(props, "meta.media.height", profile->height);
    mlt_properties_set_int(props, "meta.media.frame_rate_num", profile->frame_rate_num);
    mlt_properties_set_int(props, "meta.media.frame_rate_den", profile->frame_rate_den);
    mlt_properties_set_int(props, "meta.media.progressive", profile->progressive);
  }
  producer->get_frame = producer_get_frame;
  producer->close = reinterpret_cast<mlt_destructor>(producer_close);
  return producer;
}
