// The VantrelSched.* methods: items, the recording log, the state and the
// recording in progress.
#include <climits>
#include <mutex>

#include "log.h"
#include "reqsvc.h"
#include "sched_ctx.h"
#include "xr.h"

namespace {

// Answers the VantrelSched.* calls. ctl_init registers the handlers with the context as their data
// pointer; those that take parameters decode them first and return null when that fails. Changes
// go to the sched_* operations, whose code becomes the reply's result, while queries read the
// context under its mutex and add a member to the reply. The mutex is recursive, so an operation
// that holds it can call another that takes it.
sched_context* CTX(void* data) { return static_cast<sched_context*>(data); }

// The time sets and calc travel as 64-bit i8 values, the plain numbers as 32-bit ints. The new
// struct belongs to the caller.
xmlrpc_value* item_value(xmlrpc_env* env, const vantrel_sched_item& it) {
  const char* who = "sched_item_value";
  xmlrpc_value* s = xmlrpc_struct_new(env);
  xr_struct_set_int(env, s, "duration", it.duration);
  xr_struct_set_int(env, s, "tc", it.tc);
  xr_struct_set_int(env, s, "id", it.id);
  xr_struct_set_int(env, s, "enabled", it.enabled);
  xr_struct_set_string(env, s, "path", it.path, who);
  xr_struct_set_string(env, s, "title", it.title, who);
  xr_struct_set_i8(env, s, "min", it.min);
  xr_struct_set_i8(env, s, "hour", it.hour);
  xr_struct_set_i8(env, s, "day", it.day);
  xr_struct_set_i8(env, s, "weekday", it.weekday);
  xr_struct_set_i8(env, s, "month", it.month);
  xr_struct_set_i8(env, s, "year", it.year);
  xr_struct_set_i8(env, s, "calc", it.calc);
  xr_struct_set_string(env, s, "mode", it.mode, who);
  xr_struct_set_string(env, s, "enc", it.enc, who);
  xr_struct_set_int(env, s, "start_time", it.start_time);
  xr_struct_set_string(env, s, "transfer", it.transfer, who);
  xr_struct_set_string(env, s, "prefix", it.prefix, who);
  return s;
}

// The log counterpart of item_value, with the same signature shape so that list_reply can take
// either one.
xmlrpc_value* log_value(xmlrpc_env* env, const vantrel_sched_log& e) {
  const char* who = "sched_log_value";
  xmlrpc_value* s = xmlrpc_struct_new(env);
  xr_struct_set_int(env, s, "duration", e.duration);
  xr_struct_set_int(env, s, "tc", e.tc);
  xr_struct_set_int(env, s, "status", e.status);
  xr_struct_set_string(env, s, "origin", e.origin, who);
  xr_struct_set_i8(env, s, "start", e.start);
  xr_struct_set_i8(env, s, "calc", e.calc);
  xr_struct_set_string(env, s, "mode", e.mode, who);
  xr_struct_set_string(env, s, "enc", e.enc, who);
  xr_struct_set_int(env, s, "start_time", e.start_time);
  xr_struct_set_string(env, s, "transfer", e.transfer, who);
  xr_struct_set_string(env, s, "prefix", e.prefix, who);
  return s;
}

// Callers hand v over: list_reply gives up its holder first, and no caller touches v afterwards.
xmlrpc_value* with_member(xmlrpc_env* env, int result, const char* key, xmlrpc_value* v) {
  xmlrpc_value* r = xr_result_struct(env, result);
  xr_struct_set(env, r, key, v);
  return r;
}

// The format must agree with b: "(i)" with b null, "(ii)" with b set. The decoder takes variable
// arguments, so a mismatch would write through a pointer that was not passed.
bool decode_id(xmlrpc_env* env, xmlrpc_value* params, const char* format, const char* failure, int* a, int* b) {
  bool ok = b ? xr_decompose(env, params, format, a, b) : xr_decompose(env, params, format, a);
  if (!ok) log_msg(LOG_ERROR, "%s", failure);
  return ok;
}

xmlrpc_value* ctl_method_SchedDeleteItem(xmlrpc_env* env, xmlrpc_value* params, void* data, void*) {
  int id = 0;
  if (!decode_id(env, params, "(i)", "SchedDeleteItem: xmlrpc_decompose_value(id) failed", &id, nullptr))
    return nullptr;
  log_msg(LOG_INFO, "SchedDeleteItem: [%d]", id);
  return xr_result_struct(env, sched_remove(CTX(data), id));
}

xmlrpc_value* ctl_method_SchedAddItem(xmlrpc_env* env, xmlrpc_value* params, void* data, void*) {
  xmlrpc_int64 sets[6] = {};
  vantrel_sched_item it{};
  XrStr title, path, mode, enc, transfer, prefix;
  // Sixteen positional parameters: six sets, three ints, four texts, one int, two texts. The order
  // is the wire contract with clients, and format and pointers must change together.
  if (!xr_decompose(env, params, "(IIIIIIiiissssiss)", &sets[0], &sets[1], &sets[2], &sets[3], &sets[4], &sets[5],
                    &it.enabled, &it.duration, &it.tc, title.out(), path.out(), mode.out(), enc.out(),
                    &it.start_time, transfer.out(), prefix.out())) {
    log_msg(LOG_ERROR, "%s: xmlrpc_decompose_value failed", "ctl_method_SchedAddItem");
    return nullptr;
  }
  log_msg(LOG_INFO, "%s:", "ctl_method_SchedAddItem");
  // The position in the call decides the meaning: minute, hour, day, weekday, month, year.
  it.min = sets[0];
  it.hour = sets[1];
  it.day = sets[2];
  it.weekday = sets[3];
  it.month = sets[4];
  it.year = sets[5];
  // Texts are cut at 4095 bytes on a character boundary.
  vantrel_copy(it.title, title.c_str());
  vantrel_copy(it.path, path.c_str());
  vantrel_copy(it.mode, mode.c_str());
  vantrel_copy(it.enc, enc.c_str());
  vantrel_copy(it.transfer, transfer.c_str());
  vantrel_copy(it.prefix, prefix.c_str());
  // true asks for the state file to be saved; loading passes false for the same call.
  return xr_result_struct(env, sched_add_state(CTX(data), &it, true));
}

xmlrpc_value* ctl_method_SchedGetItem(xmlrpc_env* env, xmlrpc_value* params, void* data, void*) {
  int id = 0;
  if (!decode_id(env, params, "(i)", "SchedGetItem: xmlrpc_decompose_value(id) failed", &id, nullptr))
    return nullptr;
  sched_context* ctx = CTX(data);
  // The item is copied under the lock and the reply built after it, so the list may change
  // meanwhile without harming the copy.
  std::unique_ptr<vantrel_sched_item> found;
  {
    std::lock_guard<std::recursive_mutex> g(ctx->lock);
    for (const auto& it : ctx->items) {
      if (it.id == id) {
        found = std::make_unique<vantrel_sched_item>(it);
        break;
      }
    }
  }
  // An unknown id is an ordinary reply with result -2, whereas undecodable parameters return null.
  if (!found) return xr_result_struct(env, -2);
  return with_member(env, 0, "item", item_value(env, *found));
}

// {result 0, list} of every row of rows (of ctx), taken under its lock.
template <class Rows, class Value>
xmlrpc_value* list_reply(xmlrpc_env* env, sched_context* ctx, const Rows& rows, Value value) {
  // The holder owns the array until release() passes it to with_member. rows is only a reference
  // at the call; its elements are first read once the lock is held.
  XrValue list(xmlrpc_array_new(env));
  {
    std::lock_guard<std::recursive_mutex> g(ctx->lock);
    for (const auto& row : rows) xr_array_append(env, list.get(), value(env, row));
  }
  return with_member(env, 0, "list", list.release());
}

xmlrpc_value* ctl_method_SchedListItems(xmlrpc_env* env, xmlrpc_value*, void* data, void*) {
  return list_reply(env, CTX(data), CTX(data)->items, item_value);
}

xmlrpc_value* ctl_method_SchedEnableItem(xmlrpc_env* env, xmlrpc_value* params, void* data, void*) {
  int id = 0, enabled = 0;
  if (!decode_id(env, params, "(ii)", "SchedEnableItem: xmlrpc_decompose_value(id) failed", &id, &enabled))
    return nullptr;
  log_msg(LOG_INFO, "SchedEnableItem: id=%d, e=%d", id, enabled);
  return xr_result_struct(env, sched_enable(CTX(data), id, enabled));
}

// The rows come out newest first, as the log keeps index 0 for the latest entry.
xmlrpc_value* ctl_method_SchedListLogs(xmlrpc_env* env, xmlrpc_value*, void* data, void*) {
  return list_reply(env, CTX(data), CTX(data)->logs, log_value);
}

// Each moment is sent twice, as readable local time under s_key and as seconds under t_key.
void set_time(xmlrpc_env* env, xmlrpc_value* st, const char* s_key, const char* t_key, int64_t t) {
  xr_struct_set_string(env, st, s_key, sched_time_text(t));
  xr_struct_set_i8(env, st, t_key, t);
}

// Here result tells the state, not success: 1 while a recording is in progress, 0 when idle. The
// two cases also carry different members, s_end and t_end against s_next and t_next.
xmlrpc_value* ctl_method_SchedGetState(xmlrpc_env* env, xmlrpc_value*, void* data, void*) {
  sched_context* ctx = CTX(data);
  std::lock_guard<std::recursive_mutex> g(ctx->lock);
  int64_t now = ctx->now();
  xmlrpc_value* st = xmlrpc_struct_new(env);
  if (ctx->curr) {
    const vantrel_sched_item& c = *ctx->curr;
    // The newest log entry speaks for the current recording; with an empty log, status is 0 and
    // the duration comes from the item.
    xr_struct_set_int(env, st, "status", ctx->logs.empty() ? 0 : ctx->logs[0].status);
    xr_struct_set_int(env, st, "duration", ctx->logs.empty() ? c.duration : ctx->logs[0].duration);
    set_time(env, st, "s_now", "t_now", now);
    set_time(env, st, "s_start", "t_start", c.calc);
    set_time(env, st, "s_end", "t_end", c.calc + c.duration);
    return with_member(env, 1, "state", st);
  }
  int64_t next = 0;
  // Finds the earliest start not yet past. calc -1 means no start was found, and next 0 means none
  // chosen so far: with now 100 and calc values -1, 90, 300, 200, next goes 300, then 200. It
  // stays 0 when nothing qualifies.
  for (const auto& it : ctx->items) {
    if (it.calc != -1 && it.calc >= now && (next == 0 || it.calc < next)) next = it.calc;
  }
  set_time(env, st, "s_now", "t_now", now);
  set_time(env, st, "s_next", "t_next", next);
  return with_member(env, 0, "state", st);
}

xmlrpc_value* ctl_method_SchedExpandCurr(xmlrpc_env* env, xmlrpc_value* params, void* data, void*) {
  int seconds = 0;
  if (!xr_decompose(env, params, "(i)", &seconds)) {
    log_msg(LOG_ERROR, "%s: xmlrpc_decompose_value(int) failed", "ctl_method_SchedExpandCurr");
    return nullptr;
  }
  return xr_result_struct(env, sched_expand_curr(CTX(data), seconds));
}

}  // namespace

// Lengthens the current recording by seconds, or shortens it when negative; zero stops it, and -2
// means nothing is being recorded. The lock is held throughout, so the worker cannot drop curr
// between the check and the change.
int sched_expand_curr(sched_context* ctx, int seconds) {
  std::lock_guard<std::recursive_mutex> g(ctx->lock);
  if (!ctx->curr) return -2;
  if (seconds == 0) return sched_curr_stop(ctx);
  // In 64 bits: the sum must stay a duration of 0..2^31-1 seconds.
  int64_t d = static_cast<int64_t>(ctx->curr->duration) + seconds;
  // Refused before anything is changed: duration 60 with seconds -90 gives -30, hence -22 and the
  // recording stays at 60.
  if (d < 0 || d > INT_MAX) return -22;
  ctx->curr->duration = static_cast<int>(d);
  if (!ctx->logs.empty()) {
    // The log's duration may differ from the item's, so it is clamped instead of refused: item 60,
    // log 10, seconds -30 leaves 30 and 0.
    int64_t ld = static_cast<int64_t>(ctx->logs[0].duration) + seconds;
    ctx->logs[0].duration = static_cast<int>(ld < 0 ? 0 : ld > INT_MAX ? INT_MAX : ld);
  }
  // Both files are rewritten so that a restart during the recording finds the new length;
  // curr_status is passed on to keep the recorded start result.
  sched_save_log(ctx);
  sched_save_current(ctx, ctx->curr_status);
  return 0;
}

int ctl_init(sched_context* ctx) {
  if (!ctx) return -22;
  // ctx is passed as the data pointer that CTX casts back in every handler, so it must outlive the
  // server.
  return ctl_server_init(&ctx->server, ctx->port, ctx,
                         {
                             {"VantrelSched.SchedDeleteItem", ctl_method_SchedDeleteItem},
                             {"VantrelSched.SchedAddItem", ctl_method_SchedAddItem},
                             {"VantrelSched.SchedGetItem", ctl_method_SchedGetItem},
                             {"VantrelSched.SchedListItems", ctl_method_SchedListItems},
                             {"VantrelSched.SchedEnableItem", ctl_method_SchedEnableItem},
                             {"VantrelSched.SchedListLogs", ctl_method_SchedListLogs},
                             {"VantrelSched.SchedGetState", ctl_method_SchedGetState},
                             {"VantrelSched.SchedExpandCurr", ctl_method_SchedExpandCurr},
                         },
                         nullptr);
}

int ctl_run(sched_context* ctx) { return ctx ? ctl_server_run(ctx->server) : -22; }

// Also called from the signal handler that main installs.
int ctl_stop(sched_context* ctx) { return ctx ? ctl_server_stop(ctx->server) : -22; }

int ctl_release(sched_context* ctx) { return ctx ? ctl_server_release(&ctx->server) : -22; }
