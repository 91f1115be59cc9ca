// The engine's recording: a capture read through MLT's "consumer" producer,
// passed through the record-control producer and written by an "avformat"
// file consumer with an encoding preset found beside the program.
#pragma once
#include <framework/mlt.h>

#include "core.h"
#include "io_ctx.h"

// Cues a recording of name (library media name): the capture runs, every
// frame is dropped until core_record. limit is the number of frames to
// write (0: up to RECORD_FRAMES_MAX); start the first frame of the custom
// timecode counter. 0 and status -1; -14 when the mode has no profile; -22
// when the capture or the file consumer cannot be made.
int core_cue_record(io_ctx* ctx, const char* name, int start, int limit, const char* cookie);
// Cued: frames start to flow into the file, status -2, 0. Otherwise -14.
int core_record(io_ctx* ctx);
// Recording: pauses (any non-zero flag) or resumes, 0. Otherwise -14.
int core_record_pause(io_ctx* ctx, int flag);
// Recording: writes on into a new file for name, the finished one is
// registered with the library. The builder's error, or -22.
int core_next_record(io_ctx* ctx, const char* name, const char* cookie);
// Builds the file consumer of name and stores it as core->consumer. 0 or a
// negative error (the library's, -22 for a refused encoding or an MLT
// failure).
int core_recording_item_new(io_ctx* ctx, const char* name, core_ctx* core, const char* cookie);

// Frames written by the current record file consumer (0 when none).
int core_record_frames_written(io_ctx* ctx);

// Installs the recording hooks of core_stop and core_get_status.
void core_record_register();
