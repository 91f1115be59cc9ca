/*
 * Translates Oxtel messages into mixer commands and reports on-air changes back to controllers. A
 * message goes from oxtel_recv_cb through the parser and the slot table to a handler, which finds
 * the instance in the command context and either calls an abmix_ command function or works on the
 * instance itself under state_mutex. The tally reporter reduces each transition count to a small
 * code and compares it with the last one, so an unforced report sends only what changed.
 */
#include "abmix_oxtel.h"

#include "abmix_commands.h"

#include "log.h"

namespace {

using Guard = std::lock_guard<std::mutex>;

// The cast holds only while the transport's user data is the instance, as main sets it.
mixer_instance* instance_of(oxtel_cmd_ctx* cmd) { return static_cast<mixer_instance*>(cmd->user); }

// Capital letters stand for cuts and small letters for fades, the same codes that abmix_ab_command
// reads from ab_state::cmd.
int _CutA(oxtel_cmd_ctx* cmd, const oxtel_args*) {
  log_msg(LOG_ERROR, "%s", __func__);
  abmix_ab_cut(instance_of(cmd), 'A');
  return 0;
}
int _CutB(oxtel_cmd_ctx* cmd, const oxtel_args*) {
  log_msg(LOG_ERROR, "%s", __func__);
  abmix_ab_cut(instance_of(cmd), 'B');
  return 0;
}
int _CutAB(oxtel_cmd_ctx* cmd, const oxtel_args*) {
  log_msg(LOG_ERROR, "%s", __func__);
  abmix_ab_cut(instance_of(cmd), 'C');
  return 0;
}
int _FadeA(oxtel_cmd_ctx* cmd, const oxtel_args* a) {
  log_msg(LOG_ERROR, "%s: dur=%d", __func__, a->a[0].i);
  abmix_ab_fade(instance_of(cmd), 'a', a->a[0].i);
  return 0;
}
int _FadeB(oxtel_cmd_ctx* cmd, const oxtel_args* a) {
  log_msg(LOG_ERROR, "%s: dur=%d", __func__, a->a[0].i);
  abmix_ab_fade(instance_of(cmd), 'b', a->a[0].i);
  return 0;
}
int _FadeAB(oxtel_cmd_ctx* cmd, const oxtel_args* a) {
  log_msg(LOG_ERROR, "%s: dur=%d", __func__, a->a[0].i);
  abmix_ab_fade(instance_of(cmd), 'c', a->a[0].i);
  return 0;
}

int _CutKeyer(oxtel_cmd_ctx* cmd, const oxtel_args* a) {
  log_msg(LOG_ERROR, "%s: layer=%d, dir=%d", __func__, a->a[0].i, a->a[1].i);
  abmix_cut_keyer(instance_of(cmd), a->a[0].i, a->a[1].i);
  return 0;
}

int _FadeKeyer(oxtel_cmd_ctx* cmd, const oxtel_args* a) {
  log_msg(LOG_ERROR, "%s: layer=%d, dir=%d, dur=%d", __func__, a->a[0].i, a->a[1].i, a->a[2].i);
  abmix_fade_keyer(instance_of(cmd), a->a[0].i, a->a[1].i, a->a[2].i);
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
  // This call takes state_mutex itself, and the mutex is not recursive, so the block above must
  // have released it first. It is forced, so the full set of tallies goes out even when the
  // request switched them off.
  oxtel_cb_video_tallies(in, 1);
  return 0;
}

int _SelectMixerInput(oxtel_cmd_ctx* cmd, const oxtel_args* a) {
  int input = a->a[0].i, source = a->a[1].i;
  int r = abmix_select_input(instance_of(cmd), input, source);
  log_msg(LOG_ERROR, "%s: mixer_input=%d, video_source=%d, r=%d", __func__, input, source, r);
  // The other handlers return 0; this one passes the command's result back to the parser.
  return r;
}

int _EnquireMixerInput(oxtel_cmd_ctx* cmd, const oxtel_args* a) {
  mixer_instance* in = instance_of(cmd);
  // Any number other than 1 is answered as input 0, the A side.
  int input = a->a[0].i == 1 ? 1 : 0;
  Guard g(in->state_mutex);
  oxtel_send_mixer_input(cmd->ctx, input, input == 0 ? in->state.ab.inp_a : in->state.ab.inp_b);
  return 0;
}

oxtel_ops make_ops() {
  // Value-initialised, so slots without a handler stay null.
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
  // Zero is tested first so that 0 of 0 counts as off. With a duration of 25, count 12 gives 2 and
  // count 25 gives 1.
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
  // Built once on first use and kept for the life of the program, so the returned pointer stays
  // valid.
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
  // Held through the sends too, so the comparison, the messages and the stored last values all
  // belong to one state even if two threads report at once.
  Guard g(in->state_mutex);
  video_tallies& t = in->oxtel.tallies;
  oxtel_ctx* ctx = &in->oxtel.ctx;
  const abmix_state& s = in->state;
  int ab = ab_tally(s.ab);
  int keyers[ABMIX_KEYERS];
  for (int i = 0; i < ABMIX_KEYERS; ++i) keyers[i] = keyer_tally(s.DSK[i]);
  const bool send = force || t.ena;
  // This message carries the A/B code and keyers 0 and 1, so without force a change in one of
  // these three is what triggers it.
  if (force || ab != t.last_ab || keyers[0] != t.last_keyers[0] || keyers[1] != t.last_keyers[1]) {
    log_msg(LOG_ERROR, "%s:%d force=%d, instance->oxtel.video_tallies.ena=%d", __func__, __LINE__, force, t.ena);
    if (send) oxtel_send_video_tallies(ctx, ab, keyers[0], keyers[1]);
  }
  // Oxtel names keyers by one hexadecimal digit: 0..15.
  for (int i = 0; i < 16; ++i) {
    // A keyer fading in over 25 frames is sent once as 2 when it starts; counts 2 to 24 keep that
    // code and send nothing, and count 25 sends 1.
    if ((force || keyers[i] != t.last_keyers[i]) && send) oxtel_send_keyer_tally(ctx, i, keyers[i]);
  }
  // Stored even when nothing was sent, so a change made while tallies were off is not reported
  // later as a new one.
  t.last_ab = ab;
  for (int i = 0; i < ABMIX_KEYERS; ++i) t.last_keyers[i] = static_cast<uint8_t>(keyers[i]);
}
