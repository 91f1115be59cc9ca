// Handlers of the engine's playback, playlist, status and recording
// methods. Each decodes its exact parameter shape (a wrong shape is the
// XML-RPC library's fault), logs the call, runs one engine operation (which
// takes the engine mutex itself) and answers {"result"} with its members.
#include <xmlrpc-c/base.h>

#include "core.h"
#include "ctl_internal.h"
#include "ctl_record.h"
#include "log.h"
#include "utils.h"
#include "xr.h"

namespace {

// The frame limit CueRecord passes, and CueRecordWithData too when its dur is negative. 4147200 /
// 25 = 165888 seconds, a little over 46 hours.
constexpr int RECORD_LIMIT_FRAMES = 4147200;  // 46 hours at 25 fps

io_ctx* ctx_of(void* data) { return static_cast<io_ctx*>(data); }

void set_str(xmlrpc_env* env, xmlrpc_value* st, const char* key, const std::string& v) {
  xr_struct_set_string(env, st, key, v, "ctl_reply");
}

void set_double(xmlrpc_env* env, xmlrpc_value* st, const char* key, double v) {
  xr_struct_set(env, st, key, xmlrpc_double_new(env, v));
}

// Methods without parameters: log the name, run, answer at once.
template <int (*Op)(io_ctx*)>
xmlrpc_value* simple(xmlrpc_env* env, io_ctx* ctx, const char* fn) {
  // The handlers do not hand their parameters to this helper, so whatever a caller sends with such
  // a method is ignored and raises no fault.
  log_msg(LOG_INFO, "%s:", fn);
  return xr_result_struct(env, Op(ctx));
}

// One-, two- and three-int methods share their decoding.
template <int N>
bool ints(xmlrpc_env* env, xmlrpc_value* params, int (&v)[N], const char* fn, const char* names) {
  // Only the branch for the given N is compiled, which keeps v[1] and v[2] out of the code for
  // smaller arrays. Another N needs its own branch here; without one ok stays false and no call
  // gets through.
  bool ok = false;
  if constexpr (N == 1) ok = xr_decompose(env, params, "(i)", &v[0]);
  if constexpr (N == 2) ok = xr_decompose(env, params, "(ii)", &v[0], &v[1]);
  if constexpr (N == 3) ok = xr_decompose(env, params, "(iii)", &v[0], &v[1], &v[2]);
  if (!ok) log_msg(LOG_ERROR, "%s: xmlrpc_decompose_value(%s) failed", fn, names);
  return ok;
}

// Methods of one to three ints: decoded (a fault names the parameters),
// logged as "[a][b]..", run by op and answered with the "finished in" line.
template <int N, class Op>
xmlrpc_value* int_method(xmlrpc_env* env, xmlrpc_value* params, const char* fn, const char* names, Op op) {
  long long t0 = utils_now_ms();
  int v[N];
  // The null return goes with the fault that the decoding left in env; the XML-RPC library sends
  // that fault as the answer.
  if (!ints(env, params, v, fn, names)) return nullptr;
  std::string args;
  // PlaylistMove from 3 to 0 is logged as "[3][0]".
  for (int x : v) args += "[" + std::to_string(x) + "]";
  log_msg(LOG_INFO, "%s: %s", fn, args.c_str());
  // op(v) is an argument, so it has run to its end before ctl_finish reads the clock; the logged
  // time covers decoding and the operation.
  return ctl_finish(env, fn, t0, op(v));
}

// The name with an optional cookie: "(s)" is tried first, and only when
// "(ss)" fails too is its fault left for the caller.
bool name_and_cookie(xmlrpc_env* env, xmlrpc_value* params, const char* fn, XrStr& name, XrStr& cookie) {
  if (xr_decompose(env, params, "(s)", name.out())) return true;
  // The failed first try left its fault in env. It has to be freed and env made new before the
  // second try, or a good "(ss)" call would still be answered with the old fault.
  xmlrpc_env_clean(env);
  xmlrpc_env_init(env);
  if (xr_decompose(env, params, "(ss)", name.out(), cookie.out())) return true;
  log_msg(LOG_ERROR, "%s: xmlrpc_decompose_value(name[, cookie]) failed", fn);
  return false;
}

// The texts of a clip cut to the engine's limit, the clip put in by
// put(name, overlay_name, overlay_pos, cookie), and its name registered for
// cueing once it is in.
template <class Put>
int put_clip(io_ctx* ctx, const XrStr& name, const XrStr& overlay_name, const XrStr& overlay_pos, const XrStr& cookie,
             Put put) {
  // The cut name is kept in n so that the playlist and the cue registration get the very same
  // text.
  std::string n = ctl_cut(name.c_str());
  // The other three texts are temporaries that end with this statement, so put may use its
  // pointers during the call but must not keep them.
  int r = put(n.c_str(), ctl_cut(overlay_name.c_str()).c_str(), ctl_cut(overlay_pos.c_str()).c_str(),
              ctl_cut(cookie.c_str()).c_str());
  if (r >= 0) ctl_register_cue(ctx, n);
  return r;
}

// A clip struct decoded, logged after `at` ("" or "[idx]"), put in by
// put(clip) and its name registered for cueing once it is in.
template <class Put>
int put_clip_struct(io_ctx* ctx, xmlrpc_value* st, const char* fn, const std::string& at, Put put) {
  vantrel_io_clip_t clip;
  int r = xmlrpc_value_TO_vantrel_io_clip_t(st, &clip);
  // The decoder works with an env of its own, so a clip with a missing or mistyped member is
  // answered as {"result": -14} and not as a fault. Nothing is put in or registered then.
  if (r != 0) return r;
  // With at "[2]" the line reads "[2][name][in][dur]..". The texts were already cut by the
  // decoder, so the log shows what the engine gets.
  log_msg(LOG_INFO, "%s: %s[%s][%d][%d][%s][%s][%s][%s]", fn, at.c_str(), clip.name.c_str(), clip.in, clip.dur,
          clip.overlay_name.c_str(), clip.overlay_pos.c_str(), clip.cookie.c_str(), clip.amap.c_str());
  r = put(clip);
  if (r >= 0) ctl_register_cue(ctx, clip.name);
  return r;
}

// simple takes its operation as a template argument of type int(io_ctx*), which leaves no room for
// a second argument. These two fix it: 0 for CuePlay and speed 0.0 for Pause.
int cue_play0(io_ctx* ctx) { return core_cue_play(ctx, 0); }
int pause0(io_ctx* ctx) { return core_play(ctx, 0.0); }

xmlrpc_value* ctl_method_CuePlay(xmlrpc_env* env, xmlrpc_value*, void* data, void*) {
  return simple<cue_play0>(env, ctx_of(data), __func__);
}

xmlrpc_value* ctl_method_CuePlayWithData(xmlrpc_env* env, xmlrpc_value* params, void* data, void*) {
  return int_method<1>(env, params, __func__, "tc", [&](const int* v) { return core_cue_play(ctx_of(data), v[0]); });
}

xmlrpc_value* ctl_method_Pause(xmlrpc_env* env, xmlrpc_value*, void* data, void*) {
  return simple<pause0>(env, ctx_of(data), __func__);
}

xmlrpc_value* ctl_method_Play(xmlrpc_env* env, xmlrpc_value* params, void* data, void*) {
  // Only a double is a speed: no parameter or an int plays at normal speed.
  double speed = 1.0;
  // The decode runs on a separate env because its failure is an accepted case; the fault stays in
  // probe and cannot spoil the reply. speed is set again so that a failed decode cannot leave
  // another value in it. The double 2.0 gives 2.0, the int 2 gives 1.0, and 0.0 makes the same
  // core_play call as Pause.
  XrEnv probe;
  if (!xr_decompose(probe.get(), params, "(d)", &speed)) speed = 1.0;
  log_msg(LOG_INFO, "%s: [%f]", __func__, speed);
  return xr_result_struct(env, core_play(ctx_of(data), speed));
}

xmlrpc_value* ctl_method_Stop(xmlrpc_env* env, xmlrpc_value*, void* data, void* call_info) {
  // The log line names the caller, which is why this handler reads call_info; an unknown caller
  // shows as "[]".
  log_msg(LOG_INFO, "%s: [%s]", __func__, ctl_caller(call_info).c_str());
  return xr_result_struct(env, core_stop(ctx_of(data)));
}

xmlrpc_value* ctl_method_GetStatus(xmlrpc_env* env, xmlrpc_value*, void* data, void*) {
  // The fields start at zero or empty, so the reply has defined members even where core_get_status
  // leaves one alone. They are added whatever r is, so a caller has to look at "result" first.
  // That member comes from r; st.result is not read.
  vantrel_status st;
  int r = core_get_status(ctx_of(data), &st);
  xmlrpc_value* reply = xr_result_struct(env, r);
  if (!reply) return nullptr;
  xr_struct_set_int(env, reply, "status", st.status);
  set_str(env, reply, "name", st.name);
  set_str(env, reply, "cookie", st.cookie);
  xr_struct_set_int(env, reply, "loop", st.loop);
  xr_struct_set_int(env, reply, "clip_length", st.clip_length);
  xr_struct_set_int(env, reply, "clip_in", st.clip_in);
  xr_struct_set_int(env, reply, "clip_dur", st.clip_dur);
  xr_struct_set_int(env, reply, "clip_pos", st.clip_pos);
  xr_struct_set_int(env, reply, "clip_start", st.clip_start);
  xr_struct_set_int(env, reply, "clip_idx", st.clip_idx);
  xr_struct_set_int(env, reply, "playlist_gen", st.playlist_gen);
  xr_struct_set_int(env, reply, "playlist_dur", st.playlist_dur);
  xr_struct_set_int(env, reply, "playlist_pos", st.playlist_pos);
  xr_struct_set_int(env, reply, "playlist_count", st.playlist_count);
  set_double(env, reply, "playlist_speed", st.playlist_speed);
  xr_struct_set_int(env, reply, "rec_paused", st.rec_paused);
  xr_struct_set_int(env, reply, "tc_frames", st.tc_frames);
  xr_struct_set_int(env, reply, "tc_src", st.tc_src);
  return reply;
}

xmlrpc_value* ctl_method_PlaylistAppend(xmlrpc_env* env, xmlrpc_value* params, void* data, void*) {
  long long t0 = utils_now_ms();
  int in = 0, dur = 0;
  XrStr name, overlay_name, overlay_pos, cookie;
  if (!xr_decompose(env, params, "(siisss)", name.out(), &in, &dur, overlay_name.out(), overlay_pos.out(),
                    cookie.out())) {
    log_msg(LOG_ERROR, "%s: xmlrpc_decompose_value(name, in, dur, overlay_name, overlay_pos, cookie) failed", __func__);
    return nullptr;
  }
  // Logged as received, before put_clip cuts the texts.
  log_msg(LOG_INFO, "%s: [%s][%d][%d][%s][%s][%s]", __func__, name.c_str(), in, dur, overlay_name.c_str(),
          overlay_pos.c_str(), cookie.c_str());
  io_ctx* ctx = ctx_of(data);
  // put_clip hands the cut texts to the lambda, while in and dur take no part in that and are
  // captured directly.
  int r = put_clip(ctx, name, overlay_name, overlay_pos, cookie,
                   [&](const char* n, const char* on, const char* op, const char* ck) {
                     return core_playlist_append(ctx, n, in, dur, on, op, ck);
                   });
  return ctl_finish(env, __func__, t0, r);
}

xmlrpc_value* ctl_method_PlaylistInsert(xmlrpc_env* env, xmlrpc_value* params, void* data, void*) {
  long long t0 = utils_now_ms();
  int idx = 0, in = 0, dur = 0;
  XrStr name, overlay_name, overlay_pos, cookie;
  if (!xr_decompose(env, params, "(isiisss)", &idx, name.out(), &in, &dur, overlay_name.out(), overlay_pos.out(),
                    cookie.out())) {
    log_msg(LOG_ERROR, "%s: xmlrpc_decompose_value(idx, name, in, dur, overlay_name, overlay_pos, cookie) failed",
            __func__);
    return nullptr;
  }
  log_msg(LOG_INFO, "%s: [%d][%s][%d][%d][%s][%s][%s]", __func__, idx, name.c_str(), in, dur, overlay_name.c_str(),
          overlay_pos.c_str(), cookie.c_str());
  io_ctx* ctx = ctx_of(data);
  // idx is passed on as received. If the core refuses the insertion, its negative result goes into
  // the reply and the name is not registered.
  int r = put_clip(ctx, name, overlay_name, overlay_pos, cookie,
                   [&](const char* n, const char* on, const char* op, const char* ck) {
                     return core_playlist_insert(ctx, idx, n, in, dur, on, op, ck);
                   });
  return ctl_finish(env, __func__, t0, r);
}

xmlrpc_value* ctl_method_PlaylistAppend2(xmlrpc_env* env, xmlrpc_value* params, void* data, void*) {
  long long t0 = utils_now_ms();
  XrValue st;
  // "S" only checks that the parameter is a struct and takes a reference to it, held by st. The
  // members are decoded in put_clip_struct, so a bad member gives a result of -14 while a
  // parameter of another type gives a fault.
  if (!xr_decompose(env, params, "(S)", st.out())) {
    log_msg(LOG_ERROR, "%s: xmlrpc_decompose_value(clip) failed", __func__);
    return nullptr;
  }
  io_ctx* ctx = ctx_of(data);
  int r = put_clip_struct(ctx, st.get(), __func__, "",
                          [&](const vantrel_io_clip_t& clip) { return core_playlist_append2(ctx, clip); });
  return ctl_finish(env, __func__, t0, r);
}

xmlrpc_value* ctl_method_PlaylistInsert2(xmlrpc_env* env, xmlrpc_value* params, void* data, void*) {
  long long t0 = utils_now_ms();
  int idx = 0;
  XrValue st;
  if (!xr_decompose(env, params, "(iS)", &idx, st.out())) {
    log_msg(LOG_ERROR, "%s: xmlrpc_decompose_value(idx, clip) failed", __func__);
    return nullptr;
  }
  io_ctx* ctx = ctx_of(data);
  int r = put_clip_struct(ctx, st.get(), __func__, "[" + std::to_string(idx) + "]",
                          [&](const vantrel_io_clip_t& clip) { return core_playlist_insert2(ctx, idx, clip); });
  return ctl_finish(env, __func__, t0, r);
}

xmlrpc_value* ctl_method_PlaylistClear(xmlrpc_env* env, xmlrpc_value*, void* data, void*) {
  return simple<core_playlist_clear>(env, ctx_of(data), __func__);
}

// Shared by PlaylistItem, which adds these members beside "result", and PlaylistItems, which fills
// one struct per entry. The overlay, amap and repeat fields are not set here, and "pos" is 0
// whatever it.pos holds.
void set_item(xmlrpc_env* env, xmlrpc_value* st, const vantrel_playlist_item& it) {
  set_str(env, st, "name", it.clip.name);
  set_str(env, st, "cookie", it.clip.cookie);
  xr_struct_set_int(env, st, "length", it.length);
  xr_struct_set_int(env, st, "in", it.clip.in);
  xr_struct_set_int(env, st, "dur", it.clip.dur);
  xr_struct_set_int(env, st, "pos", 0);
  xr_struct_set_int(env, st, "start", it.start);
  xr_struct_set_int(env, st, "idx", it.idx);
}

xmlrpc_value* ctl_method_PlaylistItem(xmlrpc_env* env, xmlrpc_value* params, void* data, void*) {
  long long t0 = utils_now_ms();
  int idx = 0;
  if (!xr_decompose(env, params, "(i)", &idx)) {
    log_msg(LOG_ERROR, "%s: xmlrpc_decompose_value(idx) failed", __func__);
    return nullptr;
  }
  log_msg(LOG_INFO, "%s: [%d]", __func__, idx);
  vantrel_playlist_item item;
  int r = core_playlist_item(ctx_of(data), idx, &item);
  xmlrpc_value* reply = ctl_finish(env, __func__, t0, r);
  // Only a successful lookup fills the reply; a negative r leaves it with "result" alone.
  // ctl_finish has already logged the time by then, so the filling is not part of it.
  if (reply && r >= 0) set_item(env, reply, item);
  return reply;
}

xmlrpc_value* ctl_method_PlaylistItems(xmlrpc_env* env, xmlrpc_value*, void* data, void*) {
  log_msg(LOG_INFO, "%s:", __func__);
  int gen = 0, pos = 0, cur = 0;
  std::vector<vantrel_playlist_item> items;
  int r = core_playlist_items(ctx_of(data), &gen, &pos, &cur, &items);
  xmlrpc_value* reply = xr_result_struct(env, r);
  if (!reply) return nullptr;
  // Set before the check on r, so a failed call still answers "gen", while "list", "pos" and "idx"
  // come only with success.
  xr_struct_set_int(env, reply, "gen", gen);
  if (r < 0) return reply;
  // Built even for an empty playlist, so a successful reply has a "list" of no entries and not a
  // missing member.
  xmlrpc_value* list = xmlrpc_array_new(env);
  for (const vantrel_playlist_item& it : items) {
    xmlrpc_value* st = xmlrpc_struct_new(env);
    set_item(env, st, it);
    xr_struct_set_int(env, st, "repeat", it.repeat);
    xr_array_append(env, list, st);
  }
  xr_struct_set(env, reply, "list", list);
  xr_struct_set_int(env, reply, "pos", pos);
  xr_struct_set_int(env, reply, "idx", cur);
  return reply;
}

xmlrpc_value* ctl_method_PlaylistLoop(xmlrpc_env* env, xmlrpc_value* params, void* data, void*) {
  // The lambda returns 0 by itself, so once the parameters are decoded the reply is {"result": 0}
  // and tells nothing about the effect in the core. PlaylistMove, PlaylistResizeClip and
  // PlaylistRepeatClip answer in the same way.
  return int_method<1>(env, params, __func__, "mode", [&](const int* v) {
    core_playlist_loop(ctx_of(data), v[0]);
    return 0;
  });
}

xmlrpc_value* ctl_method_PlaylistMove(xmlrpc_env* env, xmlrpc_value* params, void* data, void*) {
  return int_method<2>(env, params, __func__, "from, to", [&](const int* v) {
    core_playlist_move(ctx_of(data), v[0], v[1]);
    return 0;
  });
}

xmlrpc_value* ctl_method_PlaylistResizeClip(xmlrpc_env* env, xmlrpc_value* params, void* data, void*) {
  // The third value goes on as out, with no conversion from the dur that append and insert take.
  return int_method<3>(env, params, __func__, "idx, in, out", [&](const int* v) {
    core_playlist_resize_clip(ctx_of(data), v[0], v[1], v[2]);
    return 0;
  });
}

xmlrpc_value* ctl_method_PlaylistRepeatClip(xmlrpc_env* env, xmlrpc_value* params, void* data, void*) {
  return int_method<2>(env, params, __func__, "idx, count", [&](const int* v) {
    core_playlist_repeat_clip(ctx_of(data), v[0], v[1]);
    return 0;
  });
}

xmlrpc_value* ctl_method_PlaylistRemove(xmlrpc_env* env, xmlrpc_value* params, void* data, void*) {
  long long t0 = utils_now_ms();
  // ints takes an array by reference, so a single int is an array of one. int_method does not fit
  // here because the purge has to run between the removal and the closing log line.
  int v[1];
  if (!ints(env, params, v, __func__, "idx")) return nullptr;
  int r = core_playlist_remove(ctx_of(data), v[0]);
  log_msg(LOG_INFO, "%s: [%d] done, r=%d", __func__, v[0], r);
  // Gives MLT's unused pool memory back. It follows the removal so that blocks the removed clip
  // returned to the pool can go too, and it runs after a failed removal as well.
  mlt_pool_purge();
  return ctl_finish(env, __func__, t0, r);
}

xmlrpc_value* ctl_method_PlaylistSeek(xmlrpc_env* env, xmlrpc_value* params, void* data, void*) {
  // The core's own result reaches the reply here and in PlaylistSeekTo and PlaylistStep, so the
  // caller sees a negative value.
  return int_method<1>(env, params, __func__, "frame",
                       [&](const int* v) { return core_playlist_seek(ctx_of(data), v[0]); });
}

xmlrpc_value* ctl_method_PlaylistSeekTo(xmlrpc_env* env, xmlrpc_value* params, void* data, void*) {
  return int_method<2>(env, params, __func__, "idx, frame",
                       [&](const int* v) { return core_playlist_seek_to(ctx_of(data), v[0], v[1]); });
}

xmlrpc_value* ctl_method_PlaylistStep(xmlrpc_env* env, xmlrpc_value* params, void* data, void*) {
  return int_method<1>(env, params, __func__, "offset",
                       [&](const int* v) { return core_playlist_step(ctx_of(data), v[0]); });
}

// Two accepted shapes: the shorter is tried first, and only when both fail
// is the fault of the longer one left for the caller.
xmlrpc_value* ctl_method_CueRecord(xmlrpc_env* env, xmlrpc_value* params, void* data, void*) {
  long long t0 = utils_now_ms();
  XrStr name, cookie;
  if (!name_and_cookie(env, params, __func__, name, cookie)) return nullptr;
  log_msg(LOG_INFO, "%s: [%s][%s]", __func__, name.c_str(), cookie.c_str());
  // Makes the same ctl_cue_record call as CueRecordWithData with in 0 and a dur of -1. A cookie
  // left out is passed as an empty text.
  int r = ctl_cue_record(ctx_of(data), ctl_cut(name.c_str()).c_str(), 0, RECORD_LIMIT_FRAMES,
                         ctl_cut(cookie.c_str()).c_str());
  return ctl_finish(env, __func__, t0, r);
}

xmlrpc_value* ctl_method_CueRecordWithData(xmlrpc_env* env, xmlrpc_value* params, void* data, void*) {
  long long t0 = utils_now_ms();
  XrStr name, cookie;
  int in = 0, dur = 0;
  if (!xr_decompose(env, params, "(sii)", name.out(), &in, &dur)) {
    xmlrpc_env_clean(env);
    xmlrpc_env_init(env);
    if (!xr_decompose(env, params, "(siis)", name.out(), &in, &dur, cookie.out())) {
      log_msg(LOG_ERROR, "%s: xmlrpc_decompose_value(name, in, dur[, cookie]) failed", __func__);
      return nullptr;
    }
  }
  log_msg(LOG_INFO, "%s: [%s][%d][%d][%s]", __func__, name.c_str(), in, dur, cookie.c_str());
  // A negative dur stands for the engine's limit: -1 becomes 4147200. Zero and above go on as
  // given, so 250 stays 250, ten seconds at 25 fps.
  int r = ctl_cue_record(ctx_of(data), ctl_cut(name.c_str()).c_str(), in, dur < 0 ? RECORD_LIMIT_FRAMES : dur,
                         ctl_cut(cookie.c_str()).c_str());
  return ctl_finish(env, __func__, t0, r);
}

xmlrpc_value* ctl_method_Record(xmlrpc_env* env, xmlrpc_value*, void* data, void*) {
  return simple<ctl_record>(env, ctx_of(data), __func__);
}

xmlrpc_value* ctl_method_RecordNext(xmlrpc_env* env, xmlrpc_value* params, void* data, void*) {
  long long t0 = utils_now_ms();
  XrStr name, cookie;
  if (!name_and_cookie(env, params, __func__, name, cookie)) return nullptr;
  log_msg(LOG_INFO, "%s: [%s][%s]", __func__, name.c_str(), cookie.c_str());
  int r = ctl_next_record(ctx_of(data), ctl_cut(name.c_str()).c_str(), ctl_cut(cookie.c_str()).c_str());
  return ctl_finish(env, __func__, t0, r);
}

xmlrpc_value* ctl_method_RecordPause(xmlrpc_env* env, xmlrpc_value* params, void* data, void*) {
  // The flag goes on as the int that was sent, not reduced to 0 or 1.
  return int_method<1>(env, params, __func__, "flag",
                       [&](const int* v) { return ctl_record_pause(ctx_of(data), v[0]); });
}

xmlrpc_value* ctl_method_Purge(xmlrpc_env* env, xmlrpc_value*, void*, void*) {
  // The two dashed lines frame whatever is logged during the purge. The purge needs no io_ctx, and
  // the reply is 0 in every case.
  static const char* dashes = "----------------------------------------";
  log_msg(LOG_INFO, "%s", dashes);
  core_pool_purge(__func__);
  log_msg(LOG_INFO, "%s", dashes);
  return xr_result_struct(env, 0);
}

}  // namespace

// Adds to *out and keeps what is there, since ctl_method_table collects several groups in one
// vector. The handlers are local to this file, so a row here is how a call reaches them; a name
// without a row in any group goes to the default method.
void ctl_engine_methods(std::vector<rpc_method>* out) {
  const rpc_method rows[] = {
      {"VantrelIO.CuePlay", ctl_method_CuePlay},
      {"VantrelIO.CuePlayWithData", ctl_method_CuePlayWithData},
      {"VantrelIO.CueRecord", ctl_method_CueRecord},
      {"VantrelIO.CueRecordWithData", ctl_method_CueRecordWithData},
      {"VantrelIO.GetStatus", ctl_method_GetStatus},
      {"VantrelIO.Pause", ctl_method_Pause},
      {"VantrelIO.Play", ctl_method_Play},
      {"VantrelIO.PlaylistAppend", ctl_method_PlaylistAppend},
      {"VantrelIO.PlaylistInsert", ctl_method_PlaylistInsert},
      {"VantrelIO.PlaylistAppend2", ctl_method_PlaylistAppend2},
      {"VantrelIO.PlaylistInsert2", ctl_method_PlaylistInsert2},
      {"VantrelIO.PlaylistClear", ctl_method_PlaylistClear},
      {"VantrelIO.PlaylistItem", ctl_method_PlaylistItem},
      {"VantrelIO.PlaylistItems", ctl_method_PlaylistItems},
      {"VantrelIO.PlaylistLoop", ctl_method_PlaylistLoop},
      {"VantrelIO.PlaylistMove", ctl_method_PlaylistMove},
      {"VantrelIO.PlaylistResizeClip", ctl_method_PlaylistResizeClip},
      {"VantrelIO.PlaylistRepeatClip", ctl_method_PlaylistRepeatClip},
      {"VantrelIO.PlaylistRemove", ctl_method_PlaylistRemove},
      {"VantrelIO.PlaylistSeek", ctl_method_PlaylistSeek},
      {"VantrelIO.PlaylistSeekTo", ctl_method_PlaylistSeekTo},
      {"VantrelIO.PlaylistStep", ctl_method_PlaylistStep},
      {"VantrelIO.Record", ctl_method_Record},
      {"VantrelIO.RecordNext", ctl_method_RecordNext},
      {"VantrelIO.RecordPause", ctl_method_RecordPause},
      {"VantrelIO.Stop", ctl_method_Stop},
      {"VantrelIO.Purge", ctl_method_Purge},
  };
  out->insert(out->end(), std::begin(rows), std::end(rows));
}
