/*
 * Records operators' requests in the shared state, each under state_mutex, so a caller returns
 * without waiting for a frame. A cut or fade overwrites one still pending for the same keyer or
 * the A/B pair.
 */
#include "abmix_commands.h"

namespace {

using Guard = std::lock_guard<std::mutex>;

bool keyer_ok(int layer) { return layer >= 0 && layer < ABMIX_KEYERS; }
int duration_or_default(int dur) { return dur > 0 ? dur : ABMIX_DEFAULT_DURATION; }

}  // namespace

void abmix_cut_keyer(mixer_instance* in, int layer, int dir) {
  if (!keyer_ok(layer)) return;
  Guard g(in->state_mutex);
  in->state.DSK[layer].cmd = 'C';
  in->state.DSK[layer].cmd_dir = dir;
}

void abmix_fade_keyer(mixer_instance* in, int layer, int dir, int dur) {
  if (!keyer_ok(layer)) return;
  Guard g(in->state_mutex);
  keyer_state& k = in->state.DSK[layer];
  k.cmd = 'F';
  k.cmd_dir = dir;
  k.cmd_dur = duration_or_default(dur);
}

void abmix_ab_cut(mixer_instance* in, int cmd) {
  Guard g(in->state_mutex);
  in->state.ab.cmd = cmd;
}

void abmix_ab_fade(mixer_instance* in, int cmd, int dur) {
  Guard g(in->state_mutex);
  in->state.ab.cmd = cmd;
  in->state.ab.fade_dur = duration_or_default(dur);
}

int abmix_select_input(mixer_instance* in, int input, int source) {
  if (input < 0 || input > 1 || source < 0 || source >= ABMIX_SOURCES) return -34;
  Guard g(in->state_mutex);
  // The new source is in force at once, so it is counted here; an A/B cut or fade is counted when
  // the frame loop carries it out.
  in->amend++;
  (input == 0 ? in->state.ab.inp_a : in->state.ab.inp_b) = source;
  return 0;
}
