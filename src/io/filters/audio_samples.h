// Sample access for every audio layout MLT 7 hands out: s16, s32le and
// f32le are interleaved, s32 and float are planar, u8 is offset binary.
#pragma once
#include <framework/mlt.h>
#include <cstdint>

struct audio_view {
  void* buffer = nullptr;
  mlt_audio_format format = mlt_audio_none;
  int channels = 0;
  int samples = 0;

  // True for the formats whose samples we know how to read and write.
  bool usable() const;
  // Sample i of channel c as a value in [-1, 1]; 0 for unknown formats.
  double get(int c, int i) const;
  // Writes x (clipped to [-1, 1]) as the format's integer or float sample.
  void set(int c, int i, double x) const;
  // Silence for channel c from sample 0 to the end.
  void zero_channel(int c) const;
  // Channel c of all samples into out (samples values) as floats.
  void read_channel(int c, float* out) const;
};

// Writes the whole audio as interleaved signed 16-bit into out
// (channels * samples values).
void audio_to_s16_interleaved(const audio_view& v, int16_t* out);
