#include "tee.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>

#include "log.h"

struct tee_ctx {
  mlt_consumer second = nullptr;
  mlt_producer feeder = nullptr;
  mlt_filter filter = nullptr;
  mlt_deque queue = nullptr;
  std::mutex mutex;
  std::condition_variable cond;
  bool stop = false;
  bool stream_target = false;
  bool given_up = false;  // a file target whose encoder stopped
  int frequency = 48000;
  int channels = 2;
  int max_queued = 0;
  unsigned long long copied = 0, dropped = 0;
  int restarts = 0;
};

namespace {
constexpr const char* kCtxName = "filter_tee_ctx";
constexpr auto kWaitSlice = std::chrono::milliseconds(100);

tee_ctx* ctx_of(mlt_properties props) {
  return static_cast<tee_ctx*>(mlt_properties_get_data(props, kCtxName, nullptr));
}

void drop_all(tee_ctx* ctx) {
  while (ctx->queue && mlt_deque_count(ctx->queue) > 0) mlt_frame_close(static_cast<mlt_frame>(mlt_deque_pop_front(ctx->queue)));
}

void tee_ctx_destroy(void* p) {
  auto* ctx = static_cast<tee_ctx*>(p);
  {
    std::lock_guard<std::mutex> g(ctx->mutex);
    ctx->stop = true;
  }
  ctx->cond.notify_all();
  if (ctx->second) {
    mlt_consumer_stop(ctx->second);
    mlt_consumer_connect(ctx->second, nullptr);
    mlt_consumer_close(ctx->second);
  }
  if (ctx->feeder) mlt_producer_close(ctx->feeder);
  drop_all(ctx);
  if (ctx->queue) mlt_deque_close(ctx->queue);
  delete ctx;
}

// The copy must carry the sound too, and consumers usually ask for the
// picture first: fetch the audio now so the copy has it; the main
// consumer's own request then gets the same samples.
void ensure_audio(tee_ctx* ctx, mlt_frame frame) {
  if (mlt_properties_get_data(MLT_FRAME_PROPERTIES(frame), "audio", nullptr)) return;
  void* buffer = nullptr;
  mlt_audio_format format = mlt_audio_none;
  int frequency = ctx->frequency, channels = ctx->channels;
  mlt_profile profile = mlt_service_profile(MLT_FILTER_SERVICE(ctx->filter));
  int samples = mlt_audio_calculate_frame_samples(float(profile ? mlt_profile_fps(profile) : 25.0), frequency,
                                                  mlt_frame_get_position(frame));
  mlt_frame_get_audio(frame, &buffer, &format, &frequency, &channels, &samples);
}

int tee_get_image(mlt_frame frame, uint8_t** image, mlt_image_format* format, int* width, int* height,
                  int writable) {
  auto filter = static_cast<mlt_filter>(mlt_frame_pop_service(frame));
  int err = mlt_frame_get_image(frame, image, format, width, height, writable);
  tee_ctx* ctx = ctx_of(MLT_FILTER_PROPERTIES(filter));
  if (err || !ctx) return err;
  ensure_audio(ctx, frame);
  bool restart = false;
  {
    std::lock_guard<std::mutex> g(ctx->mutex);
    if (ctx->given_up || ctx->stop) return err;
    if (mlt_deque_count(ctx->queue) < TEE_QUEUE_MAX) {
      mlt_frame copy = mlt_frame_clone(frame, 1);
      if (copy) {
        mlt_deque_push_back(ctx->queue, copy);
        ctx->copied++;
        ctx->max_queued = std::max(ctx->max_queued, mlt_deque_count(ctx->queue));
        ctx->cond.notify_all();
      }
      return err;
    }
    // Logged on the first drop and then every 250, so a stalled encoder
    // shows in the log without flooding it.
    if (ctx->dropped++ % 250 == 0)
      log_msg(LOG_ERROR, "%s: tee queue full, frame not copied (%llu dropped)", __func__, ctx->dropped);
    if (mlt_consumer_is_stopped(ctx->second)) {
      drop_all(ctx);
      if (ctx->stream_target) {
        restart = true;
        ctx->restarts++;
      } else {
        // Starting the encoder again would truncate the file it wrote.
        ctx->given_up = true;
        log_msg(LOG_ERROR, "%s: tee consumer stopped, file target is not restarted", __func__);
      }
    }
  }
  if (restart) {
    log_msg(LOG_INFO, "%s: restarting tee consumer", __func__);
    mlt_consumer_start(ctx->second);
  }
  return err;
}

int tee_get_audio(mlt_frame frame, void** buffer, mlt_audio_format* format, int* frequency, int* channels,
                  int* samples) {
  mlt_frame_pop_audio(frame);
  return mlt_frame_get_audio(frame, buffer, format, frequency, channels, samples);
}

mlt_frame tee_process(mlt_filter filter, mlt_frame frame) {
  mlt_frame_push_audio(frame, filter);
  mlt_frame_push_audio(frame, reinterpret_cast<void*>(tee_get_audio));
  mlt_frame_push_service(frame, filter);
  mlt_frame_push_get_image(frame, tee_get_image);
  return frame;
}

int feeder_get_frame(mlt_producer producer, mlt_frame_ptr out, int) {
  tee_ctx* ctx = ctx_of(MLT_PRODUCER_PROPERTIES(producer));
  mlt_frame frame = nullptr;
  bool stop = true;
  if (ctx) {
    std::unique_lock<std::mutex> lock(ctx->mutex);
    while (!ctx->stop && mlt_deque_count(ctx->queue) == 0) ctx->cond.wait_for(lock, kWaitSlice);
    stop = ctx->stop;
    if (!stop) frame = static_cast<mlt_frame>(mlt_deque_pop_front(ctx->queue));
  }
  if (!frame) frame = mlt_frame_init(MLT_PRODUCER_SERVICE(producer));
  mlt_properties p = MLT_FRAME_PROPERTIES(frame);
  mlt_properties_set_int(p, "test_image", 0);
  mlt_properties_set_int(p, "test_audio", 0);
  mlt_frame_set_position(frame, mlt_producer_position(producer));
  mlt_producer_prepare_next(producer);
  *out = frame;
  return stop ? 1 : 0;
}
}  // namespace

mlt_filter tee_attach(mlt_service service, mlt_profile profile, mlt_consumer second, const char* target) {
  if (!service || !profile || !second) return nullptr;
  auto* ctx = new tee_ctx;
  ctx->second = second;
  ctx->stream_target = target && std::strstr(target, "://");
  ctx->queue = mlt_deque_init();
  ctx->filter = mlt_filter_new();
  ctx->feeder = mlt_producer_new(profile);
  if (!ctx->queue || !ctx->filter || !ctx->feeder) {
    mlt_filter_close(ctx->filter);
    ctx->filter = nullptr;
    ctx->second = nullptr;  // the caller keeps it on failure
    tee_ctx_destroy(ctx);
    return nullptr;
  }
  mlt_properties sprops = MLT_SERVICE_PROPERTIES(service);
  if (int f = mlt_properties_get_int(sprops, "frequency"); f > 0) ctx->frequency = f;
  if (int c = mlt_properties_get_int(sprops, "channels"); c > 0) ctx->channels = c;
  mlt_filter filter = ctx->filter;
  filter->process = tee_process;
  mlt_service_set_profile(MLT_FILTER_SERVICE(filter), mlt_service_profile(service));
  ctx->feeder->get_frame = feeder_get_frame;
  mlt_properties_set(MLT_PRODUCER_PROPERTIES(ctx->feeder), "mlt_service", "tee_feeder");
  // The feed lasts as long as the tee. A producer ends at its length (MLT's
  // default is 15000 frames, ten minutes at 25 frames per second), and the
  // encoder took that end for the end of its work: the file stopped there.
  // The longest length MLT can count is over two years at 25 frames per
  // second.
  mlt_properties_set_position(MLT_PRODUCER_PROPERTIES(ctx->feeder), "length", INT_MAX);
  mlt_producer_set_in_and_out(ctx->feeder, 0, INT_MAX - 1);
  mlt_properties_set_data(MLT_PRODUCER_PROPERTIES(ctx->feeder), kCtxName, ctx, 0, nullptr, nullptr);
  mlt_properties_set_data(MLT_FILTER_PROPERTIES(filter), kCtxName, ctx, 0, tee_ctx_destroy, nullptr);
  mlt_consumer_connect(second, MLT_PRODUCER_SERVICE(ctx->feeder));
  mlt_service_attach(service, filter);
  mlt_filter_close(filter);
  mlt_consumer_start(second);
  return filter;
}

mlt_consumer tee_build_consumer(mlt_profile profile, const char* target, const char* preset_path, const char* amp) {
  mlt_consumer c = mlt_factory_consumer(profile, "avformat", target);
  if (!c) return nullptr;
  mlt_properties p = MLT_CONSUMER_PROPERTIES(c);
  if (preset_path) mlt_properties_set(p, "properties", preset_path);
  mlt_properties_set(p, "channels", "2");
  mlt_properties_set(p, "real_time", "-1");
  mlt_properties_set(p, "priority", "min");
  static const char* const kFilters[][2] = {
      {"deinterlace", nullptr}, {"avcolor_space", nullptr}, {"imageconvert", "bicubic"}, {"audioconvert", nullptr},
      {"rescale", nullptr},     {"fieldorder", nullptr},    {"audiochannels", nullptr},  {"audioconvert", nullptr}};
  for (const auto& f : kFilters) {
    mlt_filter filter = mlt_factory_filter(profile, f[0], f[1]);
    if (!filter) continue;
    mlt_service_attach(MLT_CONSUMER_SERVICE(c), filter);
    mlt_filter_close(filter);
  }
  if (amp) {
    if (mlt_filter volume = mlt_factory_filter(profile, "volume", nullptr)) {
      mlt_properties_set(MLT_FILTER_PROPERTIES(volume), "gain", amp);
      mlt_service_attach(MLT_CONSUMER_SERVICE(c), volume);
      mlt_filter_close(volume);
    }
  }
  return c;
}

tee_stats tee_get_stats(mlt_filter tee_filter) {
  tee_stats s{};
  tee_ctx* ctx = tee_filter ? ctx_of(MLT_FILTER_PROPERTIES(tee_filter)) : nullptr;
  if (!ctx) return s;
  std::lock_guard<std::mutex> g(ctx->mutex);
  s.queued = mlt_deque_count(ctx->queue);
  s.max_queued = ctx->max_queued;
  s.copied = ctx->copied;
  s.dropped = ctx->dropped;
  s.restarts = ctx->restarts;
  s.stopped_for_good = ctx->given_up;
  return s;
}
