// The LTC writer of the tests: stands in for the outside LTC reader. It maps
// the ring, pushes events at 25 per second counting up from a timecode, and
// unmaps. With --hold it takes the ring mutex and keeps it until killed, so
// the tests can leave a dead owner behind.
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "ltc_ring.h"
#include "opts.h"
#include "tc25.h"

namespace {
enum { OPT_PATH = 1, OPT_TC, OPT_COUNT, OPT_HOLD };

uint32_t frames_to_bcd(int n) {
  // Hours wrap at 24, so a count that runs past midnight goes on from 00.
  const int parts[4] = {(n / TC25_HOUR) % 24, (n / TC25_MINUTE) % 60, (n / TC25_SECOND) % 60, n % TC25_SECOND};
  uint32_t bcd = 0;
  // Each part becomes one byte with the tens in its upper four bits: 01:00:02:11 gives 0x01000211.
  for (int p : parts) bcd = (bcd << 8) | uint32_t((p / 10) << 4 | (p % 10));
  return bcd;
}

void sleep_until_ns(int64_t deadline) {
  timespec ts{static_cast<time_t>(deadline / 1000000000), static_cast<long>(deadline % 1000000000)};
  // A signal can end the sleep early. The deadline is absolute, so repeating the call with the
  // same value does not lengthen the wait.
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) != 0) {
  }
}

int64_t mono_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}
}  // namespace

int main(int argc, char** argv) {
  std::string path, tc = "00:00:00:00";
  long long count = 25;
  bool hold = false;
  OptionParser parser("ltc_writer", "test", nullptr);
  parser.add({"path", OPT_VALUE, OPT_PATH, "--path=<file>      key path of the ring (must exist)"});
  parser.add({"tc", OPT_VALUE, OPT_TC, "--tc=<hh:mm:ss:ff>  timecode of the first event"});
  parser.add({"count", OPT_VALUE, OPT_COUNT, "--count=<n>        events to push, 25 a second (0: until killed)"});
  parser.add({"hold", OPT_NONE, OPT_HOLD, "--hold             take the ring mutex and keep it until killed"});
  parser.on_option = [&](int code, const char* value) {
    switch (code) {
      case OPT_PATH:
        path = value;
        return 0;
      case OPT_TC:
        tc = value;
        return 0;
      case OPT_COUNT:
        // Rejects text that is not a number and negative counts; 0 is allowed and makes the push
        // loop endless.
        return opts_to_ll(value, &count) && count >= 0 ? 0 : -22;
      case OPT_HOLD:
        hold = true;
        return 0;
    }
    return -22;
  };
  parser.first_missing = [&]() { return path.empty() ? std::string("--path") : std::string(); };
  if (parser.parse(argc, argv) != 0) return 2;
  // Checked before the ring is mapped, so a bad timecode leaves the ring untouched.
  const int first = tc25_frames(tc.c_str());
  if (first < 0) {
    std::fprintf(stderr, "ERROR: bad timecode [%s]\n", tc.c_str());
    return 2;
  }

  ltc_event_ring* ring = nullptr;
  const int mapped = ltc_client_events_map(path.c_str(), &ring);
  // A result of 17 is accepted like 0, and the ring is used in the same way.
  if (mapped != 0 && mapped != 17) {
    std::fprintf(stderr, "ltc_client_events_map(%s)=%d\n", path.c_str(), mapped);
    return 1;
  }
  if (hold) {
    const int r = ltc_ring_lock(ring);
    std::printf("holding %d\n", r);
    // Output to a pipe is buffered, and the loop below never ends. Without the flush a waiting
    // test would not see the line.
    std::fflush(stdout);
    for (;;) pause();
  }
  const int64_t period = 1000000000 / TC25_SECOND;
  const int64_t t0 = mono_ns();
  for (long long i = 0; count == 0 || i < count; i++) {
    // Each deadline is counted from t0, 40 ms apart, so time spent pushing does not add up. Event
    // 0 is due at once.
    sleep_until_ns(t0 + i * period);
    ltc_event e{static_cast<uint64_t>(ltc_client_now_us()), frames_to_bcd(first + int(i)), uint64_t(i)};
    const int r = ltc_client_push(ring, &e);
    // A failed push is reported and the loop goes on; that event is not retried.
    if (r) std::fprintf(stderr, "ltc_client_push=%d\n", r);
  }
  ltc_client_events_unmap(ring);
  return 0;
}
