/*
 * Computes one frame of the mixer's transitions and its program audio. A pending command sets a
 * new count, direction and duration, then the ramp moves the count; abmix_keyer_frame does both
 * for a keyer, while the A/B record has its command step and the shared ramp as separate calls.
 * Count over duration gives a layer alpha, and a blend_op carries alphas and gains to
 * abmix_mix_audio. Nothing here takes a lock, so callers must guard state that threads share.
 */
#include "abmix_transition.h"

#include <algorithm>
#include <cmath>

#include "log.h"
#include "matrix_layout.h"

bool blend_op_append(blend_op* op, int32_t frame, uint32_t alpha0, uint32_t alpha1, float gain) {
  if (op->src_cnt >= ABMIX_BLEND_SOURCES) return false;
  op->src[op->src_cnt++] = blend_src{frame, alpha0, alpha1, nullptr, gain};
  return true;
}

namespace {

// Reverses a running transition where it stands: count of old_dur becomes
// the same position of new_dur (both at least 1 from the commands).
int32_t rescale(int32_t count, int32_t new_dur, int32_t old_dur) {
  // Count 10 of 25 with a new duration of 50 becomes 20, the same 40 percent. Without a usable old
  // duration, any count above 0 goes to the full end.
  if (old_dur < 1) return count > 0 ? new_dur : 0;
  return static_cast<int32_t>(static_cast<int64_t>(count) * new_dur / old_dur);
}

}  // namespace

bool abmix_keyer_command(keyer_state* k) {
  bool ok = true;
  if (k->cmd == 'C') {
    // A cut toggle looks at the count alone, so a keyer part-way through a fade, say at 10 of 25,
    // goes off.
    if (k->cmd_dir == 0 || (k->cmd_dir == 2 && k->alpha_cnt != 0)) {
      k->alpha_cnt = 0;
      k->alpha_dir = 0;
    } else if (k->cmd_dir == 1 || (k->cmd_dir == 2 && k->alpha_cnt == 0)) {
      k->alpha_cnt = k->alpha_dur;
      k->alpha_dir = 0;
    } else {
      ok = false;
    }
  } else if (k->cmd == 'F') {
    // A fade with a given direction starts from the opposite end wherever the keyer stands: fading
    // out over 50 frames sets the count to 50.
    if (k->cmd_dir == 0 || (k->cmd_dir == 2 && k->alpha_dir == 0 && k->alpha_cnt != 0)) {
      k->alpha_cnt = k->cmd_dur;
      k->alpha_dir = -1;
      k->alpha_dur = k->cmd_dur;
    } else if (k->cmd_dir == 1 || (k->cmd_dir == 2 && k->alpha_dir == 0 && k->alpha_cnt == 0)) {
      k->alpha_cnt = 0;
      k->alpha_dir = 1;
      k->alpha_dur = k->cmd_dur;
    } else if (k->cmd_dir == 2) {
      // Only a toggle during a running fade gets here. Fading in at 10 of 25 with a new duration
      // of 50 turns into 20 of 50 on the way down, so the level does not jump.
      k->alpha_dir = -k->alpha_dir;
      k->alpha_cnt = rescale(k->alpha_cnt, k->cmd_dur, k->alpha_dur);
      k->alpha_dur = k->cmd_dur;
    }
  }
  // Cleared on every path, so a command is carried out once even if it had no effect.
  k->cmd = 0;
  return ok;
}

void abmix_ab_command(ab_state* ab) {
  const int32_t c = ab->cmd;
  // Branch order matters: 'C' at count 0 is taken here, so the next branch sees 'C' only with A
  // wholly or partly on and goes to B.
  if (c == 'A' || (c == 'C' && ab->alpha_cnt == 0)) {
    ab->alpha_cnt = ab->alpha_dur;
    ab->alpha_dir = 0;
  } else if (c == 'B' || c == 'C') {
    ab->alpha_cnt = 0;
    ab->alpha_dir = 0;
  } else if (c == 'a' || (c == 'c' && ab->alpha_dir == 0 && ab->alpha_cnt == 0)) {
    ab->alpha_cnt = 0;
    ab->alpha_dir = 1;
    ab->alpha_dur = ab->fade_dur;
  } else if (c == 'b' || (c == 'c' && ab->alpha_dir == 0)) {
    ab->alpha_cnt = ab->fade_dur;
    ab->alpha_dir = -1;
    ab->alpha_dur = ab->fade_dur;
  } else if (c == 'c') {
    ab->alpha_dir = -ab->alpha_dir;
    ab->alpha_cnt = rescale(ab->alpha_cnt, ab->fade_dur, ab->alpha_dur);
    ab->alpha_dur = ab->fade_dur;
  }
  ab->cmd = 0;
}

ramp_step abmix_ramp(int32_t* alpha_cnt, int32_t* alpha_dir, int32_t alpha_dur, bool fields) {
  if (*alpha_dir == 0) return {*alpha_cnt, *alpha_cnt, false};
  int64_t a0 = static_cast<int64_t>(*alpha_cnt) + *alpha_dir;
  int64_t a1 = a0 + (fields ? *alpha_dir : 0);
  if (a0 < 0 || a1 < 0) {
    a0 = std::max<int64_t>(a0, 0);
    a1 = std::max<int64_t>(a1, 0);
    *alpha_dir = 0;
  }
  // In field mode 24 of 25 steps to 25 and 26, clamped to 25 and 25. A count that lands exactly on
  // the end keeps its direction until the next step would pass it.
  if (a0 > alpha_dur || a1 > alpha_dur) {
    a0 = std::min<int64_t>(a0, alpha_dur);
    a1 = std::min<int64_t>(a1, alpha_dur);
    *alpha_dir = 0;
  }
  // The comparison needs the old count, so it comes before the store.
  ramp_step s{static_cast<int32_t>(a0), static_cast<int32_t>(a1), a1 != *alpha_cnt};
  *alpha_cnt = s.a1;
  return s;
}

ramp_step abmix_keyer_frame(keyer_state* k, int layer, bool fields, int debug, uint64_t* amend) {
  if (k->cmd != 0) {
    if (debug)
      log_msg(LOG_DIAG,
              "%s:%d: instance->state.DSK[%d].cmd=%c, instance->state.DSK[%d].cmd_dir=%d, "
              "instance->state.DSK[%d].cmd_dur=%d",
              "main", __LINE__, layer, k->cmd, layer, k->cmd_dir, layer, k->cmd_dur);
    if (!abmix_keyer_command(k) && debug) log_msg(LOG_DIAG, "%s:%d: BUG HERE", "main", __LINE__);
    ++*amend;
  }
  // Ramping after the command puts the first step of a new fade into the same frame: a fade-in
  // starts at 1, not 0.
  ramp_step s = abmix_ramp(&k->alpha_cnt, &k->alpha_dir, k->alpha_dur, fields);
  if (s.changed) ++*amend;
  return s;
}

uint32_t abmix_layer_alpha(int32_t full, int32_t count, int32_t duration) {
  if (count <= 0) return 0;
  if (duration < 1 || count >= duration) return static_cast<uint32_t>(full);
  // For example, 255 at 10 of 25 gives 102.
  return static_cast<uint32_t>(static_cast<int64_t>(full) * count / duration);
}

int32_t abmix_full_alpha(int32_t format) { return format == MATRIX_FORMAT_YUVA16 ? 65535 : 255; }

float abmix_audio_gain(float audio_ctl) {
  if (std::isnan(audio_ctl)) return audio_ctl;
  return static_cast<float>(std::pow(10.0, static_cast<double>(audio_ctl) / 20.0));
}

int abmix_sample_count(int32_t rate_num, int32_t rate_den) {
  if (rate_num <= 0 || rate_den <= 0) return 0;
  // A 25/1 rate gives 1920; 30000/1001 gives 1601.6, cut to 1601.
  int64_t n = static_cast<int64_t>(rate_den) * 48000 / rate_num;
  return static_cast<int>(std::min<int64_t>(n, MATRIX_AUDIO_SAMPLES));
}

int16_t abmix_mix_sample(int16_t a, int16_t b, int32_t ab_cnt, int32_t ab_dur, float keyers) {
  int64_t base;
  if (ab_dur < 1) {
    base = ab_cnt > 0 ? a : b;
  } else {
    const int64_t wa = std::clamp<int64_t>(ab_cnt, 0, 65535);
    const int64_t wb = static_cast<int64_t>(ab_dur) - ab_cnt;
    // With a = 1000, b = 500 and count 10 of 25, the weights are 10 and 15 and the result is 700.
    base = (a * wa + b * wb) / ab_dur;
  }
  double sum = static_cast<double>(base) + (std::isnan(keyers) ? 0.0 : std::trunc(static_cast<double>(keyers)));
  // Clamped while still a double, so a loud sum saturates before it is narrowed to 16 bits.
  return static_cast<int16_t>(std::clamp(sum, -32768.0, 32767.0));
}

void abmix_mix_audio(int16_t* out, const int16_t* a, const int16_t* b, const ab_state& ab, const blend_op& op,
                     const int16_t* const* src_audio, int32_t full, int samples) {
  const int n = std::min(samples, MATRIX_AUDIO_SAMPLES) * MATRIX_AUDIO_CHANNELS;
  // Doubled because the two field alphas are added: 102 and 112 at full 255 give 214/510, about
  // 0.42.
  const float scale = 2.0f * static_cast<float>(full);
  for (int i = 0; i < n; ++i) {
    float acc = 0.0f;
    for (int j = 0; j < op.src_cnt; ++j) {
      const blend_src& s = op.src[j];
      // One NaN gain would turn the whole sum into NaN, and abmix_mix_sample would then drop every
      // keyer from that sample.
      if (std::isnan(s.gain) || (s.alpha0 == 0 && s.alpha1 == 0) || !src_audio[j]) continue;
      const float x = static_cast<float>(src_audio[j][i]);
      acc += s.gain * (x * (static_cast<float>(s.alpha0) + static_cast<float>(s.alpha1)) / scale);
    }
    out[i] = abmix_mix_sample(a[i], b[i], ab.alpha_cnt, ab.alpha_dur, acc);
  }
}
