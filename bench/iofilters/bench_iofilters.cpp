// Cost of each engine filter per 1080i50 frame, as milliseconds and as a
// share of the 40 ms frame. Run by hand on a Release build.
#include <framework/mlt.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <vector>

#include <cstdlib>
#include <string>
#include <thread>

#include "audio_samples.h"
#include "audiobar_strip.h"
#include "engine_filters.h"
#include "filter_audiobar.h"
#include "filter_prv.h"
#include "filter_uv_meter.h"
#include "imx.h"
#include "osd.h"
#include "prv_downscale.h"
#include "tee.h"
#include "fileio.h"
#include "utils.h"

namespace {
using Clock = std::chrono::steady_clock;
constexpr double kFrameMs = 40.0;

// The three warm-up calls are not timed. The result is the mean wall time over the iterations, so
// one disturbance is spread over all of them; a mean of 2 ms prints as 5.000 % of the frame.
void report(const char* what, int iterations, const std::function<void()>& fn) {
  for (int i = 0; i < 3; i++) fn();  // warm caches and lazy set-up
  const auto t0 = Clock::now();
  for (int i = 0; i < iterations; i++) fn();
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count() / iterations;
  std::printf("%-34s %9.4f ms/frame %7.3f %% of 40 ms\n", what, ms, 100.0 * ms / kFrameMs);
}

// The frame owns the pool buffer from mlt_frame_set_image on, and closing the frame gives the
// buffer back. Callers that build a frame inside a timed function pay for this allocation and fill
// too, which is why there are set-up-alone rows to subtract.
mlt_frame frame_with_image(mlt_image_format format, int w, int h, uint8_t fill) {
  mlt_frame f = mlt_frame_init(nullptr);
  const int size = mlt_image_format_size(format, w, h, nullptr);
  auto* img = static_cast<uint8_t*>(mlt_pool_alloc(size));
  std::memset(img, fill, size_t(size));
  mlt_frame_set_image(f, img, size, mlt_pool_release);
  mlt_properties p = MLT_FRAME_PROPERTIES(f);
  // mlt_frame_set_image stores only the buffer, so the format and size have to be set by hand for
  // mlt_frame_get_image to report them.
  mlt_properties_set_int(p, "format", format);
  mlt_properties_set_int(p, "width", w);
  mlt_properties_set_int(p, "height", h);
  return f;
}

// Each channel carries the same half-scale sine shifted by one radian per channel, so no two
// channels hold equal samples. At 48 kHz a step of 0.13 radians is a tone of about 993 Hz.
void add_audio(mlt_frame f, mlt_audio_format format, int channels, int samples) {
  const int size = mlt_audio_format_size(format, samples, channels);
  void* buf = mlt_pool_alloc(size);
  audio_view v{buf, format, channels, samples};
  for (int c = 0; c < channels; c++)
    for (int i = 0; i < samples; i++) v.set(c, i, 0.5 * std::sin(i * 0.13 + c));
  mlt_frame_set_audio(f, buf, format, size, mlt_pool_release);
  mlt_properties p = MLT_FRAME_PROPERTIES(f);
  mlt_properties_set_int(p, "audio_frequency", 48000);
  mlt_properties_set_int(p, "audio_channels", channels);
  mlt_properties_set_int(p, "audio_samples", samples);
}

// MLT filters only queue their audio work on the frame when they process it; the work runs when
// the audio is asked for. Without this call a filter row would time the queueing alone. The buffer
// that comes back still belongs to the frame, and 1920 samples are 48000 / 25.
void pull_audio(mlt_frame f) {
  void* buf = nullptr;
  mlt_audio_format fmt = mlt_audio_s16;
  int freq = 48000, ch = 8, n = 1920;
  mlt_frame_get_audio(f, &buf, &fmt, &freq, &ch, &n);
}

// Runs the queued image work, as pull_audio does for sound. MLT writes the real format and size
// back through its pointers, but these are by-value parameters, so the caller's values stay as
// they were.
void pull_image(mlt_frame f, mlt_image_format fmt, int w, int h) {
  uint8_t* img = nullptr;
  mlt_frame_get_image(f, &img, &fmt, &w, &h, 0);
}
}  // namespace

// Plays a 1080i50 source for the given time, paced at 25 frames per
// second, through the OSD "FULL" (meter and bars included), the network
// preview (whatever runtime NDI_RUNTIME_DIR_V3 names) and a tee to an MXF
// file, and counts the frames that missed their 40 ms slot.
int soak(mlt_profile profile, int seconds, const std::string& dir) {
  // A looping 1080i50 clip with eight channels of tone, made by ffmpeg.
  const std::string clip = dir + "/soak_source.mkv", tee_path = dir + "/soak_tee.mxf";
  const char* tee_file = tee_path.c_str();
  // The source is 20 s at 25 frames per second, 500 frames; a longer soak depends on the looping
  // set further down.
  const std::string ffmpeg_args[] = {"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                                     "testsrc2=s=1920x1080:r=25:d=20", "-f", "lavfi", "-i",
                                     "sine=f=1000:sample_rate=48000:d=20", "-ac", "8", "-c:v", "mpeg2video",
                                     "-q:v", "4", "-c:a", "pcm_s16le", clip};
  // The pointers lead into the strings of ffmpeg_args, which therefore has to outlive the spawn.
  // The list ends with a null pointer, as exec-style calls require.
  std::vector<char*> argv;
  for (const auto& a : ffmpeg_args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t child = 0;
  // The child sees PATH and no other variable of this process. The array is writable because envp
  // holds char pointers that are not const.
  static char path_env[] = "PATH=/usr/local/bin:/usr/bin:/bin";
  char* envp[] = {path_env, nullptr};
  if (utils_spawn_wait(argv[0], &child, argv.data(), envp, "/dev/null", "/dev/null") != 0) {
    std::fprintf(stderr, "soak: ffmpeg could not make %s\n", clip.c_str());
    return 1;
  }
  mlt_producer pic = mlt_factory_producer(profile, "avformat", clip.c_str());
  if (!pic) return 1;
  mlt_properties_set(MLT_PRODUCER_PROPERTIES(pic), "eof", "loop");
  mlt_playlist list = mlt_playlist_new(profile);
  mlt_playlist_append(list, pic);
  // With looping, a soak of 60 s, which is 1,500 frames, plays the 500-frame clip three times
  // instead of running past its end.
  mlt_properties_set(MLT_PLAYLIST_PROPERTIES(list), "eof", "loop");
  mlt_service svc = MLT_PLAYLIST_SERVICE(list);
  // MLT applies the filters of one service in the order they were attached, so the order of these
  // calls, OSD, preview and tee, sets what each one is handed.
  osd_attach(svc, "atsc_1080i_50", "FULL");
  filter_prv_ctx* prv = nullptr;
  // The result is kept for the on/off word in the final report and is not treated as a reason to
  // abort.
  const int prv_result = filter_prv_create(8000, &prv);
  filter_prv_attach(svc, prv);
  mlt_profile tee_profile = mlt_profile_init("dv_pal");
  const std::string preset = dir + "/soak_tee.preset";
  // The preset has to be on disk before the consumer is built, because the consumer gets only its
  // path.
  if (utils_atomic_write(preset, "f=mxf\nvcodec=mpeg2video\nacodec=pcm_s16le\nvb=8M\n") != 0) return 1;
  mlt_consumer second = tee_build_consumer(tee_profile, tee_file, preset.c_str(), nullptr);
  mlt_filter tee = tee_attach(svc, tee_profile, second, tee_file);
  // As an MLT consumer does, a render thread works ahead into a small
  // buffer and the output takes one frame every 40 ms; a frame is late
  // when the output finds the buffer empty at its slot.
  const int frames = seconds * 25;
  // Eight frames are 320 ms of reserve at 40 ms each. A render stall shorter than that, starting
  // from a full buffer, costs no late slot.
  constexpr size_t kBuffer = 8;
  // The mutex guards ready and done. The one condition variable serves both directions, telling
  // the render thread of free space and the preroll of a full buffer, hence notify_all throughout.
  std::mutex m;
  std::condition_variable cv;
  std::deque<mlt_frame> ready;
  bool done = false;
  std::thread render([&] {
    for (int n = 0; n < frames; n++) {
      mlt_frame f = nullptr;
      mlt_service_get_frame(svc, &f, 0);
      // Asking for picture and sound here makes the filters do their work on the render thread.
      // The output loop then only has to take the frame and close it.
      pull_image(f, mlt_image_yuv422, 1920, 1080);
      pull_audio(f);
      // The lock is taken after the rendering, so the output can empty the buffer while a frame is
      // being made. The push hands the frame over to whoever takes it from the queue.
      std::unique_lock<std::mutex> lock(m);
      cv.wait(lock, [&] { return ready.size() < kBuffer; });
      ready.push_back(f);
      cv.notify_all();
    }
    // Setting done under the lock keeps a waiter from testing the flag, missing the notification
    // and then sleeping on.
    std::lock_guard<std::mutex> lock(m);
    done = true;
    cv.notify_all();
  });
  {
    // Preroll: the output starts once the buffer is full, as with "prefill".
    std::unique_lock<std::mutex> lock(m);
    // A soak of 0 seconds renders no frames, and then done is the one thing that ends this wait.
    cv.wait(lock, [&] { return ready.size() >= kBuffer || done; });
  }
  int late = 0, shown = 0;
  double worst_ms = 0;
  auto next = Clock::now();
  while (shown < frames) {
    // Slots are counted from the first one and not from the last wake-up, so a late wake-up does
    // not shift the slots after it.
    next += std::chrono::milliseconds(40);
    std::this_thread::sleep_until(next);
    mlt_frame f = nullptr;
    {
      std::lock_guard<std::mutex> lock(m);
      if (!ready.empty()) {
        f = ready.front();
        ready.pop_front();
        cv.notify_all();
      } else if (done) {
        break;
      }
    }
    // An empty buffer uses up the slot but not the frame, which is shown in a later slot. With 3
    // late slots, 25 frames take 28 slots.
    if (!f) {
      late++;
      continue;
    }
    // Measured after the frame was taken, so the figure includes any wait for the lock as well as
    // the scheduler's delay. Late slots do not enter it.
    worst_ms = std::max(worst_ms, std::chrono::duration<double, std::milli>(Clock::now() - next).count());
    mlt_frame_close(f);
    shown++;
  }
  // The render thread pulls from the playlist, so it has to be finished before the playlist is
  // closed.
  render.join();
  const tee_stats ts = tee_get_stats(tee);
  std::printf("soak %d s: %d frames, %d late slots (worst wake-up %.1f ms after the slot); tee copied %llu, dropped %llu, max queue %d; "
              "preview %s, sent %llu, skipped %llu\n",
              seconds, frames, late, worst_ms, ts.copied, ts.dropped, ts.max_queued,
              prv_result == 0 ? "on" : "off", filter_prv_sent(prv), filter_prv_skipped(prv));
  // The playlist took its own reference to the clip when it was appended, so the creator's
  // reference is dropped separately on the next line. The tee profile goes last because the tee's
  // consumer was built on it.
  mlt_playlist_close(list);
  mlt_producer_close(pic);
  if (prv) filter_prv_destroy(prv);
  mlt_profile_close(tee_profile);
  return late == 0 ? 0 : 1;
}

int main(int argc, char** argv) {
  mlt_repository repo = mlt_factory_init(nullptr);
  // Done before anything asks MLT's factory for a filter by name, as audio_filter does further
  // down.
  vantrel_io_filters_register(repo);
  mlt_profile profile = mlt_profile_init("atsc_1080i_50");
  // --soak SECONDS DIR: the paced chain instead of the per-filter costs.
  if (argc == 4 && !std::strcmp(argv[1], "--soak")) return soak(profile, std::atoi(argv[2]), argv[3]);

  {
    uv_meter_ctx ctx;
    // Every channel needs one meter of each type before the first measurement.
    for (auto& ch : ctx.meters)
      for (int t = 0; t < UV_METER_TYPES; t++) qpm_new(uv_meter_types[t], &ch[t]);
    std::vector<float> planar(8 * 1920);
    std::vector<int16_t> s16(8 * 1920);
    for (size_t i = 0; i < planar.size(); i++) planar[i] = float(std::sin(double(i) * 0.01) * 0.5);
    // The same sine serves both rows: read as eight runs of 1920 samples when planar, and as 1920
    // groups of eight when interleaved. The half-scale peak becomes 16383.
    for (size_t i = 0; i < s16.size(); i++) s16[i] = int16_t(planar[i] * 32767);
    mlt_properties props = mlt_properties_new();
    report("meter, 8 x 1920 float planar", 2000,
           [&] { uv_meter_measure(&ctx, props, planar.data(), mlt_audio_float, 48000, 8, 1920); });
    report("meter, 8 x 1920 s16 interleaved", 2000,
           [&] { uv_meter_measure(&ctx, props, s16.data(), mlt_audio_s16, 48000, 8, 1920); });
    mlt_properties_close(props);
  }
  {
    filter_audiobar_init();
    // Two bytes per pixel, the size of a packed 4:2:2 picture. The bars are drawn over the same
    // buffer in each iteration.
    std::vector<uint8_t> img(size_t(1920) * 1080 * 2, 16);
    const int xs[8] = {64, 80, 96, 112, 1792, 1808, 1824, 1840};
    report("8 audiobars at 1080", 2000, [&] {
      for (int i = 0; i < 8; i++) audiobar_draw(img.data(), 1920, 1080, xs[i], 684, 46 + i * 20);
    });
  }
  {
    mlt_producer black = mlt_factory_producer(profile, "color", "#000000");
    mlt_properties_set_int(MLT_PRODUCER_PROPERTIES(black), "length", 1000000);
    mlt_properties_set_int(MLT_PRODUCER_PROPERTIES(black), "out", 999999);
    mlt_producer plain = mlt_factory_producer(profile, "color", "#000000");
    // Only one of the two producers gets the OSD, so the difference between the two rows is what
    // the OSD costs.
    osd_attach(MLT_PRODUCER_SERVICE(black), "atsc_1080i_50", "FULL");
    auto frame_of = [](mlt_producer p) {
      mlt_frame f = nullptr;
      mlt_service_get_frame(MLT_PRODUCER_SERVICE(p), &f, 0);
      pull_image(f, mlt_image_yuv422, 1920, 1080);
      mlt_frame_close(f);
    };
    report("black 1080 frame, no OSD", 200, [&] { frame_of(plain); });
    report("black 1080 frame, OSD FULL", 200, [&] { frame_of(black); });
    mlt_producer_close(black);
    mlt_producer_close(plain);
  }
  {
    mlt_filter crop = imx_crop_filter_new();
    mlt_filter pad = imx_pad_filter_new();
    const int size608 = mlt_image_format_size(mlt_image_yuv422, 720, 608, nullptr);
    const size_t bytes = size_t(size608);
    std::vector<uint8_t> a(bytes, 1), b(bytes);
    // A yardstick for the IMX rows: the price of moving one such picture once.
    report("memcpy of a 720x608 picture", 5000, [&] { std::memcpy(b.data(), a.data(), a.size()); });
    report("IMX crop 720x608 -> 576", 5000, [&] {
      // Each iteration needs a new frame, because processing leaves the filter's work queued on
      // it. The set-up row below measures that part without a filter.
      mlt_frame f = frame_with_image(mlt_image_yuv422, 720, 608, 100);
      mlt_filter_process(crop, f);
      pull_image(f, mlt_image_yuv422, 720, 576);
      mlt_frame_close(f);
    });
    report("  (frame set-up alone)", 5000, [&] {
      mlt_frame f = frame_with_image(mlt_image_yuv422, 720, 608, 100);
      pull_image(f, mlt_image_yuv422, 720, 608);
      mlt_frame_close(f);
    });
    // These frames start with 576 lines where the set-up row fills 608, so subtracting that row
    // takes off slightly too much here.
    report("IMX pad 720x576 -> 608", 5000, [&] {
      mlt_frame f = frame_with_image(mlt_image_yuv422, 720, 576, 100);
      mlt_filter_process(pad, f);
      pull_image(f, mlt_image_yuv422, 720, 608);
      mlt_frame_close(f);
    });
    mlt_filter_close(crop);
    mlt_filter_close(pad);
  }
  {
    mlt_frame f = frame_with_image(mlt_image_yuv422, 1920, 1080, 100);
    add_audio(f, mlt_audio_s16, 8, 1920);
    // The second argument asks MLT for a deep copy, picture and sound included. The source frame
    // is reused, and the row also covers releasing the copy.
    report("tee deep copy of a 1080 frame", 500, [&] { mlt_frame_close(mlt_frame_clone(f, 1)); });
    mlt_frame_close(f);
  }
  {
    std::vector<uint8_t> src(size_t(1920) * 1080 * 2, 90), dst(size_t(1920) * 1080 * 2);
    report("NDI downscale 1080 packed", 2000, [&] { prv_downscale_yuv422(src.data(), 1920, 1080, dst.data(), 1024); });
    // Four bytes per pixel: 4:2:2 has two samples per pixel, and each takes 16 bits here. The
    // output buffer is shared with the packed row.
    std::vector<uint8_t> p16(size_t(1920) * 1080 * 4, 90);
    report("NDI downscale 1080 planar16", 2000,
           [&] { prv_downscale_yuv422p16(p16.data(), 1920, 1080, dst.data(), 1024); });
  }
  {
    // The filter is created once and kept for all iterations, so any state it holds carries on
    // from frame to frame as in playout. The small 16x16 picture keeps the frame set-up cheap
    // beside the audio.
    auto audio_filter = [&](const char* name, const char* key, const char* value) {
      mlt_filter filter = mlt_factory_filter(profile, name, nullptr);
      mlt_properties_set(MLT_FILTER_PROPERTIES(filter), key, value);
      mlt_properties_set(MLT_FILTER_PROPERTIES(filter), "offset", "0");
      char label[64];
      std::snprintf(label, sizeof label, "%s, 8 x 1920 s16", name);
      int n = 0;
      report(label, 2000, [&] {
        mlt_frame f = frame_with_image(mlt_image_yuv422, 16, 16, 0);
        add_audio(f, mlt_audio_s16, 8, 1920);
        // Positions rise by one per call, from 1 to 2003 with the warm-up calls, so the filter
        // sees consecutive frames and not the same one repeated.
        mlt_frame_set_position(f, ++n);
        mlt_filter_process(filter, f);
        pull_audio(f);
        mlt_frame_close(f);
      });
      mlt_filter_close(filter);
    };
    report("  (audio frame set-up alone)", 2000, [&] {
      mlt_frame f = frame_with_image(mlt_image_yuv422, 16, 16, 0);
      add_audio(f, mlt_audio_s16, 8, 1920);
      pull_audio(f);
      mlt_frame_close(f);
    });
    // Set before the filters are created. 255 has its eight low bits set, as many as the test
    // audio has channels.
    setenv("FILTER_DTMF_CHANNEL_MASK", "255", 1);
    audio_filter("dtmf_seq", "seq", "0123456789ABCD#*0123456789ABCD#*0123456789ABCD#*0123456789ABCD#*");
    audio_filter("mute_mask", "value", "255");
    audio_filter("oxtel_cmd_embed", "seq", "Z0101hello");
  }
  mlt_profile_close(profile);
  return 0;
}
