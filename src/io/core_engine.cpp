// The playout chain: cue, stop, play and seeks.
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "core.h"
#include "core_hooks.h"
#include "core_lock.h"
#include "core_output_clock.h"
#include "core_purge_guard.h"
#include "log.h"

namespace {

// A seek at speed and a start from a still drop the frames the consumer has
// rendered ahead (core_purge_guard_purge), so that what they asked for goes
// out with the next frame the card takes, not after the stale frames queued
// before it (the card keeps only the one frame it already holds). MLT drops
// the frame its read-ahead has in hand with them, so a purge is only made
// while that frame is stale: at speed, and on the start from a still (whose
// queue holds the still only); when the read-ahead had none in hand, the
// guard has the first frame read again. A seek while paused leaves the
// stills queued for the start to drop: a second purge right behind the
// first would drop the new position's first frame.

// Seeks the playlist; at speed the frames rendered from the old position go.
void seek_on_air(core_ctx* core, mlt_position pos) {
  mlt_producer producer = mlt_playlist_producer(core->playlist);
  mlt_producer_seek(producer, pos);
  if (mlt_producer_get_speed(producer) != 0.0) core_purge_guard_purge(core->consumer, pos);
}

void run_hook(const core_consumer_hook& hook, io_ctx* ctx, mlt_consumer consumer) {
  if (hook) hook(ctx, consumer);
}

void set_consumer_properties(io_ctx* ctx, mlt_consumer consumer) {
  mlt_properties props = MLT_CONSUMER_PROPERTIES(consumer);
  if (ctx->playback_threads) mlt_properties_set_int(props, "real_time", -std::abs(static_cast<int>(ctx->playback_threads)));
  mlt_properties_set_int(props, "buffer", io_setting_int(ctx, "playback_consumer_buffer"));
  mlt_properties_set_int(props, "prefill", io_setting_int(ctx, "playback_consumer_prefill"));
  mlt_properties_set_int(props, "preroll", io_setting_int(ctx, "playback_consumer_preroll"));
  mlt_properties_set_int(props, "channels", 8);
  mlt_properties_set(props, "priority", "max");
  mlt_properties_set_int(props, "keyer", io_setting_int(ctx, "keyer"));
  mlt_properties_set_int(props, "sliced_swab", 1);
  // What the output shows while nothing is produced (an empty playlist):
  // black and silence, as a card shows, never MLT's white default.
  mlt_properties_set(props, "test_card", "colour:black");
  // An output never ends on a still: MLT's file consumer would close its
  // file at the first paused frame, which is a cue's still from idle.
  mlt_properties_set_int(props, "terminate_on_pause", 0);
  if (io_setting_int(ctx, "playback_consumer_noscale")) mlt_properties_set(props, "rescale", "none");
}

// The file output names its file: one already there holds what went out
// before (the engine's last run, cut short by a crash the supervisor
// restarted it from, or this run's before a stop), and the consumer's
// start would truncate it. It is kept under the log's rotation name, with
// the time before the extension, and the output writes a new file.
void keep_earlier_output(io_ctx* ctx, const std::string& service) {
  const std::string& device = ctx->video_device;
  size_t colon = device.find(':');
  if (service != "avformat" || colon == std::string::npos) return;
  const std::string target = device.substr(colon + 1);
  std::string kept = log_move_aside(target, static_cast<int64_t>(time(nullptr)), true);
  if (!kept.empty()) log_msg(LOG_INFO, "%s: kept [%s] as [%s]", "core_cue_play", target.c_str(), kept.c_str());
}

}  // namespace

void core_close_profiles(core_ctx* core) {
  for (mlt_profile* p : {&core->producer_profile, &core->consumer_profile, &core->tee_profile}) {
    if (*p) mlt_profile_close(*p);
    *p = nullptr;
  }
}

int core_open_profiles(io_ctx* ctx, core_ctx* core, const char* fn) {
  std::string mode = io_setting(ctx, "mode");
  // MLT falls back to dv_pal for a name it does not know: only installed
  // profiles are accepted.
  if (core_profile_known(ctx, mode)) {
    core->producer_profile = mlt_profile_init(mode.c_str());
    core->consumer_profile = mlt_profile_init(mode.c_str());
  }
  if (!core->producer_profile || !core->consumer_profile) {
    log_msg(LOG_ERROR, "%s: mlt_profile_init(%s) failed", fn, mode.c_str());
    core_close_profiles(core);
    return -14;
  }
  return 0;
}

void core_attach_filter(mlt_consumer consumer, mlt_profile profile, const char* name, const char* fn) {
  mlt_filter filter = mlt_factory_filter(profile, name, nullptr);
  if (!filter) {
    log_msg(LOG_ERROR, "%s: mlt_factory_filter(%s) failed", fn, name);
    return;
  }
  mlt_service_attach(MLT_CONSUMER_SERVICE(consumer), filter);
  mlt_filter_close(filter);  // the consumer keeps its own reference
}

int core_stop(io_ctx* ctx) {
  EngineLock lk(ctx);
  core_ctx* core = lk.core();
  if (!core) return -22;
  auto& hooks = core_hooks_get();
  int was = ctx->status;
  if (was != IO_IDLE) {
    bool recording = was == IO_RECORD_CUED || was == IO_RECORDING;
    if (recording && hooks.recording_stop) hooks.recording_stop(ctx, was);
    if (core->consumer) {
      mlt_consumer_stop(core->consumer);
      mlt_consumer_close(core->consumer);
      core->consumer = nullptr;
    }
    if (core->tee_consumer) {
      mlt_consumer_stop(core->tee_consumer);
      mlt_consumer_close(core->tee_consumer);
      core->tee_consumer = nullptr;
    }
    if (core->playlist) {
      mlt_playlist_close(core->playlist);
      core->playlist = nullptr;
    }
    if (recording && hooks.recording_finish) hooks.recording_finish(ctx, was);
  }
  ctx->status = IO_IDLE;
  core_close_profiles(core);
  ctx->timecode_started = 0;
  sig_usr1(0);
  return 0;
}

int core_cue_play(io_ctx* ctx, int tc) {
  EngineLock lk(ctx);
  core_ctx* core = lk.core();
  if (!core) return -22;
  core_stop(ctx);
  ctx->timecode_frames = tc < 0 ? 0 : tc;
  ctx->timecode_start = tc < 0 ? 0 : tc;

  if (int r = core_open_profiles(ctx, core, "core_cue_play"); r < 0) return r;
  const std::string mode = io_setting(ctx, "mode");
  mlt_playlist playlist = mlt_playlist_new(core->producer_profile);
  if (!playlist) {
    log_msg(LOG_ERROR, "core_cue_play: mlt_playlist_new failed");
    core_close_profiles(core);
    return -14;
  }
  mlt_properties_set(MLT_PLAYLIST_PROPERTIES(playlist), "eof", ctx->loop ? "loop" : "pause");

  std::string service, target;
  core_device_split(ctx->video_device, &service, &target);
  keep_earlier_output(ctx, service);
  mlt_consumer consumer = mlt_factory_consumer(core->consumer_profile, service.c_str(), target.c_str());
  if (!consumer) {
    log_msg(LOG_ERROR, "core_cue_play:  mlt_factory_consumer('%s', '%s', '%s') failed", mode.c_str(), service.c_str(),
            target.c_str());
    mlt_playlist_close(playlist);
    core_close_profiles(core);
    return -22;
  }
  core->playlist = playlist;
  core->consumer = consumer;
  set_consumer_properties(ctx, consumer);

  auto& hooks = core_hooks_get();
  run_hook(hooks.attach_playback_timecode, ctx, consumer);
  if (!ctx->tee_profile.empty() && !ctx->tee_preset.empty() && !ctx->tee_target.empty()) {
    run_hook(hooks.attach_tee, ctx, consumer);
  }
  run_hook(hooks.attach_osd, ctx, consumer);
  core_attach_filter(consumer, core->consumer_profile, "audiochannels", "core_cue_play");
  core_attach_filter(consumer, core->consumer_profile, "swresample", "core_cue_play");
  run_hook(hooks.attach_preview, ctx, consumer);
  core_purge_guard_install(consumer);  // the outermost step of the output's fetch
  if (!core_output_has_clock(service, consumer)) core_output_clock_install(consumer, core->consumer_profile);

  mlt_consumer_connect(consumer, MLT_PLAYLIST_SERVICE(playlist));
  if (mlt_consumer_start(consumer) != 0) {
    log_msg(LOG_ERROR, "core_cue_play: mlt_consumer_start('%s', '%s') failed", service.c_str(), target.c_str());
  }
  ctx->status = IO_PLAYING;
  ctx->generation++;
  return 0;
}

int core_play(io_ctx* ctx, double speed) {
  EngineLock lk(ctx);
  core_ctx* core = lk.core();
  if (!core) return -22;
  if (ctx->status != IO_PLAYING) return -19;
  mlt_producer producer = mlt_playlist_producer(core->playlist);
  double was = mlt_producer_get_speed(producer);
  mlt_position still = mlt_producer_position(producer);
  mlt_producer_set_speed(producer, speed);
  if (was == 0.0 && speed != 0.0) {
    // Frames queued while paused all show the still: the first moving
    // frame goes out next, from the still's position (a frame the consumer
    // took at speed in between is dropped with the queue). At speed the
    // queue holds frames already taken from the playlist, which a purge
    // would lose.
    PlaylistLock pl(core->playlist);
    mlt_producer_seek(producer, still);
    core_purge_guard_purge(core->consumer, still);
  }
  if (mlt_consumer_is_stopped(core->consumer)) {
    core_output_clock_restart(core->consumer);
    mlt_consumer_start(core->consumer);
  }
  mlt_properties_set_int(MLT_CONSUMER_PROPERTIES(core->consumer), "refresh", 1);
  return 0;
}

int core_playlist_seek(io_ctx* ctx, int frame) {
  EngineLock lk(ctx);
  core_ctx* core = lk.core();
  if (!core) return -22;
  if (ctx->status != IO_PLAYING) return -14;
  PlaylistLock pl(core->playlist);
  seek_on_air(core, frame);
  return 0;
}

int core_playlist_seek_to(io_ctx* ctx, int idx, int frame) {
  EngineLock lk(ctx);
  core_ctx* core = lk.core();
  if (!core) return -22;
  if (ctx->status != IO_PLAYING) return -14;
  PlaylistLock pl(core->playlist);
  mlt_position start = mlt_playlist_clip(core->playlist, mlt_whence_relative_start, idx);
  seek_on_air(core, start + frame);
  return 0;
}

int core_playlist_step(io_ctx* ctx, int offset) {
  EngineLock lk(ctx);
  core_ctx* core = lk.core();
  if (!core) return -22;
  if (ctx->status != IO_PLAYING) return -14;
  mlt_producer producer = mlt_playlist_producer(core->playlist);
  mlt_position pos;
  {
    PlaylistLock pl(core->playlist);
    pos = mlt_producer_position(producer);
  }
  mlt_producer_seek(producer, pos + offset);
  return 0;
}

int core_playlist_loop(io_ctx* ctx, int mode) {
  EngineLock lk(ctx);
  core_ctx* core = lk.core();
  if (!core) return -22;
  if (mode > 0) {
    ctx->loop = 1;
  } else if (mode < 0) {
    ctx->loop = !ctx->loop;
  } else {
    ctx->loop = 0;
  }
  if (ctx->status == IO_PLAYING) {
    // The output's thread reads "eof" as a pointer into the property on
    // every frame, inside its fetch of the playlist, which MLT makes under
    // the playlist's lock: setting it frees the old text, so it is set under
    // that lock too, between two fetches. It is set only when it changes,
    // so a repeated PlaylistLoop (one per cue on the channel automation's
    // pattern) never waits for a fetch.
    const char* want = ctx->loop ? "loop" : "pause";
    PlaylistLock pl(core->playlist);
    const char* have = mlt_properties_get(MLT_PLAYLIST_PROPERTIES(core->playlist), "eof");
    if (!have || strcmp(have, want) != 0) mlt_properties_set(MLT_PLAYLIST_PROPERTIES(core->playlist), "eof", want);
  }
  return 0;
}
