// Stand-in NDI runtime for tests: a libndi.so.3 whose entries append one
// line per call to the file named by FAKE_NDI_LOG. FAKE_NDI_BLOCK_MS makes
// every video send take that long, like a slow network; FAKE_NDI_FAIL
// ("initialize", "send_create" or "load") makes that step fail.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "ndi_v3.h"

namespace {
// Keeps one record call's bytes together when several threads of this process log at once, as
// video and audio senders may.
std::mutex g_mutex;
// Lends its address as a non-null handle. The entries ignore the handle they are given, so each
// successful create can return the same one.
int g_sender_token;

// Reopens the log on each call, so no descriptor stays open between calls. With the variable unset
// or empty, or the file not openable, the line is dropped and the caller notices nothing.
void record(const char* line) {
  const char* path = std::getenv("FAKE_NDI_LOG");
  if (!path || !*path) return;
  std::lock_guard<std::mutex> g(g_mutex);
  int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  size_t len = std::strlen(line);
  // A write may take just part of the line; the loop continues after the bytes already taken and
  // gives up on an error or a zero result.
  while (len > 0) {
    ssize_t n = write(fd, line, len);
    if (n <= 0) break;
    line += n;
    len -= size_t(n);
  }
  close(fd);
}

bool fails(const char* step) {
  const char* f = std::getenv("FAKE_NDI_FAIL");
  return f && !std::strcmp(f, step);
}

bool fake_initialize() {
  // The call is logged before the failure check, so a forced failure still shows up as an attempt.
  record("initialize\n");
  return !fails("initialize");
}
void fake_destroy() { record("destroy\n"); }
const char* fake_version() { return "fake 3"; }
bool fake_supported() { return true; }

NDIlib_send_instance_t fake_send_create(const NDIlib_send_create_t* c) {
  // Leaves room for a sender name of 4095 characters plus the fixed text; anything longer is cut
  // by snprintf.
  char line[4300];
  std::snprintf(line, sizeof line, "send_create name=%s groups=%s clock_video=%d clock_audio=%d\n",
                c && c->p_ndi_name ? c->p_ndi_name : "(null)", c && c->p_groups ? c->p_groups : "(null)",
                c ? int(c->clock_video) : -1, c ? int(c->clock_audio) : -1);
  record(line);
  if (fails("send_create")) return nullptr;
  return &g_sender_token;
}

void fake_send_destroy(NDIlib_send_instance_t) { record("send_destroy\n"); }

void fake_send_video(NDIlib_send_instance_t, const NDIlib_video_frame_v2_t* f) {
  // The delay runs on the calling thread before the pixels are read, so the caller's buffer stays
  // in use for the whole time. Text that is not a number counts as 0 ms.
  if (const char* ms = std::getenv("FAKE_NDI_BLOCK_MS"))
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(ms)));
  // Sums over the visible part of every line, per component of UYVY.
  unsigned long long sum[4] = {0, 0, 0, 0}, checksum = 1469598103934665603ULL;
  for (int y = 0; y < f->yres; y++) {
    const uint8_t* row = f->p_data + size_t(y) * f->line_stride_in_bytes;
    // UYVY has two bytes per pixel, so x & 3 gives 0 for U, 2 for V and 1 or 3 for Y. Padding
    // beyond xres * 2 is left out, so two strides with the same picture give the same checksum.
    for (int x = 0; x < f->xres * 2; x++) {
      sum[x & 3] += row[x];
      // Unlike the sums, this value also depends on the order of the bytes; the unsigned product
      // simply wraps.
      checksum = (checksum ^ row[x]) * 1099511628211ULL;
    }
  }
  const double pixels = double(f->xres) * f->yres;
  // Two pixels share one U and one V. A 2x1 picture of bytes 100, 50, 200, 70 logs avg_u=100,
  // avg_y=60 and avg_v=200.
  const double pairs = pixels / 2;
  char fourcc[5] = {char(f->FourCC & 0xff), char((f->FourCC >> 8) & 0xff), char((f->FourCC >> 16) & 0xff),
                    char((f->FourCC >> 24) & 0xff), 0};
  char line[512];
  std::snprintf(line, sizeof line,
                "video xres=%d yres=%d stride=%d fourcc=%s rate=%d/%d aspect=%.4f progressive=%d timecode=%lld "
                "checksum=%llu avg_u=%.3f avg_y=%.3f avg_v=%.3f\n",
                f->xres, f->yres, f->line_stride_in_bytes, fourcc, f->frame_rate_N, f->frame_rate_D,
                double(f->picture_aspect_ratio), f->frame_format_type == NDI_FRAME_FORMAT_PROGRESSIVE ? 1 : 0,
                (long long)f->timecode, checksum, pairs ? sum[0] / pairs : 0.0,
                pixels ? (sum[1] + sum[3]) / pixels : 0.0, pairs ? sum[2] / pairs : 0.0);
  record(line);
}

void fake_send_audio(NDIlib_send_instance_t, const NDIlib_audio_frame_interleaved_16s_t* a) {
  int peak = 0;
  // Widening to int before abs lets -32768 count as 32768, which a 16-bit result could not hold.
  for (long i = 0; i < long(a->no_channels) * a->no_samples; i++) peak = std::max(peak, std::abs(int(a->p_data[i])));
  char line[256];
  std::snprintf(line, sizeof line, "audio rate=%d channels=%d samples=%d timecode=%lld reference=%d peak=%d\n",
                a->sample_rate, a->no_channels, a->no_samples, (long long)a->timecode, a->reference_level, peak);
  record(line);
}

NDIlib_v3 make_table() {
  // Entries not assigned below stay null. Both video sends share one function, so the log does not
  // tell them apart and the async one blocks too.
  NDIlib_v3 t{};
  t.NDIlib_initialize = fake_initialize;
  t.NDIlib_destroy = fake_destroy;
  t.NDIlib_version = fake_version;
  t.NDIlib_is_supported_CPU = fake_supported;
  t.NDIlib_send_create = fake_send_create;
  t.NDIlib_send_destroy = fake_send_destroy;
  t.NDIlib_send_send_video_v2 = fake_send_video;
  t.NDIlib_send_send_video_async_v2 = fake_send_video;
  t.NDIlib_util_send_send_audio_interleaved_16s = fake_send_audio;
  return t;
}
const NDIlib_v3 g_table = make_table();
}  // namespace

// C linkage and default visibility keep the plain symbol name exported, which a dlsym lookup
// needs.
extern "C" __attribute__((visibility("default"))) const NDIlib_v3* NDIlib_v3_load(void) {
  record("load\n");
  return fails("load") ? nullptr : &g_table;
}
