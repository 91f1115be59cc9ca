// Timecode arithmetic of the engine's timecode filters: always 25 frames
// per second, whatever the engine mode (the client library's helpers follow
// the process-wide timecode mode instead, so they are not used here).
#pragma once
#include <cstdint>
#include <string>

inline constexpr int TC25_HOUR = 90000;
inline constexpr int TC25_MINUTE = 1500;
inline constexpr int TC25_SECOND = 25;
// One frame in microseconds.
inline constexpr int64_t TC25_FRAME_US = 40000;

// A frame count worked out in 64 bits, held to what the engine's signed
// 32-bit timecode can show (0 to INT_MAX): sums of outside values must not
// overflow.
int tc25_clamp(int64_t frames);
// "%.2d:%.2d:%.2d:%.2d" of frames; hours modulo 24 when wrap_day is set.
// Negative counts show as 0.
std::string tc25_text(int frames, bool wrap_day);
// "%d:%d:%d:%d" as h, m, s, f into frames; -1 when the text does not read.
int tc25_frames(const char* text);
// The low 32 bits of an LTC event word (BCD hh:mm:ss:ff) in frames.
int tc25_bcd_frames(uint64_t bcd);
