/*
 * Answers remote calls to the mixer: a handler unpacks its parameters, works on the instance it
 * receives as server data, and replies with an int or, for GetStat, a struct. Cuts, fades and
 * input selection go through the abmix_commands functions, while gain and preview flags are
 * written here under state_mutex. A handler that can't unpack its parameters returns null and
 * leaves the fault in env. The order of calls is ctl_init, then ctl_thread, which serves until
 * ctl_stop and then releases the server.
 */
#include "abmix_ctl.h"

#include "abmix_commands.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "global_client.h"
#include "log.h"
#include "rpc_server.h"
#include "xr.h"

namespace {

using Guard = std::lock_guard<std::mutex>;

mixer_instance* instance_of(void* data) { return static_cast<mixer_instance*>(data); }
RpcServer* server(mixer_instance* in) { return static_cast<RpcServer*>(in->control); }

bool keyer_ok(int layer) { return layer >= 0 && layer < ABMIX_KEYERS; }

// Uses an environment of its own, so a failed size query gives -1 without leaving a fault in the
// caller's reply.
int array_size(xmlrpc_value* params) {
  XrEnv e;
  int n = xmlrpc_array_size(e.get(), params);
  return e.failed() ? -1 : n;
}

xmlrpc_value* int_reply(xmlrpc_env* env, int v) { return xmlrpc_int_new(env, v); }

// The A/B cuts and fades: the command, and for a fade its duration (one
// optional int; 25 when it is missing or below 1).
xmlrpc_value* ab_command(xmlrpc_env* env, xmlrpc_value* params, void* data, int cmd, bool fade, const char* who) {
  mixer_instance* in = instance_of(data);
  if (!fade) {
    abmix_ab_cut(in, cmd);
    return int_reply(env, 0);
  }
  // Stays 0 when the call has no parameter, which abmix_ab_fade turns into the default of 25. A
  // parameter that is present but not an int is refused instead.
  int dur = 0;
  if (array_size(params) > 0 && !xr_decompose(env, params, "(i)", &dur)) {
    log_msg(LOG_ERROR, "%s: xmlrpc_decompose_value(i): dur", who);
    return nullptr;
  }
  abmix_ab_fade(in, cmd, dur);
  return int_reply(env, 0);
}

// The handlers from here to FadeAB differ only in command letter and fade flag; __func__ gives
// ab_command the name to log.
xmlrpc_value* ctl_method_CutA(xmlrpc_env* env, xmlrpc_value* p, void* data, void*) {
  return ab_command(env, p, data, 'A', false, __func__);
}
xmlrpc_value* ctl_method_CutB(xmlrpc_env* env, xmlrpc_value* p, void* data, void*) {
  return ab_command(env, p, data, 'B', false, __func__);
}
xmlrpc_value* ctl_method_CutAB(xmlrpc_env* env, xmlrpc_value* p, void* data, void*) {
  return ab_command(env, p, data, 'C', false, __func__);
}
xmlrpc_value* ctl_method_FadeA(xmlrpc_env* env, xmlrpc_value* p, void* data, void*) {
  return ab_command(env, p, data, 'a', true, __func__);
}
xmlrpc_value* ctl_method_FadeB(xmlrpc_env* env, xmlrpc_value* p, void* data, void*) {
  return ab_command(env, p, data, 'b', true, __func__);
}
xmlrpc_value* ctl_method_FadeAB(xmlrpc_env* env, xmlrpc_value* p, void* data, void*) {
  return ab_command(env, p, data, 'c', true, __func__);
}

xmlrpc_value* ctl_method_CutKeyer(xmlrpc_env* env, xmlrpc_value* params, void* data, void*) {
  mixer_instance* in = instance_of(data);
  int layer = 0, dir = 0;
  if (!xr_decompose(env, params, "(ii)", &layer, &dir)) {
    log_msg(LOG_ERROR, "xmlrpc_decompose_value(ii): layer, direction");
    return nullptr;
  }
  // A layer outside 0..31 is dropped in there, and the caller still gets 0.
  abmix_cut_keyer(in, layer, dir);
  return int_reply(env, 0);
}

xmlrpc_value* ctl_method_FadeKeyer(xmlrpc_env* env, xmlrpc_value* params, void* data, void*) {
  mixer_instance* in = instance_of(data);
  int layer = 0, dir = 0, dur = 0;
  if (!xr_decompose(env, params, "(iii)", &layer, &dir, &dur)) {
    // The failed three-int attempt left its fault in env. It has to be cleared before the two-int
    // form is tried, or a valid call would still be answered with a fault. So (3, 1) ends up as
    // layer 3, direction 1 and a duration of 0, which becomes 25.
    xmlrpc_env_clean(env);
    xmlrpc_env_init(env);
    dur = 0;
    if (!xr_decompose(env, params, "(ii)", &layer, &dir)) {
      log_msg(LOG_ERROR, "xmlrpc_decompose_value(ii): layer, direction");
      return nullptr;
    }
  }
  abmix_fade_keyer(in, layer, dir, dur);
  return int_reply(env, 0);
}

xmlrpc_value* ctl_method_AudioCtl(xmlrpc_env* env, xmlrpc_value* params, void* data, void*) {
  mixer_instance* in = instance_of(data);
  int layer = 0;
  XrStr gain;
  if (!xr_decompose(env, params, "(is)", &layer, gain.out())) {
    log_msg(LOG_ERROR, "%s:%d: xmlrpc_decompose_value(): %s (%d)", __func__, __LINE__, env->fault_string,
            env->fault_code);
    return nullptr;
  }
  if (keyer_ok(layer)) {
    // An empty string means no gain set and is stored as NaN, which gain_text turns back into an
    // empty string. Text that doesn't start with a number counts as 0, because that is what atof
    // returns.
    float v = *gain.c_str() ? static_cast<float>(atof(gain.c_str())) : std::nanf("");
    Guard g(in->state_mutex);
    in->state.DSK[layer].audio_ctl = v;
    in->amend++;
  }
  return int_reply(env, 0);
}

xmlrpc_value* ctl_method_PrvKeyer(xmlrpc_env* env, xmlrpc_value* params, void* data, void*) {
  mixer_instance* in = instance_of(data);
  int layer = 0, prv = 0;
  if (!xr_decompose(env, params, "(ii)", &layer, &prv)) {
    log_msg(LOG_ERROR, "%s: xmlrpc_decompose_value(ii): layer, prv", __func__);
    return nullptr;
  }
  if (keyer_ok(layer)) {
    Guard g(in->state_mutex);
    int32_t& flag = in->state.DSK[layer].prv;
    // A negative prv toggles, a positive one sets, and 0 clears. The toggle works as 1 - flag, so
    // the flag has to stay 0 or 1: that is why a prv of 7 is stored as 1.
    flag = prv < 0 ? 1 - flag : (prv > 0 ? 1 : 0);
    in->amend++;
  }
  return int_reply(env, 0);
}

xmlrpc_value* ctl_method_SelMixInp(xmlrpc_env* env, xmlrpc_value* params, void* data, void*) {
  mixer_instance* in = instance_of(data);
  int input = 0, source = 0;
  if (!xr_decompose(env, params, "(ii)", &input, &source)) {
    log_msg(LOG_ERROR, "%s:%d: xmlrpc_decompose_value(): %s (%d)", __func__, __LINE__, env->fault_string,
            env->fault_code);
    return nullptr;
  }
  // A bad input or source comes back as the value -34 in a normal reply, not as a fault.
  return int_reply(env, abmix_select_input(in, input, source));
}

// Collects one member from an array of structs: v points at that member in the first element, and
// stride is the size of a whole element in bytes, hence the char pointer arithmetic.
xmlrpc_value* int_array(xmlrpc_env* env, const int32_t* v, int n, size_t stride) {
  xmlrpc_value* a = xmlrpc_array_new(env);
  const auto* p = reinterpret_cast<const char*>(v);
  for (int i = 0; i < n; ++i) xr_array_append(env, a, xmlrpc_int_new(env, *reinterpret_cast<const int32_t*>(p + i * stride)));
  return a;
}

// One decimal, with a plus sign for gains above zero: 3 gives "+3.0", -6 gives "-6.0" and 0 gives
// "0.0".
std::string gain_text(float v) {
  if (std::isnan(v)) return "";
  char buf[64];
  snprintf(buf, sizeof buf, "%s%.1f", v > 0 ? "+" : "", static_cast<double>(v));
  return buf;
}

xmlrpc_value* ctl_method_GetStat(xmlrpc_env* env, xmlrpc_value*, void* data, void*) {
  mixer_instance* in = instance_of(data);
  abmix_state s;
  uint64_t amend;
  {
    // Copies everything in one locked step, so the reply describes a single moment and the frame
    // loop doesn't wait while the reply is built.
    Guard g(in->state_mutex);
    s = in->state;
    amend = in->amend;
  }
  const size_t stride = sizeof(keyer_state);
  xmlrpc_value* r = xmlrpc_struct_new(env);
  // The reply carries just the low 32 bits as a signed int: after 2147483647 it turns negative,
  // and later it passes through 0 again. Two readings can be compared for change, but not for
  // order.
  xr_struct_set_int(env, r, "amend", static_cast<int>(static_cast<uint32_t>(amend)));
  xr_struct_set_int(env, r, "alpha_cnt", s.ab.alpha_cnt);
  xr_struct_set_int(env, r, "alpha_dir", s.ab.alpha_dir);
  xr_struct_set_int(env, r, "alpha_dur", s.ab.alpha_dur);
  xr_struct_set(env, r, "alpha_cnts", int_array(env, &s.DSK[0].alpha_cnt, ABMIX_KEYERS, stride));
  xr_struct_set(env, r, "alpha_dirs", int_array(env, &s.DSK[0].alpha_dir, ABMIX_KEYERS, stride));
  xr_struct_set(env, r, "alpha_durs", int_array(env, &s.DSK[0].alpha_dur, ABMIX_KEYERS, stride));
  xmlrpc_value* gains = xmlrpc_array_new(env);
  for (const auto& k : s.DSK) xr_array_append(env, gains, xr_string_new(env, gain_text(k.audio_ctl)));
  xr_struct_set(env, r, "audio_ctls", gains);
  xr_struct_set(env, r, "alpha_prvs", int_array(env, &s.DSK[0].prv, ABMIX_KEYERS, stride));
  xr_struct_set_int(env, r, "inp_a", s.ab.inp_a);
  xr_struct_set_int(env, r, "inp_b", s.ab.inp_b);
  return r;
}

// Takes the calls that match no registered name and answers with fault code 1 and the name asked
// for.
xmlrpc_value* ctl_method_default(xmlrpc_env* env, const char*, const char* method, xmlrpc_value*, void*) {
  xmlrpc_env_set_fault_formatted(env, 1, "%s: method %s not bypassed", "ctl_method_default", method);
  return nullptr;
}

}  // namespace

int ctl_init(mixer_instance* in) {
  if (!in) return -22;
  auto* srv = new RpcServer();
  // Stored before init is tried, so after a -14 the instance still owns the server and ctl_release
  // can delete it.
  in->control = srv;
  rpc_server_config cfg;
  cfg.port = static_cast<unsigned int>(in->port);
  cfg.loopback_any_port = in->ctl_loopback_any_port;
  cfg.server_data = in;
  cfg.methods = {
      {"VantrelElementsABMix.GetStat", ctl_method_GetStat},
      {"VantrelElementsABMix.CutKeyer", ctl_method_CutKeyer},
      {"VantrelElementsABMix.FadeKeyer", ctl_method_FadeKeyer},
      {"VantrelElementsABMix.CutAB", ctl_method_CutAB},
      {"VantrelElementsABMix.FadeAB", ctl_method_FadeAB},
      {"VantrelElementsABMix.CutA", ctl_method_CutA},
      {"VantrelElementsABMix.FadeA", ctl_method_FadeA},
      {"VantrelElementsABMix.CutB", ctl_method_CutB},
      {"VantrelElementsABMix.FadeB", ctl_method_FadeB},
      {"VantrelElementsABMix.AudioCtl", ctl_method_AudioCtl},
      {"VantrelElementsABMix.PrvKeyer", ctl_method_PrvKeyer},
      {"VantrelElementsABMix.SelMixInp", ctl_method_SelMixInp},
  };
  cfg.default_method = ctl_method_default;
  if (srv->init(cfg) != 0) return -14;
  if (global_client_start(ABMIX_PROGRAM, ABMIX_VERSION) != 0) {
    log_msg(LOG_ERROR, "ctl_init: xmlrpc_client_init2 failed");
    return -14;
  }
  return 0;
}

int ctl_run(mixer_instance* in) {
  if (!in || !server(in)) return -22;
  int r = server(in)->run();
  // The server shell itself logs the end of a run.
  if (r != 0)
    log_msg(LOG_ERROR, "%s: xmlrpc_server_abyss_run_server failed: %s (%d)", "ctl_run", "server not set up", r);
  return r;
}

int ctl_stop(mixer_instance* in) { return in && server(in) ? server(in)->stop() : -22; }

// Must come after ctl_run has returned, since it deletes the object that run works on. Clearing
// control makes a second call return -22.
int ctl_release(mixer_instance* in) {
  if (!in || !server(in)) return -22;
  delete server(in);  // the server and the registry
  in->control = nullptr;
  global_client_stop();
  return 0;
}

// Releasing on the serving thread itself guarantees that order; other threads just ask for the end
// through ctl_stop.
void ctl_thread(mixer_instance* in) {
  ctl_run(in);
  ctl_release(in);
}

// 0 stands for no instance or no server.
unsigned int ctl_bound_port(mixer_instance* in) { return in && server(in) ? server(in)->bound_port() : 0; }
