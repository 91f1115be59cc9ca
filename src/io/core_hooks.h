// Extension points of the engine. The engine shell calls these at fixed
// steps of its chain building, start-up and stop; the clip, recording,
// timecode and filter modules fill them in. An empty hook does nothing and
// succeeds, except the clip builder, which must be present for insertions.
#pragma once
#include <framework/mlt.h>

#include <functional>

#include "core_types.h"
#include "io_ctx.h"

// Builds the producer of one clip. 0 and *out set (the caller takes the
// creation reference), or a negative result that the insertion returns.
using core_clip_builder = std::function<int(io_ctx*, const vantrel_io_clip_t&, mlt_producer* out)>;

// Called with the output consumer while the playout chain is built.
using core_consumer_hook = std::function<int(io_ctx*, mlt_consumer)>;

struct core_hooks {
  core_clip_builder build_clip;

  // core_cue_play, in chain order.
  core_consumer_hook attach_playback_timecode;  // the playback timecode filter
  core_consumer_hook attach_tee;                // the tee output tied to the output
  core_consumer_hook attach_osd;                // "playback_osd" of the mode
  core_consumer_hook attach_preview;            // the NDI preview

  // core_init / core_release.
  std::function<int(io_ctx*)> preview_create;
  std::function<void(io_ctx*)> preview_destroy;
  std::function<int(io_ctx*, mlt_repository)> register_filters;  // the engine's own MLT filters

  // core_stop with a recording cued (-1) or running (-2): stop the record
  // control producer and read object and cookie of the record consumer
  // before the chain is closed ...
  std::function<void(io_ctx*, int status)> recording_stop;
  // ... and, after it is closed, register or delete the file.
  std::function<void(io_ctx*, int status)> recording_finish;
  // core_get_status while recording or cued.
  std::function<void(io_ctx*, vantrel_status*)> recording_status;
};

// The process-wide hook set; modules fill it before core_init.
core_hooks& core_hooks_get();
