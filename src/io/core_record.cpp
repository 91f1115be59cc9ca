// Record cue, start, pause, next file, and the recording's part of the
// engine's stop and status.
#include "core_record.h"

#include <cctype>
#include <chrono>
#include <string>
#include <thread>

#include "core_hooks.h"
#include "core_lock.h"
#include "core_record_bitdepth.h"
#include "core_record_file.h"
#include "core_record_timecode.h"
#include "filter_vitc.h"
#include "log.h"
#include "recctl.h"
#include "vantrel_io_filters.h"

namespace {

// A limit of 0 records up to this many frames (46 hours at 25 fps).
constexpr int kNoLimitFrames = 4147200;
// How long the end of a file waits for the next input frame (and, on a
// busy machine, for the encoder to take it).
constexpr auto kEndWait = std::chrono::seconds(5);

// Between the two halves of core_stop: the file consumer that was taken
// off the chain. Only touched under the engine mutex.
record_finished g_stopped;

std::string capture_argument(const std::string& device) {
  if (device.size() == 1 && isdigit(static_cast<unsigned char>(device[0]))) return "decklink:" + device;
  return device;
}

void set_capture_properties(io_ctx* ctx, mlt_producer capture) {
  mlt_properties props = MLT_PRODUCER_PROPERTIES(capture);
  mlt_properties_set_int(props, "producer.bitdepth", core_sync_record_bitdepth(ctx));
  mlt_properties_set_int(props, "producer.prefill", 1);
  mlt_properties_set_int(props, "producer.buffer", io_setting_int(ctx, "record_producer_buffer"));
  mlt_properties_set(props, "producer.priority", "max");
  mlt_properties_set_int(props, "producer.channels", 8);
  mlt_properties_set_int(props, "consumer.top_field_first", 1);
}

void attach_capture_filters(io_ctx* ctx, mlt_producer capture) {
  mlt_service service = MLT_PRODUCER_SERVICE(capture);
  int src = io_setting_int(ctx, "record_timecode_src");
  if (filter_vitc_attach_record(io_tc_links(ctx), service, src) != 0) {
    log_msg(LOG_ERROR, "core_cue_record: record timecode filter (%d) failed", src);
  }
  if (filter_vanc_attach_record(service) != 0) log_msg(LOG_ERROR, "core_cue_record: VANC filter failed");
  // The preview sender exists unless switched off or without a runtime.
  if (ctx->core->preview) filter_prv_attach(service, static_cast<filter_prv_ctx*>(ctx->core->preview));
}

void attach_recctl_filters(io_ctx* ctx, mlt_producer recctl, int start) {
  mlt_service service = MLT_PRODUCER_SERVICE(recctl);
  int src = io_setting_int(ctx, "record_timecode_src");
  if (filter_vitc_attach_record2(io_tc_links(ctx), service, src, start) != 0) {
    log_msg(LOG_ERROR, "core_cue_record: custom timecode filter failed");
  }
  if (filter_vanc_attach_record(service) != 0) log_msg(LOG_ERROR, "core_cue_record: VANC filter failed");
}

// Waits (bounded) until a file consumer has ended by itself: it then has
// written every frame it took.
bool wait_consumer_end(mlt_consumer consumer) {
  const auto until = std::chrono::steady_clock::now() + kEndWait;
  while (!mlt_consumer_is_stopped(consumer) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return mlt_consumer_is_stopped(consumer);
}

// The file consumer leaves the chain: the record-control producer is
// stopped first, which releases the consumer's wait for a frame.
void recording_stop(io_ctx* ctx, int) {
  core_ctx* core = ctx->core;
  g_stopped = record_file_take(core->consumer);
  if (core->record_producer) producer_recctl_stop(core->record_producer);
  // The consumer ends on the empty frame handed out at the stop, after
  // writing what it holds; a stop from outside could cut that short.
  if (core->consumer) wait_consumer_end(core->consumer);
}

void recording_finish(io_ctx* ctx, int status) {
  // The playlist held the only reference: the producer is gone.
  ctx->core->record_producer = nullptr;
  ctx->core->record_cookie.clear();
  record_finished done = std::move(g_stopped);
  g_stopped = record_finished();
  record_file_finish(ctx, done, status == IO_RECORDING);
}

void recording_status(io_ctx* ctx, vantrel_status* st) {
  core_ctx* core = ctx->core;
  if (auto file = record_file_of(core->consumer)) {
    st->clip_dur = st->clip_pos = st->clip_length = file->frames.load();
  }
  if (core->consumer) core_get_object_cookie(MLT_CONSUMER_SERVICE(core->consumer), &st->name, &st->cookie);
  if (core->record_producer) st->rec_paused = producer_recctl_get_paused(core->record_producer) == 1 ? 1 : 0;
}

// Ends the running file at a frame boundary before the next one starts.
// The file consumer usually waits in the record-control producer for its
// next frame; stopped there it would lose that frame. Instead it is given
// a source of its own to read after that frame: its empty frame ends the
// consumer. While paused no frame comes: the file is closed to frames and
// the capture lets frames through until the consumer has ended on one (a
// frame of the pause, never written). False when the file did not end in
// time (the input has stalled); it is then back on the playlist.
bool end_running_file(core_ctx* core, mlt_consumer old) {
  if (mlt_consumer_is_stopped(old)) return true;  // ended at its limit
  if (producer_recctl_get_paused(core->record_producer) == 1) {
    auto file = record_file_of(old);
    if (!file) return false;
    file->closing = true;
    producer_recctl_set_paused(core->record_producer, 0);
    bool ended = wait_consumer_end(old);
    producer_recctl_set_paused(core->record_producer, 1);
    if (!ended) file->closing = false;
    return ended;
  }
  mlt_producer end = mlt_producer_new(core->producer_profile);
  if (!end) return false;
  mlt_consumer_connect(old, MLT_PRODUCER_SERVICE(end));
  mlt_producer_close(end);  // the consumer holds it now
  if (wait_consumer_end(old)) return true;
  mlt_consumer_connect(old, MLT_PLAYLIST_SERVICE(core->playlist));
  // The input may have come back just now, and the file ended after all.
  return mlt_consumer_is_stopped(old);
}

}  // namespace

int core_cue_record(io_ctx* ctx, const char* name, int start, int limit, const char* cookie) {
  EngineLock lk(ctx);
  core_ctx* core = lk.core();
  if (!core || !name) return -22;
  if (limit < 0) limit = 0;  // no limit, as 0
  core_stop(ctx);

  if (int r = core_open_profiles(ctx, core, "core_cue_record"); r < 0) return r;

  const std::string arg = capture_argument(ctx->video_device);
  mlt_producer capture = mlt_factory_producer(core->producer_profile, "consumer", arg.c_str());
  if (!capture) {
    log_msg(LOG_ERROR, "mlt_cue_record: mlt_factory_producer('%s', '%s') failed", "consumer", arg.c_str());
    core_close_profiles(core);
    return -22;
  }
  int r = core_recording_item_new(ctx, name, core, cookie);
  if (r != 0) {
    mlt_producer_close(capture);
    core_close_profiles(core);
    return -22;
  }
  set_capture_properties(ctx, capture);
  attach_capture_filters(ctx, capture);

  const std::string barrier = io_setting(ctx, "vitc_in");
  // A barrier serves one recording.
  io_setting_set(ctx, {{"vitc_in", ""}});
  mlt_producer recctl = producer_recctl_create(capture, core->producer_profile, barrier.c_str(), limit,
                                               io_setting_int(ctx, "record_bitdepth"));
  mlt_playlist playlist = recctl ? mlt_playlist_new(core->producer_profile) : nullptr;
  if (!playlist) {
    log_msg(LOG_ERROR, "core_cue_record: record-control producer failed");
    if (recctl) mlt_producer_close(recctl);
    record_finished unused = record_file_take(core->consumer);
    mlt_consumer_close(core->consumer);
    core->consumer = nullptr;
    record_file_finish(ctx, unused, false);
    core_close_profiles(core);
    return -22;
  }
  int frames = limit > 0 ? limit : kNoLimitFrames;
  mlt_producer_set_in_and_out(recctl, 0, frames - 1);
  mlt_playlist_append(playlist, recctl);
  attach_recctl_filters(ctx, recctl, start);
  // The playlist keeps the producer alive; the engine only points at it.
  mlt_producer_close(recctl);
  core->playlist = playlist;
  core->record_producer = recctl;

  mlt_consumer_connect(core->consumer, MLT_PLAYLIST_SERVICE(playlist));
  if (mlt_consumer_start(core->consumer) != 0) {
    log_msg(LOG_ERROR, "core_cue_record: mlt_consumer_start failed");
  }
  producer_recctl_start(recctl);
  core->record_cookie = cookie ? cookie : "";
  ctx->status = IO_RECORD_CUED;
  return 0;
}

int core_record(io_ctx* ctx) {
  EngineLock lk(ctx);
  core_ctx* core = lk.core();
  if (!core) return -22;
  if (ctx->status != IO_RECORD_CUED) return -14;
  producer_recctl_set_paused(core->record_producer, 0);
  ctx->status = IO_RECORDING;
  return 0;
}

int core_record_pause(io_ctx* ctx, int flag) {
  EngineLock lk(ctx);
  core_ctx* core = lk.core();
  if (!core) return -22;
  if (ctx->status != IO_RECORDING) return -14;
  producer_recctl_set_paused(core->record_producer, flag ? 1 : 0);
  return 0;
}

int core_next_record(io_ctx* ctx, const char* name, const char* cookie) {
  EngineLock lk(ctx);
  core_ctx* core = lk.core();
  if (!core || !name) return -22;
  if (ctx->status != IO_RECORDING) {
    log_msg(LOG_ERROR, "%s: not in a recording state", "core_next_record");
    return -22;
  }
  mlt_consumer old = core->consumer;
  int r = core_recording_item_new(ctx, name, core, cookie);
  if (r != 0 || core->consumer == old) {
    core->consumer = old;
    return r != 0 ? r : -22;
  }
  mlt_consumer next = core->consumer;
  if (!end_running_file(core, old)) {
    log_msg(LOG_ERROR, "%s: the running file does not end, no switch", "core_next_record");
    mlt_consumer_close(next);
    core->consumer = old;
    return -22;
  }
  record_finished done = record_file_take(old);
  // The old file no longer reads the playlist: the new one starts before
  // the old one is finished, so the capture queue stays short.
  mlt_consumer_connect(next, MLT_PLAYLIST_SERVICE(core->playlist));
  if (mlt_consumer_start(next) != 0) log_msg(LOG_ERROR, "core_next_record: mlt_consumer_start failed");
  mlt_consumer_stop(old);
  mlt_consumer_connect(old, nullptr);
  mlt_consumer_close(old);
  record_file_finish(ctx, done, true);
  core->record_cookie = cookie ? cookie : "";
  return 0;
}

int core_record_frames_written(io_ctx* ctx) {
  EngineLock lk(ctx);
  core_ctx* core = lk.core();
  auto file = core ? record_file_of(core->consumer) : nullptr;
  return file ? file->frames.load() : 0;
}

void core_record_register() {
  core_hooks& hooks = core_hooks_get();
  hooks.recording_stop = recording_stop;
  hooks.recording_finish = recording_finish;
  hooks.recording_status = recording_status;
}
