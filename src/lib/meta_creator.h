// The meta creator thread: probes each queued item with ffprobe, makes its
// thumbnail with ffmpeg, loads its files and registers it; and the
// shared-memory read cache.
#pragma once
#include <string>

#include "lib_ctx.h"

int meta_run(lib_ctx* ctx);
// Ends the thread after the item it holds (also when the stop counter is 0).
int meta_stop(lib_ctx* ctx);
// Copies a file into a new private segment: its id, or -1.
int cache_load(const char* path);
// "-ss" text for a duration in seconds and a ratio in percent.
std::string meta_thumb_offset(double duration, int ratio);
