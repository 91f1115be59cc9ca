// The engine's timecode members handed to the timecode filters, and the
// playback timecode on the output consumer at every cue.
#pragma once
#include <framework/mlt.h>

#include "filter_vitc.h"
#include "io_ctx.h"

tc_links io_tc_links(io_ctx* ctx);
// Hook attach_playback_timecode: the filter chosen by "playback_timecode_src".
int core_attach_playback_timecode(io_ctx* ctx, mlt_consumer consumer);
// Installs the timecode hooks of the engine.
void core_timecode_register();
