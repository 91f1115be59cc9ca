// The recording and built-document operations as the handlers and the
// trigger reach them.
#pragma once
#include "io_ctx.h"

int ctl_cue_record(io_ctx* ctx, const char* name, int start, int limit, const char* cookie);
int ctl_record(io_ctx* ctx);
int ctl_record_pause(io_ctx* ctx, int flag);
int ctl_next_record(io_ctx* ctx, const char* name, const char* cookie);
int ctl_playlist_insert_file(io_ctx* ctx, int idx, const char* path, const char* name, int in, int out,
                             const char* cookie);
