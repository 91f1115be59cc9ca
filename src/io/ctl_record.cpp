/*
 * Passes recording and file insertion calls straight to the core functions, with the arguments
 * unchanged and in the same order, and returns the core's result as it is; nothing is checked,
 * locked or logged here.
 */
#include "ctl_record.h"

#include "core_clip.h"
#include "core_record.h"

int ctl_cue_record(io_ctx* ctx, const char* name, int start, int limit, const char* cookie) {
  return core_cue_record(ctx, name, start, limit, cookie);
}

int ctl_record(io_ctx* ctx) { return core_record(ctx); }

int ctl_record_pause(io_ctx* ctx, int flag) { return core_record_pause(ctx, flag); }

int ctl_next_record(io_ctx* ctx, const char* name, const char* cookie) { return core_next_record(ctx, name, cookie); }

int ctl_playlist_insert_file(io_ctx* ctx, int idx, const char* path, const char* name, int in, int out,
                             const char* cookie) {
  return core_playlist_insert_file(ctx, idx, path, name, in, out, cookie);
}
