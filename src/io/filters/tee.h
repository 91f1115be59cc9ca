// Tee output: a deep copy of every played frame goes through a queue of at
// most 30 frames to a second consumer (an encoder to a file or a stream).
// The main output never waits for it: a full queue drops the copy.
#pragma once
#include <framework/mlt.h>

constexpr int TEE_QUEUE_MAX = 30;

struct tee_ctx;

// Ties second (built on profile, not yet started) to what service plays:
// attaches the tee filter to service, feeds second from a producer on
// profile and starts second. target names what second writes to (a URL
// with "://" is a stream, anything else a file). Returns the tee filter
// (held by service) or null. The context dies with the filter.
mlt_filter tee_attach(mlt_service service, mlt_profile profile, mlt_consumer second, const char* target);

// The second consumer of a tee as the engine builds it: "avformat" on
// profile writing to target, "properties" = preset_path (a preset file,
// may be null), 2 channels, real_time -1, priority "min", the normalising
// filters, and a "volume" filter with "gain" = amp when amp is given.
// Null when the framework cannot make it.
mlt_consumer tee_build_consumer(mlt_profile profile, const char* target, const char* preset_path, const char* amp);

// Observations for tests and the status log.
struct tee_stats {
  int queued;
  int max_queued;
  unsigned long long copied;
  unsigned long long dropped;
  int restarts;
  bool stopped_for_good;
};
tee_stats tee_get_stats(mlt_filter tee_filter);
