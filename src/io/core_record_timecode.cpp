/*
 * Hands out pointers to the context's own timecode members rather than copies, so whoever uses the
 * links works on the engine's live values; registration lets the engine reach the playback filter
 * through its hook.
 */
#include "core_record_timecode.h"

#include "core_hooks.h"
#include "log.h"

tc_links io_tc_links(io_ctx* ctx) {
  tc_links l;
  l.frames = &ctx->timecode_frames;
  l.start = &ctx->timecode_start;
  l.started = &ctx->timecode_started;
  l.ltc_path = ctx->ltc_path;
  return l;
}

int core_attach_playback_timecode(io_ctx* ctx, mlt_consumer consumer) {
  int r = filter_vitc_attach_playback(io_tc_links(ctx), MLT_CONSUMER_SERVICE(consumer),
                                      io_setting_int(ctx, "playback_timecode_src"));
  if (r != 0) log_msg(LOG_ERROR, "core_cue_play: playback timecode filter failed, r=%d", r);
  return r;
}

void core_timecode_register() { core_hooks_get().attach_playback_timecode = core_attach_playback_timecode; }
