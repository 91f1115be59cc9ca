// Weak references to the engine's recording: the engine builds it in its
// own files, and the control interface must link and answer whether or not
// it is present in this build.
#include "ctl_record.h"

#include "core_clip.h"
#include "log.h"

int core_cue_record(io_ctx* ctx, const char* name, int start, int limit, const char* cookie) __attribute__((weak));
int core_record(io_ctx* ctx) __attribute__((weak));
int core_record_pause(io_ctx* ctx, int flag) __attribute__((weak));
int core_next_record(io_ctx* ctx, const char* name, const char* cookie) __attribute__((weak));

namespace {

int missing(const char* fn) {
  log_msg(LOG_ERROR, "%s: not available in this build", fn);
  return -14;
}

}  // namespace

int ctl_cue_record(io_ctx* ctx, const char* name, int start, int limit, const char* cookie) {
  return core_cue_record ? core_cue_record(ctx, name, start, limit, cookie) : missing("core_cue_record");
}

int ctl_record(io_ctx* ctx) { return core_record ? core_record(ctx) : missing("core_record"); }

int ctl_record_pause(io_ctx* ctx, int flag) {
  return core_record_pause ? core_record_pause(ctx, flag) : missing("core_record_pause");
}

int ctl_next_record(io_ctx* ctx, const char* name, const char* cookie) {
  return core_next_record ? core_next_record(ctx, name, cookie) : missing("core_next_record");
}

int ctl_playlist_insert_file(io_ctx* ctx, int idx, const char* path, const char* name, int in, int out,
                             const char* cookie) {
  return core_playlist_insert_file(ctx, idx, path, name, in, out, cookie);
}
