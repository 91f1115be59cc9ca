/*
 * Reads and writes single samples, whole channels and whole blocks of audio through one view,
 * whatever the sample format. get and set carry the layout and scale of each format; the other
 * functions go through them unless a format allows a quicker direct path. The accessors check
 * neither the buffer nor the indexes, so usable has to be true first, with c below channels and i
 * below samples.
 */
#include "audio_samples.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {
inline double clip1(double x) { return x > 1.0 ? 1.0 : (x < -1.0 ? -1.0 : x); }
}  // namespace

bool audio_view::usable() const {
  if (!buffer || channels <= 0 || samples <= 0) return false;
  switch (format) {
    case mlt_audio_s16:
    case mlt_audio_s32:
    case mlt_audio_float:
    case mlt_audio_s32le:
    case mlt_audio_f32le:
    case mlt_audio_u8:
      return true;
    default:
      return false;
  }
}

double audio_view::get(int c, int i) const {
  // Both positions are worked out and the format picks one. With 2 channels of 100 samples, sample
  // 3 of channel 1 is at 3 * 2 + 1 = 7 interleaved and at 100 + 3 = 103 planar.
  const size_t inter = size_t(i) * channels + c;
  const size_t planar = size_t(c) * samples + i;
  switch (format) {
    case mlt_audio_s16: return static_cast<const int16_t*>(buffer)[inter] / 32767.0;
    case mlt_audio_s32le: return static_cast<const int32_t*>(buffer)[inter] / 2147483647.0;
    case mlt_audio_f32le: return static_cast<const float*>(buffer)[inter];
    case mlt_audio_s32: return static_cast<const int32_t*>(buffer)[planar] / 2147483647.0;
    case mlt_audio_float: return static_cast<const float*>(buffer)[planar];
    case mlt_audio_u8: return (static_cast<const uint8_t*>(buffer)[inter] - 128) / 127.0;
    default: return 0.0;
  }
}

void audio_view::set(int c, int i, double x) const {
  x = clip1(x);
  const size_t inter = size_t(i) * channels + c;
  const size_t planar = size_t(c) * samples + i;
  // The integer formats truncate towards zero: 0.5 becomes 16383 in s16 and 128 + 63 = 191 in u8.
  switch (format) {
    case mlt_audio_s16: static_cast<int16_t*>(buffer)[inter] = int16_t(int(32767 * x)); break;
    case mlt_audio_s32le: static_cast<int32_t*>(buffer)[inter] = int32_t(2147483647.0 * x); break;
    case mlt_audio_f32le: static_cast<float*>(buffer)[inter] = float(x); break;
    case mlt_audio_s32: static_cast<int32_t*>(buffer)[planar] = int32_t(2147483647.0 * x); break;
    case mlt_audio_float: static_cast<float*>(buffer)[planar] = float(x); break;
    case mlt_audio_u8: static_cast<uint8_t*>(buffer)[inter] = uint8_t(128 + int(127 * x)); break;
    default: break;
  }
}

void audio_view::zero_channel(int c) const {
  // A planar channel is one run of 4-byte samples, and zero bytes are silence in both formats.
  // Interleaved channels are scattered, and u8 silence is 128, so those go through set.
  if (format == mlt_audio_s32 || format == mlt_audio_float) {
    std::memset(static_cast<uint8_t*>(buffer) + size_t(c) * samples * 4, 0, size_t(samples) * 4);
    return;
  }
  for (int i = 0; i < samples; i++) set(c, i, 0.0);
}

void audio_view::read_channel(int c, float* out) const {
  switch (format) {
    case mlt_audio_s16: {
      const int16_t* p = static_cast<const int16_t*>(buffer) + c;
      for (int i = 0; i < samples; i++) out[i] = float(p[size_t(i) * channels] * (1.0 / 32767.0));
      break;
    }
    case mlt_audio_float: {
      std::memcpy(out, static_cast<const float*>(buffer) + size_t(c) * samples, size_t(samples) * 4);
      break;
    }
    case mlt_audio_f32le: {
      const float* p = static_cast<const float*>(buffer) + c;
      for (int i = 0; i < samples; i++) out[i] = p[size_t(i) * channels];
      break;
    }
    default:
      for (int i = 0; i < samples; i++) out[i] = float(get(c, i));
      break;
  }
}

void audio_to_s16_interleaved(const audio_view& v, int16_t* out) {
  if (v.format == mlt_audio_s16) {
    std::memcpy(out, v.buffer, size_t(v.channels) * v.samples * 2);
    return;
  }
  // Rounds to the nearest value, unlike set: 0.5 gives 16384. The clip keeps float samples beyond
  // full scale from overflowing the 16-bit result.
  for (int i = 0; i < v.samples; i++)
    for (int c = 0; c < v.channels; c++)
      out[size_t(i) * v.channels + c] = int16_t(std::lround(clip1(v.get(c, i)) * 32767.0));
}
