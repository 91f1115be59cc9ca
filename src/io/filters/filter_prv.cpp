/*
 * Sends a reduced preview of a service's picture, and its sound, to an NDI sender loaded at run
 * time. Creating the context loads the library, opens the sender, fills a pool of buffers and
 * starts a thread; attaching then puts a filter on a service. The process step stamps each frame
 * with a timecode and queues two callbacks. The image callback scales into a free buffer and hands
 * it to the thread, while the audio callback sends directly. When the pool is empty the picture is
 * skipped, so a slow network does not hold up rendering.
 */
#include "filter_prv.h"

#include <dlfcn.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "audio_samples.h"
#include "log.h"
#include "ndi_v3.h"
#include "prv_downscale.h"

// One allocation holds descriptor and pixels, so a single free releases both.
struct prv_buffer {
  NDIlib_video_frame_v2_t frame;
  uint8_t* data;  // PRV_MAX_BYTES, follows the descriptor in one block
};

// Shared by the rendering side and the send thread. A buffer is in the free queue, in the filled
// queue or held by one side, and changes hands under the mutex. The queues merely borrow the
// pointers; the buffers array owns the memory.
struct filter_prv_ctx {
  std::atomic<int> stop{0};
  char sender_name[4096] = {0};
  NDIlib_send_instance_t sender = nullptr;
  const NDIlib_v3* api = nullptr;
  void* library = nullptr;
  std::recursive_mutex mutex;
  // The _any variant is needed because std::condition_variable works with std::mutex only.
  std::condition_variable_any cond;
  std::thread thread;
  // Rate and aspect of the service last attached to, copied so the
  // preview never holds a profile the engine closes.
  int rate_num = 25, rate_den = 1;
  float aspect = 16.0f / 9.0f;
  std::atomic<unsigned long long> frame_counter{0};
  std::atomic<unsigned long long> sent{0};
  std::atomic<unsigned long long> skipped{0};
  mlt_deque free_buffers = nullptr;
  mlt_deque filled_buffers = nullptr;
  prv_buffer* buffers[PRV_BUFFERS] = {};
};

namespace {
constexpr int kDebugLevel = 30;
constexpr const char* kTimecodeProp = "filter_prv_timecode";
constexpr auto kWaitSlice = std::chrono::milliseconds(100);

prv_buffer* buffer_new() {
  auto* block = static_cast<uint8_t*>(std::calloc(1, sizeof(prv_buffer) + PRV_MAX_BYTES));
  if (!block) return nullptr;
  auto* b = reinterpret_cast<prv_buffer*>(block);
  b->data = block + sizeof(prv_buffer);
  return b;
}

// Takes filled buffers in order, sends them and returns them to the free queue until stop is set.
// Frames still queued at that point are not sent.
void filter_prv_thread_send_video(filter_prv_ctx* ctx) {
  const char* fn = "filter_prv_thread_send_video";
  log_msg(LOG_INFO, "%s: entering...", fn);
  while (!ctx->stop.load()) {
    prv_buffer* b = nullptr;
    {
      std::unique_lock<std::recursive_mutex> lock(ctx->mutex);
      ctx->cond.wait_for(lock, kWaitSlice,
                         [ctx] { return ctx->stop.load() || mlt_deque_count(ctx->filled_buffers) > 0; });
      if (ctx->stop.load()) break;
      b = static_cast<prv_buffer*>(mlt_deque_pop_front(ctx->filled_buffers));
    }
    // The wait may time out with an empty queue, and then the pop gives null.
    if (!b) continue;
    // Sent without the lock, so the image callback can go on queuing during a slow send. The
    // buffer goes back only after this synchronous call returns, which keeps its pixels from being
    // overwritten meanwhile.
    ctx->api->NDIlib_send_send_video_v2(ctx->sender, &b->frame);
    ctx->sent++;
    std::lock_guard<std::recursive_mutex> lock(ctx->mutex);
    mlt_deque_push_back(ctx->free_buffers, b);
  }
  log_msg(LOG_INFO, "%s: exiting...", fn);
}

int64_t frame_timecode(mlt_frame frame) {
  return mlt_properties_get_int64(MLT_FRAME_PROPERTIES(frame), kTimecodeProp);
}

int prv_get_audio(mlt_frame frame, void** buffer, mlt_audio_format* format, int* frequency, int* channels,
                  int* samples) {
  auto filter = static_cast<mlt_filter>(mlt_frame_pop_audio(frame));
  int err = mlt_frame_get_audio(frame, buffer, format, frequency, channels, samples);
  if (err) return err;
  auto* ctx = static_cast<filter_prv_ctx*>(mlt_properties_get_data(MLT_FILTER_PROPERTIES(filter), "filter_prv_ctx",
                                                                     nullptr));
  const audio_view view{*buffer, *format, *channels, *samples};
  if (!ctx || !view.usable()) return 0;
  // Converts into a local copy, so the frame's own samples and format stay as they are for the
  // next consumer.
  std::vector<int16_t> pcm(size_t(*channels) * *samples);
  audio_to_s16_interleaved(view, pcm.data());
  NDIlib_audio_frame_interleaved_16s_t a{};
  a.sample_rate = *frequency;
  a.no_channels = *channels;
  a.no_samples = *samples;
  a.timecode = frame_timecode(frame);
  a.reference_level = 0;
  a.p_data = pcm.data();
  ctx->api->NDIlib_util_send_send_audio_interleaved_16s(ctx->sender, &a);
  return 0;
}

// Delivers the fetched picture on unchanged and makes the preview on the side. Preview problems
// are not reported as errors; the return value is that of the fetch.
int filter_prv_get_image(mlt_frame frame, uint8_t** image, mlt_image_format* format, int* width, int* height,
                         int writable) {
  auto filter = static_cast<mlt_filter>(mlt_frame_pop_service(frame));
  int err = mlt_frame_get_image(frame, image, format, width, height, writable);
  if (err || !*image) return err;
  auto* ctx = static_cast<filter_prv_ctx*>(mlt_properties_get_data(MLT_FILTER_PROPERTIES(filter), "filter_prv_ctx",
                                                                     nullptr));
  if (!ctx) return err;
  prv_buffer* b = nullptr;
  {
    std::lock_guard<std::recursive_mutex> lock(ctx->mutex);
    b = static_cast<prv_buffer*>(mlt_deque_pop_front(ctx->free_buffers));
  }
  // No waiting here: with all buffers filled or being sent, this frame is counted as skipped.
  if (!b) {
    ctx->skipped++;
    return err;
  }
  int xres, yres, stride;
  prv_preview_geometry(*width, *height, &xres, &yres, &stride);
  NDIlib_video_frame_v2_t& f = b->frame;
  f.xres = xres;
  f.yres = yres;
  f.FourCC = NDI_FOURCC_UYVY;
  f.frame_rate_N = ctx->rate_num;
  f.frame_rate_D = ctx->rate_den;
  f.picture_aspect_ratio = ctx->aspect;
  f.frame_format_type = NDI_FRAME_FORMAT_PROGRESSIVE;
  f.timecode = frame_timecode(frame);
  f.p_data = b->data;
  f.line_stride_in_bytes = stride;
  // Checked before any pixel is written; the unused buffer must return to the pool or it would be
  // lost for good.
  if (size_t(stride) * size_t(yres) > size_t(PRV_MAX_BYTES)) {
    // Larger than the buffers were made for: send nothing for this frame.
    std::lock_guard<std::recursive_mutex> lock(ctx->mutex);
    mlt_deque_push_back(ctx->free_buffers, b);
    ctx->skipped++;
    return err;
  }
  if (*format == mlt_image_yuv422)
    prv_downscale_yuv422(*image, *width, *height, b->data, stride);
  else if (*format == mlt_image_yuv422p16)
    prv_downscale_yuv422p16(*image, *width, *height, b->data, stride);
  else
    log_level_msg(kDebugLevel, __FILE__, __LINE__, __func__, "%s:%d not implemented format=[%s]", __func__,
                  __LINE__, mlt_image_format_name(*format));
  {
    std::lock_guard<std::recursive_mutex> lock(ctx->mutex);
    mlt_deque_push_back(ctx->filled_buffers, b);
  }
  ctx->cond.notify_all();
  return err;
}

// Stamps the frame in 100 ns units. The counter is raised first, so at 25/1 the first frame gets
// 400000 and not 0. Multiplying before dividing keeps rounding from adding up: at 30000/1001 frame
// 1 gives 333666 and frame 3 exactly 1001000.
mlt_frame filter_prv_process(mlt_filter filter, mlt_frame frame) {
  auto* ctx = static_cast<filter_prv_ctx*>(mlt_properties_get_data(MLT_FILTER_PROPERTIES(filter), "filter_prv_ctx",
                                                                     nullptr));
  if (!ctx) return frame;
  const unsigned long long n = ++ctx->frame_counter;
  const int64_t tc = ctx->rate_num > 0 ? int64_t(n * (unsigned long long)ctx->rate_den * 10000000ULL /
                                                 (unsigned long long)ctx->rate_num)
                                       : 0;
  // Kept on the frame, so its sound and picture carry the same timecode even if they are fetched
  // at different times.
  mlt_properties_set_int64(MLT_FRAME_PROPERTIES(frame), kTimecodeProp, tc);
  mlt_frame_push_audio(frame, filter);
  mlt_frame_push_audio(frame, reinterpret_cast<void*>(prv_get_audio));
  mlt_frame_push_service(frame, filter);
  mlt_frame_push_get_image(frame, filter_prv_get_image);
  return frame;
}

// Works on a partly built context as well, since unset buffers and queues are null. The send
// thread must not be running, because it uses all of this.
void release(filter_prv_ctx* ctx) {
  for (prv_buffer*& b : ctx->buffers) {
    std::free(b);
    b = nullptr;
  }
  if (ctx->free_buffers) mlt_deque_close(ctx->free_buffers);
  if (ctx->filled_buffers) mlt_deque_close(ctx->filled_buffers);
  delete ctx;
}
}  // namespace

// Returns 0 with the context in out, or a negative code with out left null: -22 for a null out,
// the negated errno when the library does not open, -2 when its table or start-up fails, -14
// without a sender and -12 without memory. Each failure undoes the steps before it.
int filter_prv_create(int port, filter_prv_ctx** out) {
  const char* fn = "filter_prv_create";
  if (!out) return -22;
  *out = nullptr;
  char path[4096];
  const char* dir = std::getenv(NDI_RUNTIME_DIR_ENV);
  if (dir && *dir)
    std::snprintf(path, sizeof path, "%s/%s", dir, NDI_LIBRARY_NAME);
  else
    std::snprintf(path, sizeof path, "%s", NDI_LIBRARY_NAME);
  // Cleared so that an old error is not reported; dlopen need not set errno, and ENOENT then
  // stands in.
  errno = 0;
  void* library = dlopen(path, RTLD_LAZY);
  if (!library) {
    const int e = errno ? errno : ENOENT;
    const char* why = dlerror();
    log_msg(LOG_ERROR, "%s: dlopen(%s) failed: r=%d (%s)", fn, path, e, why ? why : std::strerror(e));
    return -e;
  }
  // Drops any pending message, so that the one read below belongs to dlsym.
  dlerror();
  auto load = reinterpret_cast<NDIlib_v3_load_fn>(dlsym(library, NDI_LOAD_SYMBOL));
  if (!load) {
    const char* why = dlerror();
    log_msg(LOG_ERROR, "%s: dlsym(%s) failed: r=%d (%s)", fn, NDI_LOAD_SYMBOL, errno, why ? why : "");
    dlclose(library);
    return -2;
  }
  const NDIlib_v3* api = load();
  if (!api) {
    log_msg(LOG_ERROR, "%s: NDIlib_v3_load() failed", fn);
    dlclose(library);
    return -2;
  }
  if (!api->NDIlib_initialize || !api->NDIlib_initialize()) {
    log_msg(LOG_ERROR, "%s: NDIlib_initialize failed", fn);
    dlclose(library);
    return -2;
  }
  auto* ctx = new filter_prv_ctx;
  std::snprintf(ctx->sender_name, sizeof ctx->sender_name, "VantrelIO_%d", port);
  // Both clock flags are off, so the library does not pace the sends; the engine's own rate
  // decides.
  NDIlib_send_create_t create{ctx->sender_name, nullptr, false, false};
  ctx->sender = api->NDIlib_send_create ? api->NDIlib_send_create(&create) : nullptr;
  if (!ctx->sender) {
    log_msg(LOG_ERROR, "%s: NDIlib_send_create(%s)", fn, ctx->sender_name);
    if (api->NDIlib_destroy) api->NDIlib_destroy();
    dlclose(library);
    delete ctx;
    return -14;
  }
  ctx->api = api;
  ctx->library = library;
  ctx->free_buffers = mlt_deque_init();
  ctx->filled_buffers = mlt_deque_init();
  for (prv_buffer*& b : ctx->buffers) {
    b = buffer_new();
    if (!b || !ctx->free_buffers) {
      ctx->api->NDIlib_send_destroy(ctx->sender);
      if (api->NDIlib_destroy) api->NDIlib_destroy();
      dlclose(library);
      release(ctx);
      return -12;
    }
    mlt_deque_push_back(ctx->free_buffers, b);
  }
  // Started last, when the sender, queues and buffers it uses are ready; the failure paths above
  // therefore have no thread to join.
  ctx->thread = std::thread(filter_prv_thread_send_video, ctx);
  *out = ctx;
  return 0;
}

// Ends the thread, then closes the sender, the library and the memory. Attached filters keep a
// bare pointer to the context, so they must no longer handle frames when this is called.
int filter_prv_destroy(filter_prv_ctx* ctx) {
  const char* fn = "filter_prv_destroy";
  if (!ctx) return -22;
  log_msg(LOG_INFO, "%s: entering...", fn);
  {
    std::lock_guard<std::recursive_mutex> lock(ctx->mutex);
    // Set under the mutex, so the thread cannot check the flag, miss the notification and then go
    // to sleep.
    ctx->stop = 1;
  }
  ctx->cond.notify_all();
  // The join waits for a send in progress, which still uses the sender and a buffer.
  if (ctx->thread.joinable()) ctx->thread.join();
  ctx->api->NDIlib_send_destroy(ctx->sender);
  if (ctx->api->NDIlib_destroy) ctx->api->NDIlib_destroy();
  // Follows the last use of the function table, whose code lives in the library.
  dlclose(ctx->library);
  release(ctx);
  log_msg(LOG_INFO, "%s: exiting...", fn);
  return 0;
}

int filter_prv_attach(mlt_service service, filter_prv_ctx* ctx) {
  if (!ctx || !service) return -22;
  if (mlt_profile p = mlt_service_profile(service)) {
    ctx->rate_num = p->frame_rate_num;
    ctx->rate_den = p->frame_rate_den;
    ctx->aspect = float(mlt_profile_dar(p));
  }
  // Timecodes restart with each attach.
  ctx->frame_counter = 0;
  mlt_filter filter = mlt_filter_new();
  if (!filter) return -12;
  filter->process = filter_prv_process;
  // Without a destructor the filter only borrows the context: closing the filter leaves it alive,
  // and it can be attached to another service later.
  mlt_properties_set_data(MLT_FILTER_PROPERTIES(filter), "filter_prv_ctx", ctx, 0, nullptr, nullptr);
  mlt_service_attach(service, filter);
  mlt_filter_close(filter);
  return 0;
}

// Counts video sends that have returned, not frames still queued; a null context gives 0.
unsigned long long filter_prv_sent(const filter_prv_ctx* ctx) { return ctx ? ctx->sent.load() : 0; }
unsigned long long filter_prv_skipped(const filter_prv_ctx* ctx) { return ctx ? ctx->skipped.load() : 0; }
