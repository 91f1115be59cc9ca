/*
 * Clock readings as 64-bit integers: wall time in two units, which jumps when the clock is set,
 * and a raw monotonic count for intervals.
 */
#include <ctime>

#include "utils.h"

int64_t utils_now_ms() {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  return static_cast<int64_t>(tv.tv_sec) * 1000 + tv.tv_usec / 1000;
}

int64_t utils_now_us() {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  return static_cast<int64_t>(tv.tv_sec) * 1000000 + tv.tv_usec;
}

int64_t utils_monotonic_ns() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC_RAW, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Negative when a is the earlier: 2.1 s minus 1.9 s gives 1000000 - 800000 = 200000.
int64_t utils_timeval_diff_us(const struct timeval* a, const struct timeval* b) {
  return (static_cast<int64_t>(a->tv_sec) - b->tv_sec) * 1000000 + (a->tv_usec - b->tv_usec);
}
