/*
 * Produces the mixer's program and preview pictures, one pass per frame tick. Under state_mutex a
 * pass advances the keyer and A/B ramps and gathers the visible frames in a blend_op; the GPU work
 * and audio mixing follow with the mutex released, so control calls don't wait for them. Frames
 * are reference counted: one taken from the matrix belongs to the blend_op or to preset_ until it
 * is dropped, and every way out of a pass has to drop both. A stop request or a lost device ends
 * the loop.
 */
#include "abmix_loop.h"

#include <signal.h>
#include <unistd.h>

#include <array>
#include <memory>
#include <cmath>
#include <cstring>
#include <mutex>
#include <thread>

#include "abmix_oxtel.h"
#include "abmix_transition.h"
#include "log.h"

namespace {

constexpr int STEPS = 14;  // t0..t13

// Results after which the device is lost for this process: only a restart
// brings it back.
bool sticky_error(int r) { return r == 700 || (r >= 714 && r <= 719); }

class FrameLoop {
 public:
  FrameLoop(mixer_instance* in, elements_stream stream)
      : in_(in), m_(in->matrix), stream_(stream), full_(abmix_full_alpha(m_->format)), fields_(m_->fields != 0),
        samples_(abmix_sample_count(m_->rate_num, m_->rate_den)) {
    zero_.fill(0);
  }

  // A requested stop gives 0; -1 is kept for a lost device.
  int run() {
    while (in_->stop_counter->load() == 0) {
      if (!pass()) break;
    }
    return lost_ ? -1 : 0;
  }

 private:
  using Audio = std::array<int16_t, MATRIX_AUDIO_SAMPLES * MATRIX_AUDIO_CHANNELS>;

  uint64_t now() const { return vantrel_elements_matrix_now_ns(); }
  int16_t* audio_of(int idx) { return &m_->frames[idx].audio[0][0]; }
  uint8_t* picture_of(int idx) const {
    return idx >= 0 && idx < MATRIX_MAX_FRAMES ? static_cast<uint8_t*>(in_->frames[idx]) : nullptr;
  }
  // Ignores negative indexes, so callers can pass on "no frame" without a check.
  void decref(int idx) {
    if (idx >= 0) vantrel_elements_matrix_frame_decref(m_, idx);
  }
  void release_sources(const blend_op& op) {
    for (int j = 0; j < op.src_cnt; ++j) decref(op.src[j].frame);
  }

  // Called before the next wait, while tick_time_ and the step times still belong to the pass
  // before. With debug on, it logs even when that pass was in time.
  void overrun_report() {
    int64_t late = vantrel_elements_matrix_late_ns(m_, tick_time_);
    if (late <= 0 && !in_->debug) return;
    log_msg(LOG_ERROR, "%s:%d: overrun %ld ns", "main", __LINE__, static_cast<long>(late));
    for (int k = 1; k < STEPS; ++k)
      log_msg(LOG_ERROR, "%s:%d:     [%d -> %d] %ld / +%ld", "main", __LINE__, k - 1, k,
              static_cast<long>(t_[k] - t_[k - 1]), static_cast<long>(t_[k]));
  }

  // Waits for the next frame tick in steps of the matrix library's limit,
  // so a stop ends the wait even when the owner stopped ticking.
  bool wait_tick() {
    for (;;) {
      int r = vantrel_elements_matrix_wait_frame_tick(m_, &tick_, &tick_time_);
      // A tick and a timeout both return with the matrix locked, so both unlock here. Other
      // results don't, and they sleep 100 ms below so that a failing wait doesn't spin.
      if (r == 0 || r == -110) {
        if (r == 0) t_[0] = now();
        vantrel_elements_matrix_unlock(m_);
      }
      if (r == 0) return true;
      if (in_->stop_counter->load() != 0) return false;
      if (r != -110) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }

  // Fills the device pointers of the sources and launches the blend into
  // out; false when the work did not complete (the frame holds no picture).
  bool blend_into(blend_op* op, int out, const char* what) {
    for (int j = 0; j < op->src_cnt; ++j) op->src[j].ptr = picture_of(op->src[j].frame);
    blend_layer layers[BLEND_LAYERS] = {};
    for (int j = 0; j < BLEND_LAYERS && j < op->src_cnt; ++j)
      layers[j] = blend_layer{op->src[j].ptr, op->src[j].alpha0, op->src[j].alpha1};
    ElementsBackend* be = elements_backend();
    be->blend_18to1(m_->width, m_->height, layers, picture_of(out), m_->frames[out].pitch, stream_,
                    m_->format == MATRIX_FORMAT_YUVA16);
    // The blend is only queued until this returns. Waiting here keeps the source frames from being
    // released while the GPU still reads them, and it is where a failed blend shows up.
    int r = be->stream_synchronize(stream_);
    if (r == 0) return true;
    log_msg(LOG_ERROR, "%s: %s blend failed: %s (%d)", "main", what, be->error_string(r), r);
    if (sticky_error(r)) lost_ = true;
    return false;
  }

  // A free frame with a picture to blend into, or -1 after logging the
  // first pass of a run without one.
  int free_frame(const char* what, bool* logged) {
    // A frame obtained here carries a reference that the caller has to drop. One without a picture
    // is given back at once.
    int out = vantrel_elements_matrix_frame_get_free(m_);
    if (out >= 0 && picture_of(out)) {
      *logged = false;
      return out;
    }
    if (!*logged) log_msg(LOG_ERROR, "main: no free frame for %s, r=%d", what, out);
    *logged = true;
    if (out >= 0) decref(out);
    return -1;
  }

  void keyer_pass(blend_op* op) {
    for (int i = 0; i < ABMIX_KEYERS; ++i) {
      int f = vantrel_elements_matrix_get_output(m_, in_->DSK[i]);
      keyer_state& k = in_->state.DSK[i];
      // Runs before the check for a frame, so a keyer's command and ramp move on even while its
      // output has nothing to show.
      ramp_step s = abmix_keyer_frame(&k, i, fields_, in_->debug, &in_->amend);
      if (f < 0) continue;
      if (s.a0 == 0 && s.a1 == 0) {
        decref(f);
        continue;
      }
      uint32_t a0 = abmix_layer_alpha(full_, s.a0, k.alpha_dur);
      uint32_t a1 = abmix_layer_alpha(full_, s.a1, k.alpha_dur);
      // The reference to f passes to op here; release_sources drops it later.
      blend_op_append(op, f, a0, a1, abmix_audio_gain(k.audio_ctl));
      if (in_->debug)
        log_msg(LOG_DIAG, "%s:%d: i=%d, op.src_cnt=%d, alpha0=%d, alpha1=%d", "main", __LINE__, i, op->src_cnt,
                static_cast<int>(a0), static_cast<int>(a1));
    }
  }

  int source_output(int32_t input) const { return input >= 0 && input < ABMIX_SOURCES ? in_->SRC[input] : -1; }

  // Steps 4-7: the A/B command and ramp, A and B as sources, the preset.
  void ab_pass(blend_op* op) {
    ab_state& ab = in_->state.ab;
    t_[2] = now();
    if (ab.cmd != 0) {
      abmix_ab_command(&ab);
      in_->amend++;
    }
    t_[3] = now();
    ramp_step s = abmix_ramp(&ab.alpha_cnt, &ab.alpha_dir, ab.alpha_dur, fields_);
    if (s.changed) in_->amend++;

    int fa = vantrel_elements_matrix_get_output(m_, source_output(ab.inp_a));
    if (fa >= 0) {
      memcpy(audio_a_.data(), audio_of(fa), MATRIX_AUDIO_BYTES);
      if (s.a0 == 0 && s.a1 == 0) {
        // A is fully transparent, so it isn't blended. Its reference moves to preset_ and it
        // becomes the preview picture.
        preset_ = fa;
      } else {
        uint32_t a0 = abmix_layer_alpha(full_, s.a0, ab.alpha_dur);
        uint32_t a1 = abmix_layer_alpha(full_, s.a1, ab.alpha_dur);
        blend_op_append(op, fa, a0, a1, NAN);
        if (in_->debug)
          log_msg(LOG_DIAG, "%s:%d: A, op.src_cnt=%d, alpha0=%d, alpha1=%d", "main", __LINE__, op->src_cnt,
                  static_cast<int>(a0), static_cast<int>(a1));
      }
    } else {
      audio_a_ = zero_;
    }
    int fb = vantrel_elements_matrix_get_output(m_, source_output(ab.inp_b));
    if (fb >= 0) {
      memcpy(audio_b_.data(), audio_of(fb), MATRIX_AUDIO_BYTES);
      blend_op_append(op, fb, full_, full_, NAN);
      if (in_->debug)
        log_msg(LOG_DIAG, "%s:%d: B, op.src_cnt=%d, alpha0=%d, alpha1=%d", "main", __LINE__, op->src_cnt, full_,
                full_);
      // With A visible or missing, B is the preview picture. op already owns the reference from
      // get_output, so preset_ needs a second one, or the frame would be dropped twice.
      if (preset_ < 0) {
        preset_ = fb;
        vantrel_elements_matrix_frame_incref(m_, fb);
      }
    } else {
      audio_b_ = zero_;
    }
  }

  // Uses up the references in op on both ways out. ab is a copy made under the mutex, so the audio
  // mix sees the same A/B state as the picture.
  void program(blend_op* op, const ab_state& ab) {
    t_[5] = now();
    int out = free_frame("PGM", &pgm_logged_);
    t_[6] = now();
    if (out < 0) {
      release_sources(*op);
      // Stamps the skipped steps, so the overrun report doesn't mix in times from an earlier pass.
      for (int k = 7; k <= 12; ++k) t_[k] = now();
      return;
    }
    bool ok = blend_into(op, out, "PGM");
    t_[7] = now();
    const int16_t* src_audio[ABMIX_BLEND_SOURCES] = {};
    for (int j = 0; j < op->src_cnt; ++j) src_audio[j] = op->src[j].frame >= 0 ? audio_of(op->src[j].frame) : nullptr;
    if (ok) abmix_mix_audio(audio_of(out), audio_a_.data(), audio_b_.data(), ab, *op, src_audio, full_, samples_);
    t_[8] = now();
    t_[9] = now();
    // Has to wait until the mix is done, because src_audio points into these frames.
    release_sources(*op);
    t_[10] = now();
    // A picture the blend did not finish never goes on air.
    if (ok) vantrel_elements_matrix_set_input(m_, in_->PGM, out);
    t_[11] = now();
    decref(out);
    t_[12] = now();
  }

  void preview() {
    blend_op op;
    for (int i = 0; i < ABMIX_KEYERS; ++i) {
      bool wanted;
      {
        std::lock_guard<std::mutex> g(in_->state_mutex);
        // Only keyers with a ramp count of 0 are previewed, since the others are already in the
        // program picture or on their way.
        wanted = in_->state.DSK[i].prv != 0 && in_->state.DSK[i].alpha_cnt == 0;
      }
      if (!wanted) continue;
      int f = vantrel_elements_matrix_get_output(m_, in_->DSK[i]);
      if (f >= 0) blend_op_append(&op, f, full_, full_, NAN);
    }
    // No keyer to add: preset_ goes out as preview just as it is.
    if (op.src_cnt == 0) return;
    // From here op owns the reference held by preset_. That is why preset_ is set to -1 or to the
    // new frame below: keeping the old index would release it a second time in pass.
    blend_op_append(&op, preset_, full_, full_, NAN);
    int p = free_frame("PRV", &prv_logged_);
    if (p < 0) {
      release_sources(op);
      preset_ = -1;
      return;
    }
    if (preset_ >= 0) memcpy(audio_of(p), audio_of(preset_), MATRIX_AUDIO_BYTES);
    preset_ = p;
    if (!blend_into(&op, p, "PRV")) {
      decref(p);
      preset_ = -1;
    }
    release_sources(op);
  }

  // One pass; false once the device is lost or a stop came during the wait.
  bool pass() {
    overrun_report();
    if (!wait_tick()) return false;
    blend_op op;
    ab_state ab;
    preset_ = -1;
    {
      std::lock_guard<std::mutex> g(in_->state_mutex);
      t_[1] = now();
      keyer_pass(&op);
      ab_pass(&op);
      ab = in_->state.ab;
    }
    t_[4] = now();
    if (in_->debug)
      log_msg(LOG_DIAG, "%s:%d: op.src_cnt=%d, cnt=%ld, last=%ld}", "main", __LINE__, op.src_cnt,
              static_cast<long>(tick_), static_cast<long>(tick_time_));
    // Nothing is visible, so PGM and PRV get no new frame in this pass; a transparent A may still
    // sit in preset_ and must be dropped.
    if (op.src_cnt == 0) {
      decref(preset_);
      return true;
    }
    // Releases the sources in op, but the preview picture survives because preset_ holds its own
    // reference.
    program(&op, ab);
    preview();
    vantrel_elements_matrix_set_input(m_, in_->PRV, preset_);
    decref(preset_);
    t_[13] = now();
    oxtel_cb_video_tallies(in_, 0);
    if (lost_) {
      // Stopped like by a signal, so the shutdown runs in its usual order.
      log_msg(LOG_ERROR, "%s: the GPU is lost, stopping", "main");
      kill(getpid(), SIGTERM);
      return false;
    }
    return true;
  }

  mixer_instance* in_;
  // Has to stay declared before full_, fields_ and samples_, whose initial values are read through
  // it. They are fixed for the whole run.
  vantrel_elements_matrix* m_;
  elements_stream stream_;
  const int32_t full_;
  const bool fields_;
  const int samples_;
  Audio audio_a_{}, audio_b_{}, zero_{};
  // The preview frame, or -1; from 0 up it stands for one reference held by the loop.
  int preset_ = -1;
  uint64_t tick_ = 0;
  uint64_t tick_time_ = 0;
  uint64_t t_[STEPS] = {};
  // One flag per output, so a shortage logged for PGM doesn't silence the one for PRV.
  bool pgm_logged_ = false;
  bool prv_logged_ = false;
  bool lost_ = false;
};

}  // namespace

int mixer_frame_loop(mixer_instance* in, elements_stream stream) {
  // The loop-local values (audio copies, step times) are large: keep them
  // off the stack.
  auto loop = std::make_unique<FrameLoop>(in, stream);
  return loop->run();
}
