/*
 * Fills the control record with its starting values and range-checks a record that came from
 * outside. The check walks the keyers in order, then the A/B part, and stops at the first bad
 * field, returning its name and passing its number through value. For a good record, value is left
 * untouched.
 */
#include "abmix_state.h"

#include <cmath>
#include <cstring>

void abmix_state_defaults(abmix_state* s) {
  memset(s, 0, sizeof *s);
  for (auto& k : s->DSK) {
    k.alpha_dur = ABMIX_DEFAULT_DURATION;
    // The zero left by memset would mean 0 dB, which is unity gain, so "no audio" has to be set
    // explicitly.
    k.audio_ctl = std::nanf("");
  }
  s->ab.alpha_cnt = ABMIX_DEFAULT_DURATION;
  s->ab.alpha_dur = ABMIX_DEFAULT_DURATION;
}

namespace {

// Checks of the position fields that every record (keyer or A/B) has; the
// frame loop divides by alpha_dur and by the duration a pending fade brings.
const char* transition_invalid(int32_t cnt, int32_t dir, int32_t dur, bool fade_pending, int32_t fade_dur,
                               const char* fade_field, int* value) {
  // The comma expression stores the offending number before the name is returned. The duration is
  // checked first because it is the upper limit for the count: with duration 25, a count of 30
  // fails.
  if (dur < 1) return *value = dur, "alpha_dur";
  if (cnt < 0 || cnt > dur) return *value = cnt, "alpha_cnt";
  if (dir < -1 || dir > 1) return *value = dir, "alpha_dir";
  // A fade duration of 0 passes while no fade is pending, as in the default record.
  if (fade_pending && fade_dur < 1) return *value = fade_dur, fade_field;
  return nullptr;
}

}  // namespace

std::string abmix_state_invalid_field(const abmix_state& s, int* value) {
  for (int i = 0; i < ABMIX_KEYERS; ++i) {
    const keyer_state& k = s.DSK[i];
    std::string prefix = "DSK[" + std::to_string(i) + "].";
    if (const char* f = transition_invalid(k.alpha_cnt, k.alpha_dir, k.alpha_dur, k.cmd == 'F', k.cmd_dur, "cmd_dur",
                                           value))
      return prefix + f;
    if (k.cmd != 0 && k.cmd != 'C' && k.cmd != 'F') return *value = k.cmd, prefix + "cmd";
    if (k.cmd_dir < 0 || k.cmd_dir > 2) return *value = k.cmd_dir, prefix + "cmd_dir";
    if (k.prv != 0 && k.prv != 1) return *value = k.prv, prefix + "prv";
  }
  const ab_state& ab = s.ab;
  bool fade = ab.cmd == 'a' || ab.cmd == 'b' || ab.cmd == 'c';
  if (const char* f = transition_invalid(ab.alpha_cnt, ab.alpha_dir, ab.alpha_dur, fade, ab.fade_dur, "fade_dur", value))
    return std::string("ab.") + f;
  bool known = ab.cmd == 0;
  for (const char* c = "ABCabc"; *c; ++c) known = known || ab.cmd == *c;
  if (!known) return *value = ab.cmd, "ab.cmd";
  if (ab.inp_a < 0 || ab.inp_a >= ABMIX_SOURCES) return *value = ab.inp_a, "ab.inp_a";
  if (ab.inp_b < 0 || ab.inp_b >= ABMIX_SOURCES) return *value = ab.inp_b, "ab.inp_b";
  return "";
}
