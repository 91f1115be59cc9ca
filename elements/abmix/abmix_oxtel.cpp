#include "abmix_oxtel.h"

#include "log.h"

namespace {

using Guard = std::lock_guard<std::mutex>;

mixer_instance* instance_of(oxtel_cmd_ctx* cmd) { return static_cast<mixer_instance*>(cmd->user); }

int duration_or_default(int dur) { return dur > 0 ? dur : ABMIX_DEFAULT_DURATION; }

int set_ab(oxtel_cmd_ctx* cmd, int command, int dur, bool fade) {
  mixer_instance* in = instance_of(cmd);
  Guard g(in->state_mutex);
  in->state.ab.cmd = command;
  if (fade) in->state.ab.fade_dur = duration_or_default(dur);
  return 0;
}

int _CutA(oxtel_cmd_ctx* cmd, const oxtel_args*) {
  log_msg(LOG_ERROR, "%s", __func__);
  return set_ab(cmd, 'A', 0, false);
}
int _CutB(oxtel_cmd_ctx* cmd, const oxtel_args*) {
  log_msg(LOG_ERROR, "%s", __func__);
  return set_ab(cmd, 'B', 0, false);
}
int _CutAB(oxtel_cmd_ctx* cmd, const oxtel_args*) {
  log_msg(LOG_ERROR, "%s", __func__);
  return set_ab(cmd, 'C', 0, false);
}
int _FadeA(oxtel_cmd_ctx* cmd, const oxtel_args* a) {
  log_msg(LOG_ERROR, "%s: dur=%d", __func__, a->a[0].i);
  return set_ab(cmd, 'a', a->a[0].i, true);
}
int _FadeB(oxtel_cmd_ctx* cmd, const oxtel_args* a) {
  log_msg(LOG_ERROR, "%s: dur=%d", __func__, a->a[0].i);
  return set_ab(cmd, 'b', a->a[0].i, true);
}
int _FadeAB(oxtel_cmd_ctx* cmd, const oxtel_args* a) {
  log_msg(LOG_ERROR, "%s: dur=%d", __func__, a->a[0].i);
  return set_ab(cmd, 'c', a->a[0].i, true);
}

int _CutKeyer(oxtel_cmd_ctx* cmd, const oxtel_args* a) {
  int layer = a->a[0].i, dir = a->a[1].i;
  log_msg(LOG_ERROR, "%s: layer=%d, dir=%d", __func__, layer, dir);
  if (layer < 0 || layer >= ABMIX_KEYERS) return 0;
  mixer_instance* in = instance_of(cmd);
  Guard g(in->state_mutex);
  in->state.DSK[layer].cmd = 'C';
  in->state.DSK[layer].cmd_dir = dir;
  return 0;
}

int _FadeKeyer(oxtel_cmd_ctx* cmd, const oxtel_args* a) {
  int layer = a->a[0].i, dir = a->a[1].i, dur = a->a[2].i;
  log_msg(LOG_ERROR, "%s: layer=%d, dir=%d, dur=%d", __func__, layer, dir, dur);
  if (layer < 0 || layer >= ABMIX_KEYERS) return 0;
  mixer_instance* in = instance_of(cmd);
  Guard g(in->state_mutex);
  keyer_state& k = in->state.DSK[layer];
  k.cmd = 'F';
  k.cmd_dir = dir;
  k.cmd_dur = duration_or_default(dur);
  return 0;
}

int _EnquireVideoTallies(oxtel_cmd_ctx* cmd, const oxtel_args*) {
  mixer_instance* in = instance_of(cmd);
  Guard g(in->state_mutex);
  int ena = in->oxtel.tallies.ena;
  log_msg(LOG_ERROR, "%s: instance->oxtel.video_tallies.ena=%d", __func__, ena);
  oxtel_send_video_tallies_state(cmd->ctx, ena);
  return 0;
}

int _EnableVideoTallies(oxtel_cmd_ctx* cmd, const oxtel_args* a) {
  mixer_instance* in = instance_of(cmd);
  log_msg(LOG_ERROR, "%s: ena=%d", __func__, a->a[0].i);
  {
    Guard g(in->state_mutex);
    in->oxtel.tallies.ena = a->a[0].i;
  }
  oxtel_cb_video_tallies(in, 1);
  return 0;
}

int _SelectMixerInput(oxtel_cmd_ctx* cmd, const oxtel_args* a) {
  mixer_instance* in = instance_of(cmd);
  int input = a->a[0].i, source = a->a[1].i, r = -34;
  if (input >= 0 && input <= 1 && source >= 0 && source < ABMIX_SOURCES) {
    Guard g(in->state_mutex);
    in->amend++;
    (input == 0 ? in->state.ab.inp_a : in->state.ab.inp_b) = source;
    r = 0;
  }
  log_msg(LOG_ERROR, "%s: mixer_input=%d, video_source=%d, r=%d", __func__, input, source, r);
  return r;
}

int _EnquireMixerInput(oxtel_cmd_ctx* cmd, const oxtel_args* a) {
  mixer_instance* in = instance_of(cmd);
  int input = a->a[0].i == 1 ? 1 : 0;
  Guard g(in->state_mutex);
  oxtel_send_mixer_input(cmd->ctx, input, input == 0 ? in->state.ab.inp_a : in->state.ab.inp_b);
  return 0;
}

oxtel_ops make_ops() {
  oxtel_ops ops{};
  ops.slot[4] = _CutA;
  ops.slot[5] = _CutB;
  ops.slot[6] = _CutAB;
  ops.slot[7] = _FadeA;
  ops.slot[8] = _FadeB;
  ops.slot[9] = _FadeAB;
  ops.slot[10] = _CutKeyer;
  ops.slot[11] = _FadeKeyer;
  ops.slot[12] = _EnquireVideoTallies;
  ops.slot[13] = _EnableVideoTallies;
  ops.slot[26] = _SelectMixerInput;
  ops.slot[27] = _EnquireMixerInput;
  return ops;
}

// 0 off (or both counts 0), 1 fully on, 2 in between.
int keyer_tally(const keyer_state& k) {
  if (k.alpha_cnt == 0) return 0;
  return k.alpha_cnt == k.alpha_dur ? 1 : 2;
}

// 0 A on air, 1 B on air (also with both counts 0), 2 in between.
int ab_tally(const ab_state& ab) {
  if (ab.alpha_cnt == 0) return 1;
  return ab.alpha_cnt == ab.alpha_dur ? 0 : 2;
}

}  // namespace

const oxtel_ops* abmix_oxtel_ops() {
  static const oxtel_ops ops = make_ops();
  return &ops;
}

int oxtel_recv_cb(oxtel_ctx* ctx, int, void* user, char* msg, int len) {
  log_msg(LOG_ERROR, "%s: |%s|", __func__, msg);
  oxtel_cmd_ctx cmd{ctx, user, msg, len};
  oxtel_cmd_parser_cb(abmix_oxtel_ops(), &cmd, msg, len);
  return 0;
}

void oxtel_cb_video_tallies(mixer_instance* in, int force) {
  Guard g(in->state_mutex);
  video_tallies& t = in->oxtel.tallies;
  oxtel_ctx* ctx = &in->oxtel.ctx;
  const abmix_state& s = in->state;
  int ab = ab_tally(s.ab);
  int keyers[ABMIX_KEYERS];
  for (int i = 0; i < ABMIX_KEYERS; ++i) keyers[i] = keyer_tally(s.DSK[i]);
  const bool send = force || t.ena;
  if (force || ab != t.last_ab || keyers[0] != t.last_keyers[0] || keyers[1] != t.last_keyers[1]) {
    log_msg(LOG_ERROR, "%s:%d force=%d, instance->oxtel.video_tallies.ena=%d", __func__, __LINE__, force, t.ena);
    if (send) oxtel_send_video_tallies(ctx, ab, keyers[0], keyers[1]);
  }
  // Oxtel names keyers by one hexadecimal digit: 0..15.
  for (int i = 0; i < 16; ++i) {
    if ((force || keyers[i] != t.last_keyers[i]) && send) oxtel_send_keyer_tally(ctx, i, keyers[i]);
  }
  t.last_ab = ab;
  for (int i = 0; i < ABMIX_KEYERS; ++i) t.last_keyers[i] = static_cast<uint8_t>(keyers[i]);
}
