// Clip building: a library media name (with overlay, cookie and audio map)
// or a built template document turned into one producer of the playlist.
#pragma once
#include <framework/mlt.h>

#include "core.h"

// The clip builder of the engine (hook build_clip): 0 and *out, or the
// library's error, -22 when MLT cannot open the media or overlay_pos is bad.
int core_playlist_item_new(io_ctx* ctx, const vantrel_io_clip_t& clip, mlt_producer* out);

// Loads a template document and inserts it (index -1 appends); cues the
// engine for playing at speed 0 without loop when idle. The insertion's
// result, -22 when the document does not load, -19 when the engine cannot
// play (recording, or the cue failed).
int core_playlist_insert_file(io_ctx* ctx, int idx, const char* path, const char* name, int in, int out,
                              const char* cookie);
int core_playlist_append_file(io_ctx* ctx, const char* path, const char* name, int in, int out, const char* cookie);

// Installs core_playlist_item_new as the engine's clip builder.
void core_clip_register();
