#include "recctl.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include "log.h"

// Lives in MLT's pool (zero-filled, then constructed in place) and goes with
// the producer's last reference through the destructor of its property.
struct producer_recctl_t {
  mlt_profile profile = nullptr;   // the producer's own copy
  mlt_profile profile2 = nullptr;  // the capture thread's copy (rate, size)
  mlt_consumer consumer = nullptr;
  mlt_producer producer = nullptr;
  mlt_producer source = nullptr;
  mlt_deque queue = nullptr;
  std::mutex mutex;  // guards the queue
  std::condition_variable cond;
  std::thread thread;
  // Read by the capture thread without the queue mutex.
  std::atomic<int> stop{0};
  std::atomic<int> paused{1};
  int limit = 0;
  std::atomic<int> delivered{0};
  int dropped = 0;  // capture thread only
  int queue_max = 250;
  std::chrono::microseconds frame_time{40000};
  std::atomic<int> stopped_handouts{0};
  // The barrier is written at creation and cleared by the capture thread;
  // its own lock keeps a reader from ever seeing half a text.
  std::mutex barrier_mutex;
  std::atomic<bool> barrier_set{false};
  char barrier[12] = {0};
  int bitdepth = 8;
};

namespace {
constexpr const char* kStateName = "producer_recctl";
// Frames a "length" of 0 ("no limit") still allows: 46 hours at 25 fps.
constexpr int kNoLimitLength = 4147200;
// A blocked get-frame rechecks the stop flag this often even unwoken.
constexpr auto kWaitSlice = std::chrono::milliseconds(100);
constexpr auto kIdleSleep = std::chrono::milliseconds(1);
constexpr int kQueueSeconds = 10;
// Where MLT's "consumer" producer keeps the input's frame (closed with it).
constexpr const char* kNestedFrame = "_producer_consumer.frame";
// What the rendered picture is, as the input's frame says and the file
// consumer's conversion and field order filter read it.
constexpr const char* kPictureProperties =
    "colorspace color_primaries color_trc full_range full_luma progressive top_field_first";
// The queue also stays within this many bytes of pictures and sound (at
// least a second of frames): ten seconds of 1080 lines would be 1 GiB at 8
// bits and 2 GiB at 10, where five (or two and a half) seconds still cover
// any stall of the encoder, and a live input drops in its own buffer anyway.
constexpr int64_t kQueueBytes = int64_t(512) << 20;

producer_recctl_t* state_of(mlt_producer producer) {
  if (!producer) return nullptr;
  return static_cast<producer_recctl_t*>(
      mlt_properties_get_data(MLT_PRODUCER_PROPERTIES(producer), kStateName, nullptr));
}

void drop_queued(producer_recctl_t* ctx) {
  while (ctx->queue && mlt_deque_count(ctx->queue) > 0)
    mlt_frame_close(static_cast<mlt_frame>(mlt_deque_pop_front(ctx->queue)));
}

// MLT's "consumer" producer keeps the input's own frame on the frame it
// hands out and copies picture and sound from it when rendered, but not the
// picture's colour description and field order. Without them the file
// consumer takes the picture for the default colour space and converts it
// (wrong colours in an HD file, and a slow conversion on every frame), and
// for bottom field first, moving it a line. The description is taken
// over here, then the input's frame is closed: once rendered (which also ran
// every capture filter that reads it: timecode, VANC, preview) nothing
// needs it, yet it would stay queued as a second full picture per frame.
// Closed now, its buffers go back to the input for the next frames. The
// record-control producer's own VANC filter, run again in the file consumer,
// then finds no input frame and keeps what the capture's filter copied.
void take_over_nested(mlt_frame frame) {
  mlt_properties props = MLT_FRAME_PROPERTIES(frame);
  auto nested = static_cast<mlt_frame>(mlt_properties_get_data(props, kNestedFrame, nullptr));
  if (!nested) return;
  mlt_properties_pass_list(props, MLT_FRAME_PROPERTIES(nested), kPictureProperties);
  mlt_properties_set_data(props, kNestedFrame, nullptr, 0, nullptr, nullptr);
}

// Decodes the frame here, in the capture thread, so the file consumer only
// takes finished pictures and sound and the input is read at its own pace.
void render(producer_recctl_t* ctx, mlt_frame frame, int position) {
  mlt_profile profile = ctx->profile2;
  mlt_audio_format afmt = mlt_audio_s16;
  int frequency = 48000, channels = 8;
  int samples = mlt_audio_calculate_frame_samples(float(mlt_profile_fps(profile)), frequency, position);
  void* audio = nullptr;
  mlt_frame_get_audio(frame, &audio, &afmt, &frequency, &channels, &samples);
  mlt_image_format ifmt = ctx->bitdepth == 10 ? mlt_image_yuv422p16 : mlt_image_yuv422;
  int width = profile->width, height = profile->height;
  uint8_t* image = nullptr;
  mlt_frame_get_image(frame, &image, &ifmt, &width, &height, 0);
  // A source without sound (or picture) answers with silence (or a test
  // card) and leaves its unused get functions stacked; the frame now holds
  // its finished sound and picture, and the file consumer, which sees the
  // test flags cleared, must take those instead of calling what is left.
  while (mlt_deque_count(frame->stack_audio) > 0) mlt_deque_pop_back(frame->stack_audio);
  while (mlt_deque_count(frame->stack_image) > 0) mlt_deque_pop_back(frame->stack_image);
  mlt_properties_set_int(MLT_FRAME_PROPERTIES(frame), "rendered", 1);
  take_over_nested(frame);
}

// True when the frame may pass the barrier (none set, no timecode on the
// frame, or the frame that carries the barrier's timecode).
bool barrier_passes(producer_recctl_t* ctx, mlt_frame frame) {
  if (!ctx->barrier_set.load()) return true;
  const char* markup = mlt_properties_get(MLT_FRAME_PROPERTIES(frame), "meta.attr.vitc.markup");
  if (!markup) return true;
  std::lock_guard<std::mutex> g(ctx->barrier_mutex);
  log_msg(LOG_DIAG, "%s: meta.attr.vitc.markup=[%s], barrier=[%s]", "producer_recctl_thread", markup, ctx->barrier);
  if (std::strcmp(markup, ctx->barrier) != 0) return false;
  ctx->barrier[0] = 0;
  ctx->barrier_set = false;
  log_msg(LOG_DIAG, "%s: barrier resetted", "producer_recctl_thread");
  return true;
}

void queue_frame(producer_recctl_t* ctx, mlt_frame frame) {
  {
    std::unique_lock<std::mutex> lock(ctx->mutex);
    mlt_deque_push_back(ctx->queue, frame);
  }
  ctx->cond.notify_all();
  ctx->delivered++;
}

// A file source would otherwise fill memory as fast as it decodes: wait
// while the queue is full (about ten seconds of frames, fewer for big
// pictures; a live input drops in its own buffer meanwhile).
// Frames that are dropped anyway (paused, before the barrier) never wait.
// False when stopped meanwhile.
bool wait_for_room(producer_recctl_t* ctx) {
  std::unique_lock<std::mutex> lock(ctx->mutex);
  while (!ctx->stop && mlt_deque_count(ctx->queue) >= ctx->queue_max) ctx->cond.wait_for(lock, kWaitSlice);
  return !ctx->stop;
}

mlt_frame next_frame(producer_recctl_t* ctx, int& position) {
  mlt_frame frame = nullptr;
  if (ctx->consumer) {
    frame = mlt_consumer_rt_frame(ctx->consumer);
  } else {
    mlt_producer_seek(ctx->source, position);
    if (mlt_service_get_frame(MLT_PRODUCER_SERVICE(ctx->source), &frame, 0) != 0 && frame) {
      mlt_frame_close(frame);
      frame = nullptr;
    }
  }
  if (frame) position++;
  return frame;
}

void producer_recctl_thread(producer_recctl_t* ctx) {
  log_msg(LOG_INFO, "%s: entering", __func__);
  int position = 0;
  auto drop_due = std::chrono::steady_clock::now();
  while (!ctx->stop) {
    mlt_frame frame = next_frame(ctx, position);
    if (!frame) {
      std::this_thread::sleep_for(kIdleSleep);
      continue;
    }
    if (ctx->limit && ctx->delivered >= ctx->limit) {
      ctx->dropped++;
      log_msg(LOG_DIAG, "%s:%d over limit (%d) dropped (%d)", __func__, __LINE__, ctx->limit, ctx->dropped);
      mlt_frame_close(frame);
      // A file or generator source would otherwise be read (and logged) as
      // fast as it decodes until the stop: read it at the frame rate. A live
      // input already comes at that rate and is never held here.
      auto now = std::chrono::steady_clock::now();
      if (drop_due > now) std::this_thread::sleep_until(drop_due);
      drop_due = std::max(now, drop_due) + ctx->frame_time;
      continue;
    }
    render(ctx, frame, position - 1);
    if (ctx->paused || !barrier_passes(ctx, frame) || !wait_for_room(ctx)) {
      mlt_frame_close(frame);
      continue;
    }
    queue_frame(ctx, frame);
  }
  ctx->cond.notify_all();
  log_msg(LOG_INFO, "%s: exiting", __func__);
}

int producer_recctl_get_frame(mlt_producer producer, mlt_frame_ptr out, int) {
  producer_recctl_t* ctx = state_of(producer);
  mlt_frame frame = nullptr;
  int stop = 1;
  if (ctx) {
    // After the stop every call would return at once, and a file consumer
    // not stopped yet would write empty frames as fast as it encodes: hand
    // them out at the frame rate, so it writes one or two before its stop.
    if (ctx->stop && ctx->stopped_handouts++ > 0) std::this_thread::sleep_for(ctx->frame_time);
    {
      std::unique_lock<std::mutex> lock(ctx->mutex);
      while (!ctx->stop && mlt_deque_count(ctx->queue) == 0) ctx->cond.wait_for(lock, kWaitSlice);
      stop = ctx->stop;
      if (!stop) frame = static_cast<mlt_frame>(mlt_deque_pop_front(ctx->queue));
    }
    ctx->cond.notify_all();  // room for the capture thread
  }
  if (!frame) frame = mlt_frame_init(MLT_PRODUCER_SERVICE(producer));
  mlt_properties props = MLT_FRAME_PROPERTIES(frame);
  mlt_properties_set_int(props, "test_image", 0);
  mlt_properties_set_int(props, "test_audio", 0);
  // The consumer counts and stamps by the position of the frames it gets:
  // ours, not the capture's.
  mlt_frame_set_position(frame, mlt_producer_position(producer));
  mlt_producer_prepare_next(producer);
  *out = frame;
  return stop;
}

void producer_recctl_destroy(void* p) {
  auto* ctx = static_cast<producer_recctl_t*>(p);
  {
    std::lock_guard<std::mutex> g(ctx->mutex);
    ctx->stop = 1;
  }
  ctx->cond.notify_all();
  if (ctx->thread.joinable()) ctx->thread.join();
  drop_queued(ctx);
  if (ctx->queue) mlt_deque_close(ctx->queue);
  if (ctx->consumer) {
    mlt_consumer_stop(ctx->consumer);
    mlt_consumer_connect(ctx->consumer, nullptr);
  }
  if (ctx->source) mlt_producer_close(ctx->source);
  if (ctx->consumer) mlt_consumer_close(ctx->consumer);
  if (ctx->profile2) mlt_profile_close(ctx->profile2);
  if (ctx->profile) mlt_profile_close(ctx->profile);
  ctx->~producer_recctl_t();
  mlt_pool_release(ctx);
}

// Frames the queue holds at most: about ten seconds, fewer when that many
// frames of this size would pass the byte bound.
int queue_bound(mlt_profile profile, int bitdepth) {
  const double fps = mlt_profile_fps(profile);
  const int seconds10 = fps > 0 ? std::max(1, int(fps * kQueueSeconds + 0.5)) : 250;
  const mlt_image_format format = bitdepth == 10 ? mlt_image_yuv422p16 : mlt_image_yuv422;
  const int samples = fps > 0 ? int(48000 / fps) + 1 : 1920;
  const int64_t frame_bytes =
      int64_t(mlt_image_format_size(format, profile->width, profile->height, nullptr)) + int64_t(samples) * 8 * 2;
  if (frame_bytes <= 0) return seconds10;
  const int one_second = fps > 0 ? std::max(1, int(fps + 0.5)) : 25;
  const int64_t by_bytes = std::max<int64_t>(one_second, kQueueBytes / frame_bytes);
  return int(std::min<int64_t>(seconds10, by_bytes));
}

void set_barrier(producer_recctl_t* ctx, const char* text) {
  if (!text || !*text) return;
  // Eight characters that are not all digits could never equal a frame's
  // timecode and would keep the recording empty for good: refused as well.
  bool digits = std::strlen(text) == 8;
  for (int i = 0; digits && i < 8; i++) digits = text[i] >= '0' && text[i] <= '9';
  if (!digits) {
    log_msg(LOG_ERROR, "%s: wrong vitc_in str [%s]", "producer_recctl_create", text);
    return;
  }
  std::lock_guard<std::mutex> g(ctx->barrier_mutex);
  std::snprintf(ctx->barrier, sizeof(ctx->barrier), "%.2s:%.2s:%.2s:%.2s", text, text + 2, text + 4, text + 6);
  ctx->barrier_set = true;
  log_msg(LOG_INFO, "%s: vitc_in=[%s], ctx->vitc_in=[%s]", "producer_recctl_create", text, ctx->barrier);
}
}  // namespace

mlt_producer producer_recctl_create(mlt_producer source, mlt_profile profile, const char* barrier, int limit,
                                    int bitdepth) {
  if (!source || !profile) {
    if (source) mlt_producer_close(source);
    return nullptr;
  }
  void* mem = mlt_pool_alloc(sizeof(producer_recctl_t));
  if (!mem) {
    mlt_producer_close(source);
    return nullptr;
  }
  std::memset(mem, 0, sizeof(producer_recctl_t));
  auto* ctx = new (mem) producer_recctl_t;
  ctx->source = source;
  ctx->limit = limit > 0 ? limit : 0;
  ctx->bitdepth = bitdepth == 10 ? 10 : 8;
  ctx->profile = mlt_profile_clone(profile);
  ctx->profile2 = mlt_profile_clone(profile);
  ctx->queue = mlt_deque_init();
  ctx->producer = ctx->profile ? mlt_producer_new(ctx->profile) : nullptr;
  if (!ctx->profile || !ctx->profile2 || !ctx->queue || !ctx->producer) {
    if (ctx->producer) mlt_producer_close(ctx->producer);
    producer_recctl_destroy(ctx);
    return nullptr;
  }
  double fps = mlt_profile_fps(ctx->profile2);
  ctx->queue_max = queue_bound(ctx->profile2, ctx->bitdepth);
  if (fps > 0) ctx->frame_time = std::chrono::microseconds(int64_t(1e6 / fps));
  set_barrier(ctx, barrier);

  mlt_producer producer = ctx->producer;
  producer->get_frame = producer_recctl_get_frame;
  mlt_properties props = MLT_PRODUCER_PROPERTIES(producer);
  mlt_properties_set(props, "mlt_service", "recctl");
  mlt_properties_set_int(props, "buffer", 1);
  // MLT clamps "out" to "length": without this a recording would end at the
  // default length.
  mlt_properties_set_int(props, "length", ctx->limit ? ctx->limit : kNoLimitLength);
  mlt_properties_set_int(props, "out", (ctx->limit ? ctx->limit : kNoLimitLength) - 1);
  mlt_properties_set_data(props, kStateName, ctx, 0, producer_recctl_destroy, nullptr);
  return producer;
}

int producer_recctl_start(mlt_producer producer) {
  producer_recctl_t* ctx = state_of(producer);
  if (!ctx) {
    log_msg(LOG_ERROR, "%s: failed to get producer_recctl_t", __func__);
    return -22;
  }
  if (ctx->thread.joinable()) return 0;
  if (ctx->consumer) {
    mlt_consumer_connect(ctx->consumer, MLT_PRODUCER_SERVICE(ctx->source));
    mlt_consumer_start(ctx->consumer);
  }
  try {
    ctx->thread = std::thread(producer_recctl_thread, ctx);
  } catch (const std::system_error& e) {
    log_msg(LOG_ERROR, "%s: capture thread not started: %s", __func__, e.what());
    return -12;
  }
  return 0;
}

int producer_recctl_stop(mlt_producer producer) {
  log_msg(LOG_INFO, "%s: entering", __func__);
  int r = 0;
  producer_recctl_t* ctx = state_of(producer);
  if (!ctx) {
    r = -22;
  } else {
    {
      std::lock_guard<std::mutex> g(ctx->mutex);
      ctx->stop = 1;
    }
    ctx->cond.notify_all();
    if (ctx->consumer) {
      mlt_consumer_connect(ctx->consumer, nullptr);
      mlt_consumer_stop(ctx->consumer);
    }
  }
  log_msg(LOG_INFO, "%s: exiting, r=%d", __func__, r);
  return r;
}

void producer_recctl_set_paused(mlt_producer producer, int paused) {
  producer_recctl_t* ctx = state_of(producer);
  if (!ctx) {
    log_msg(LOG_ERROR, "%s: failed to get producer_recctl_t", __func__);
    return;
  }
  ctx->paused = paused ? 1 : 0;
}

int producer_recctl_get_paused(mlt_producer producer) {
  producer_recctl_t* ctx = state_of(producer);
  if (!ctx) {
    log_msg(LOG_ERROR, "%s: failed to get producer_recctl_t", __func__);
    return -22;
  }
  return ctx->paused;
}

mlt_consumer producer_recctl_get_consumer(mlt_producer producer) {
  producer_recctl_t* ctx = state_of(producer);
  if (!ctx) {
    log_msg(LOG_ERROR, "%s: failed to get producer_recctl_t", __func__);
    return nullptr;
  }
  return ctx->consumer;
}
