// The channel engine: one output driven through an MLT playlist, its state
// machine and generation counter, and MLT's start-up inside the process.
#pragma once
#include <framework/mlt.h>

#include <string>
#include <vector>

#include "core_types.h"
#include "io_ctx.h"
#include "mlt_log_bridge.h"

struct core_ctx {
  mlt_consumer consumer = nullptr;  // output consumer (the record file consumer while recording)
  mlt_profile producer_profile = nullptr;
  mlt_profile consumer_profile = nullptr;
  mlt_profile tee_profile = nullptr;
  mlt_consumer tee_consumer = nullptr;
  mlt_repository repository = nullptr;
  mlt_playlist playlist = nullptr;
  mlt_producer record_producer = nullptr;
  std::string record_cookie;
  void* preview = nullptr;  // NDI preview sender
  std::vector<std::string> profile_names;  // MLT's installed profiles, read at start
};

// Start-up and release (MLT, log bridge, plug-ins, output probe, pool).
int core_init(io_ctx* ctx);
int core_release(io_ctx* ctx);
// The program's stop: MLT's modules stay mapped after the release (nothing
// starts MLT again), so a leak report at exit names the module of a leak.
void core_keep_modules_at_release();

// SIGUSR1 / SIGUSR2 work, run by the signal thread; ignored before MLT runs.
void sig_usr1(int sig);
void sig_usr2(int sig);
void core_signal(int sig);

void proxy_log_bridge(int level, const char* fmt, va_list ap);

// The output named by a video device text: a single digit is DeckLink card N,
// else "service[:target]" with target "0" when none.
void core_device_split(const std::string& device, std::string* service, std::string* target);
// Whether MLT has an installed profile of this name.
bool core_profile_known(io_ctx* ctx, const std::string& name);

// Engine operations (each takes the engine mutex for its whole run).
int core_cue_play(io_ctx* ctx, int tc);
int core_stop(io_ctx* ctx);
int core_play(io_ctx* ctx, double speed);
int core_playlist_seek(io_ctx* ctx, int frame);
int core_playlist_seek_to(io_ctx* ctx, int idx, int frame);
int core_playlist_step(io_ctx* ctx, int offset);
int core_playlist_loop(io_ctx* ctx, int mode);
int core_playlist_insert2(io_ctx* ctx, int idx, const vantrel_io_clip_t& clip);
int core_playlist_insert(io_ctx* ctx, int idx, const char* name, int in, int dur, const char* overlay_name,
                         const char* overlay_pos, const char* cookie);
int core_playlist_append(io_ctx* ctx, const char* name, int in, int dur, const char* overlay_name,
                         const char* overlay_pos, const char* cookie);
int core_playlist_append2(io_ctx* ctx, const vantrel_io_clip_t& clip);
// Inserts an already built producer (the playlist takes its own reference).
int core_playlist_insert_producer(io_ctx* ctx, int idx, mlt_producer producer, int in, int out);
int core_playlist_remove(io_ctx* ctx, int idx);
int core_playlist_move(io_ctx* ctx, int from, int to);
int core_playlist_repeat_clip(io_ctx* ctx, int idx, int count);
int core_playlist_resize_clip(io_ctx* ctx, int idx, int in, int out);
int core_playlist_clear(io_ctx* ctx);
int core_playlist_item(io_ctx* ctx, int idx, vantrel_playlist_item* item);
int core_playlist_items(io_ctx* ctx, int* gen, int* pos, int* cur_idx, std::vector<vantrel_playlist_item>* items);
int core_get_status(io_ctx* ctx, vantrel_status* st);

// The producer and consumer profiles of the settings' "mode": 0, or -14
// logged "<fn>: mlt_profile_init(<mode>) failed" with none kept.
int core_open_profiles(io_ctx* ctx, core_ctx* core, const char* fn);
void core_close_profiles(core_ctx* core);
// Attaches an MLT filter by name to a consumer; a failure is logged by fn.
void core_attach_filter(mlt_consumer consumer, mlt_profile profile, const char* name, const char* fn);

void core_get_object_cookie(mlt_service service, std::string* object, std::string* cookie);
void core_set_object_cookie(mlt_service service, const char* object, const char* cookie);

// Logs MLT's pool statistics and purges it ("purging pool...", "purged",
// prefixed with the function name when one is given).
void core_pool_purge(const char* fn);
