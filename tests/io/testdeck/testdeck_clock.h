// Clocks of the stand-in card: the capture half paces on absolute
// monotonic deadlines, the output half on the wall clock (it is locked to
// the station's time, as a card on house reference is); both stamp frames
// with wall-clock microseconds.
#pragma once
#include <time.h>

#include <cerrno>
#include <cstdint>

inline int64_t mono_ns() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

inline int64_t wall_us() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000LL + ts.tv_nsec / 1000;
}

inline int64_t wall_ns() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

inline void sleep_until_on(clockid_t clock, int64_t deadline_ns) {
  struct timespec ts = {static_cast<time_t>(deadline_ns / 1000000000LL), static_cast<long>(deadline_ns % 1000000000LL)};
  while (clock_nanosleep(clock, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
  }
}

inline void sleep_until(int64_t deadline_ns) { sleep_until_on(CLOCK_MONOTONIC, deadline_ns); }
