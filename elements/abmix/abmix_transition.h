// The arithmetic of one frame of the mixer: how pending commands start or
// reverse transitions, how counts ramp one step per frame (two in field
// mode), the layer alphas and audio gains of the blend sources, and the
// program audio. Pure functions of the state and their arguments, so every
// rule is testable without a matrix.
#pragma once
#include <cstdint>

#include "abmix_state.h"

// Keyers, A and B: every source a pass can blend.
constexpr int ABMIX_BLEND_SOURCES = ABMIX_KEYERS + 2;

// One source of a pass, front-most first.
struct blend_src {
  int32_t frame;      // matrix frame index (negative: none)
  uint32_t alpha0;    // layer alpha of the first field, 0..full alpha
  uint32_t alpha1;    // layer alpha of the second field
  const uint8_t* ptr; // the frame's mapped picture (nullptr: skipped by the blend)
  float gain;         // linear audio gain; NaN: the source's audio is not mixed
};

struct blend_op {
  int32_t src_cnt = 0;
  blend_src src[ABMIX_BLEND_SOURCES] = {};
};

// Appends a source; false (nothing appended) when the list is full.
bool blend_op_append(blend_op* op, int32_t frame, uint32_t alpha0, uint32_t alpha1, float gain);

// Carries out a keyer's pending command (cmd is 0 afterwards). False for a
// cut whose direction is not 0, 1 or 2: consumed without effect.
bool abmix_keyer_command(keyer_state* k);
// Carries out the A/B record's pending command (cmd is 0 afterwards).
void abmix_ab_command(ab_state* ab);

// The two field counts of this frame after one ramp step.
struct ramp_step {
  int32_t a0;
  int32_t a1;
  bool changed;  // alpha_cnt moved (the state file follows through amend)
};
// Moves alpha_cnt by alpha_dir (twice in field mode), clamping at 0 and at
// alpha_dur, where the transition ends (alpha_dir becomes 0).
ramp_step abmix_ramp(int32_t* alpha_cnt, int32_t* alpha_dir, int32_t alpha_dur, bool fields);

// One frame of keyer `layer`: its pending command (traced under --debug,
// where a cut of an unknown direction logs "BUG HERE") and its ramp. The
// amend counter rises for every command, also one that changed nothing,
// and for every move of alpha_cnt.
ramp_step abmix_keyer_frame(keyer_state* k, int layer, bool fields, int debug, uint64_t* amend);

// full x count / duration, formed in 64 bits; a duration below 1 counts
// as a finished cut (full alpha for any count above 0).
uint32_t abmix_layer_alpha(int32_t full, int32_t count, int32_t duration);
// 65535 for YUVA 16-bit, 255 for BGRA.
int32_t abmix_full_alpha(int32_t format);
// Linear gain of a keyer's audio level in dB; NaN stays NaN (not mixed).
float abmix_audio_gain(float audio_ctl);
// Sample frames per video frame at num/den, at most the frame's buffer.
int abmix_sample_count(int32_t rate_num, int32_t rate_den);

// One program sample: the A/B mix by the A/B position plus the keyers'
// contribution, saturated to the int16 range (NaN counts as 0).
int16_t abmix_mix_sample(int16_t a, int16_t b, int32_t ab_cnt, int32_t ab_dur, float keyers);

// The program audio of a pass: samples x 8 channels of out from the A and B
// copies and the sources' audio (src_audio[j] for op.src[j], nullptr for
// none). Sample frames from `samples` on are left as they are.
void abmix_mix_audio(int16_t* out, const int16_t* a, const int16_t* b, const ab_state& ab, const blend_op& op,
                     const int16_t* const* src_audio, int32_t full, int samples);
