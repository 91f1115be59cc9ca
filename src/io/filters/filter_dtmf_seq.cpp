/*
 * Plays a DTMF sequence once into chosen channels of a clip's sound, starting after a given frame.
 * The process step builds the whole tone buffer at the first frame past the offset and queues an
 * audio callback on that and later frames. Each callback takes the next stretch of the buffer, so
 * the position follows the samples delivered and not the frame number. Both sides share a context
 * under its lock, and once the buffer is used up frames pass through untouched.
 */
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "audio_samples.h"
#include "engine_filters.h"
#include "log.h"

namespace {
constexpr const char* kFile = "src/io/filter_dtmf_seq.c";
constexpr int kRate = 48000;
// Bits 2 and 3, meaning the third and fourth channels.
constexpr int kDefaultMask = 12;
constexpr int kMaxChannels = 8;

// The state moves only forward, so a filter instance plays its sequence once, even if the clip is
// rewound.
enum dtmf_state { DTMF_NOT_BUILT = 0, DTMF_BUILT = 1, DTMF_FINISHED = 2 };

struct dtmf_ctx {
  // Guards the state, samples, read position and mask, which the process step and the audio
  // callback both use.
  std::mutex lock;
  int state = DTMF_NOT_BUILT;
  std::vector<double> samples;
  size_t read_pos = 0;
  int channel_mask = kDefaultMask;
  dtmf_timing timing;
};

double env_seconds(const char* name, double fallback) {
  const char* v = std::getenv(name);
  if (!v || !*v) return fallback;
  char* end = nullptr;
  const double d = std::strtod(v, &end);
  // Trailing text is tolerated, so "0.4s" gives 0.4, while negative, infinite or non-numeric
  // values give the fallback.
  return end != v && std::isfinite(d) && d >= 0 ? d : fallback;
}

// Finds the key in the 4x4 pad and gives its row and column frequencies in Hz: '5' yields 770 and
// 1336. Lower-case a to d are accepted; for other characters the outputs stay unchanged.
bool dtmf_pair(char c, int* row, int* col) {
  static const char* const kKeys[4] = {"123A", "456B", "789C", "*0#D"};
  static const int kRows[4] = {697, 770, 852, 941};
  static const int kCols[4] = {1209, 1336, 1477, 1633};
  if (c >= 'a' && c <= 'd') c = char(c - 'a' + 'A');
  for (int r = 0; r < 4; r++)
    for (int k = 0; k < 4; k++)
      if (kKeys[r][k] == c) {
        *row = kRows[r];
        *col = kCols[k];
        return true;
      }
  return false;
}

// Appends a sum of two sines, or silence when both frequencies are 0. Each sine is scaled by 0.2,
// so the sum stays within 0.4 either way. A duration under one sample adds nothing.
void append_tone(std::vector<double>& out, double seconds, int f1, int f2) {
  const int n = int(kRate * seconds);
  if (n <= 0) return;
  out.reserve(out.size() + size_t(n));
  for (int i = 0; i < n; i++) {
    if (f1 == 0 && f2 == 0) {
      out.push_back(0.0);
      continue;
    }
    out.push_back(0.2 * (std::sin(6.2831852 * i * f1 / kRate) + std::sin(6.2831852 * i * f2 / kRate)));
  }
}

void dtmf_close(mlt_filter filter) {
  delete static_cast<dtmf_ctx*>(filter->child);
  // The filter's close and its parent's close would lead back here, so both are cleared before the
  // service itself is closed.
  filter->child = nullptr;
  filter->close = nullptr;
  filter->parent.close = nullptr;
  mlt_service_close(&filter->parent);
}

int dtmf_get_audio(mlt_frame frame, void** buffer, mlt_audio_format* format, int* frequency, int* channels,
                   int* samples) {
  auto filter = static_cast<mlt_filter>(mlt_frame_pop_audio(frame));
  int err = mlt_frame_get_audio(frame, buffer, format, frequency, channels, samples);
  if (err) return err;
  auto* ctx = static_cast<dtmf_ctx*>(filter->child);
  const audio_view view{*buffer, *format, *channels, *samples};
  std::lock_guard<std::mutex> g(ctx->lock);
  // Checked again because frames are queued ahead: an earlier one may have used up the buffer
  // after this one passed the process step.
  if (ctx->state != DTMF_BUILT) return 0;
  const size_t left = ctx->samples.size() - ctx->read_pos;
  // The final block may be partial: with 800 tones samples left and 1920 requested, the last 1120
  // keep the source's sound. A negative count is raised to 0 first, as it would become huge as
  // size_t.
  const int used = int(std::min<size_t>(left, size_t(std::max(*samples, 0))));
  if (view.usable()) {
    const int n_ch = std::min(*channels, kMaxChannels);
    for (int i = 0; i < used; i++) {
      const double x = ctx->samples[ctx->read_pos + size_t(i)];
      for (int c = 0; c < n_ch; c++)
        if (ctx->channel_mask & (1 << c)) view.set(c, i, x);
    }
  }
  // Advances even when the buffer could not be written, so the sequence keeps its pace.
  ctx->read_pos += size_t(used);
  if (ctx->read_pos >= ctx->samples.size()) {
    ctx->state = DTMF_FINISHED;
    log_msg(LOG_INFO, "%s:%d finishing processing, channels=%d, samples=%d", __func__, __LINE__, *channels,
            int(ctx->samples.size()));
  }
  return 0;
}

mlt_frame dtmf_process(mlt_filter filter, mlt_frame frame) {
  auto* ctx = static_cast<dtmf_ctx*>(filter->child);
  mlt_properties props = MLT_FILTER_PROPERTIES(filter);
  const mlt_position pos = mlt_filter_get_position(filter, frame);
  // The offset frame itself is still untouched: with offset 10 the tones start at frame 11.
  if (pos <= mlt_properties_get_int(props, "offset")) return frame;
  {
    std::lock_guard<std::mutex> g(ctx->lock);
    // The text and the mask are read at this moment only; changing "seq" later has no effect on
    // this instance.
    if (ctx->state == DTMF_NOT_BUILT) {
      const char* seq = mlt_properties_get(props, "seq");
      if (!seq) {
        log_msg(LOG_ERROR, "%s:%d invalid 'seq' attribute", __func__, __LINE__);
        ctx->state = DTMF_FINISHED;
      } else {
        ctx->state = DTMF_BUILT;
        log_msg(LOG_INFO, "%s:%d seq=[%s], building samples", __func__, __LINE__, seq);
        ctx->samples = dtmf_build_samples(seq, ctx->timing);
        ctx->read_pos = 0;
        const char* mask = std::getenv("FILTER_DTMF_CHANNEL_MASK");
        ctx->channel_mask = mask ? std::atoi(mask) : 0;
        // An unset, zero or non-numeric mask ends up as the default.
        if (ctx->channel_mask == 0) ctx->channel_mask = kDefaultMask;
        log_msg(LOG_INFO, "%s:%d seq=[%s], has %d samples (%.2f sec), channels_mask=%d", __func__, __LINE__, seq,
                int(ctx->samples.size()), double(ctx->samples.size()) / kRate, ctx->channel_mask);
        // Possible when the durations come to no samples; such a filter must not queue a callback.
        if (ctx->samples.empty()) ctx->state = DTMF_FINISHED;
      }
    }
    if (ctx->state == DTMF_FINISHED) return frame;
  }
  // A clip without sound of its own (a colour slate) marks its frames as
  // test audio, which would skip our audio function: the tones still play
  // over the silence the framework makes for it.
  mlt_properties_set_int(MLT_FRAME_PROPERTIES(frame), "test_audio", 0);
  mlt_frame_push_audio(frame, filter);
  mlt_frame_push_audio(frame, reinterpret_cast<void*>(dtmf_get_audio));
  return frame;
}
}  // namespace

// Lays out start silence, then a tone and a spacer per key, then end silence. Unknown characters
// add neither tone nor gap. With default timing "1" gives 24000 + 14400 + 2400 + 24000 = 64800
// samples, or 1.35 s.
std::vector<double> dtmf_build_samples(const char* seq, const dtmf_timing& t) {
  std::vector<double> out;
  append_tone(out, t.start_silence, 0, 0);
  for (const char* p = seq; p && *p; p++) {
    int row = 0, col = 0;
    if (!dtmf_pair(*p, &row, &col)) continue;
    append_tone(out, t.char_dur, row, col);
    append_tone(out, t.spacer_dur, 0, 0);
  }
  append_tone(out, t.finish_silence, 0, 0);
  return out;
}

void* filter_dtmf_seq_init(mlt_profile, mlt_service_type, const char*, const void*) {
  mlt_filter filter = mlt_filter_new();
  if (!filter) return nullptr;
  auto* ctx = new dtmf_ctx;
  ctx->timing.start_silence = env_seconds("FILTER_DTMF_START_SILENCE", 0.5);
  ctx->timing.char_dur = env_seconds("FILTER_DTMF_CHAR_DUR", 0.3);
  ctx->timing.spacer_dur = env_seconds("FILTER_DTMF_SPACER_DUR", 0.05);
  ctx->timing.finish_silence = env_seconds("FILTER_DTMF_FINISH_SILENCE", 0.5);
  // The filter owns the context from here on; dtmf_close deletes it.
  filter->child = ctx;
  filter->process = dtmf_process;
  filter->close = dtmf_close;
  log_msg(LOG_INFO, "%s: filter=%p, START_SILENCE=%f, CHAR_DUR=%f, SPACER_DUR=%f, FINISH_SILENCE=%f", kFile,
          static_cast<void*>(filter), ctx->timing.start_silence, ctx->timing.char_dur, ctx->timing.spacer_dur,
          ctx->timing.finish_silence);
  return filter;
}
