/*
 * Answers XML-RPC calls by reading and writing the transcode request table. Handlers decode their
 * parameters first and return null when that fails; the work then goes through the db_ functions,
 * and the outcome comes back wrapped by xr_result_struct. Adding and restarting also wake the pool
 * once the row is written, through the service context that arrives as the method's data. No
 * handler runs a job itself, so a reply tells what happened to the row and nothing about the
 * rendering.
 */
#include "transcode_ctl.h"

#include <algorithm>

#include "log.h"
#include "reqsvc.h"
#include "transcode_db.h"
#include "vantrel_transport.h"
#include "xr.h"

namespace {

// The cast is unchecked: whoever serves these methods must pass a reqsvc_ctx as their data, since
// RequestAdd and RequestRestart hand it to the pool.
reqsvc_ctx* CTX(void* data) { return static_cast<reqsvc_ctx*>(data); }

// The member names are what clients read, so renaming one changes the interface. RequestGet sends
// one such struct as "item", RequestsList an array of them as "list".
xmlrpc_value* req2xmlrpc(xmlrpc_env* env, const transcode_request& r) {
  const char* who = "req2xmlrpc";
  xmlrpc_value* s = xmlrpc_struct_new(env);
  xr_struct_set_int(env, s, "id", r.id);
  xr_struct_set_i8(env, s, "updated", r.updated);
  xr_struct_set_i8(env, s, "created", r.created);
  xr_struct_set_int(env, s, "f_delete", r.f_delete);
  xr_struct_set_string(env, s, "src_object", r.src_object, who);
  xr_struct_set_string(env, s, "src_local", r.src_local, who);
  xr_struct_set_string(env, s, "dst_object", r.dst_object, who);
  xr_struct_set_string(env, s, "dst_local", r.dst_local, who);
  xr_struct_set_string(env, s, "in", r.in, who);
  xr_struct_set_string(env, s, "dur", r.dur, who);
  xr_struct_set_string(env, s, "factory", r.factory, who);
  xr_struct_set_string(env, s, "profile", r.profile, who);
  xr_struct_set_int(env, s, "progress", r.progress);
  xr_struct_set_int(env, s, "state", r.state);
  xr_struct_set_string(env, s, "error", r.error, who);
  xr_struct_set_string(env, s, "audio_map", r.audio_map, who);
  xr_struct_set_int(env, s, "audio_conf", r.audio_conf);
  xr_struct_set_string(env, s, "timecode", r.timecode, who);
  xr_struct_set_string(env, s, "osd", r.osd, who);
  xr_struct_set_string(env, s, "transfer_target", r.transfer_target, who);
  xr_struct_set_int(env, s, "transfer_f_delete", r.transfer_f_delete);
  return s;
}

// The request id of a one-id method, logged with the method's name.
bool decode_id(xmlrpc_env* env, xmlrpc_value* params, const char* fn, int* id) {
  if (!xr_decompose(env, params, "(i)", id)) {
    log_msg(LOG_ERROR, "%s: xmlrpc_decompose_value failed", fn);
    return false;
  }
  log_msg(LOG_INFO, "%s: [%d]", fn, *id);
  return true;
}

xmlrpc_value* ctl_method_RequestAdd(xmlrpc_env* env, xmlrpc_value* params, void* data, void*) {
  const char* fn = "ctl_method_RequestAdd";
  XrStr src, in, dur, dst, factory, profile, audio_map, timecode, osd, target;
  // Zeroed because the call fills only part of the record: src_local, dst_local, error and
  // progress go into the row empty or 0, while db_add_request sets the times and the state.
  transcode_request r{};
  // The format letters, the arguments and the client's parameters must agree one by one: six
  // strings, f_delete, audio_map, audio_conf, three strings, transfer_f_delete. The destination
  // comes fourth, after the cut's in and dur.
  if (!xr_decompose(env, params, "(ssssssisisssi)", src.out(), in.out(), dur.out(), dst.out(), factory.out(),
                    profile.out(), &r.f_delete, audio_map.out(), &r.audio_conf, timecode.out(), osd.out(),
                    target.out(), &r.transfer_f_delete)) {
    log_msg(LOG_ERROR, "%s: xmlrpc_decompose_value failed", fn);
    return nullptr;
  }
  log_msg(LOG_INFO,
          "%s: src=[%s], in=[%s], dur=[%s], dst=[%s], factory=[%s], profile=[%s], f_delete=%d, audio_map=[%s], "
          "audio_conf=%d, timecode=[%s]",
          fn, src.c_str(), in.c_str(), dur.c_str(), dst.c_str(), factory.c_str(), profile.c_str(), r.f_delete,
          audio_map.c_str(), r.audio_conf, timecode.c_str());
  vantrel_copy(r.src_object, src.c_str());
  vantrel_copy(r.dst_object, dst.c_str());
  vantrel_copy(r.in, in.c_str());
  vantrel_copy(r.dur, dur.c_str());
  vantrel_copy(r.factory, factory.c_str());
  vantrel_copy(r.profile, profile.c_str());
  vantrel_copy(r.audio_map, audio_map.c_str());
  vantrel_copy(r.timecode, timecode.c_str());
  vantrel_copy(r.osd, osd.c_str());
  vantrel_copy(r.transfer_target, target.c_str());
  int id = db_add_request(&r);
  // The insert comes first, so the woken pool can find the row. A negative id is an error code:
  // nothing was queued, and the client gets the code as its result.
  if (id > 0) reqpool_notify(CTX(data));
  return xr_result_struct(env, id);
}

xmlrpc_value* ctl_method_RequestDel(xmlrpc_env* env, xmlrpc_value* params, void*, void*) {
  const char* fn = "ctl_method_RequestDel";
  int id = 0;
  if (!decode_id(env, params, fn, &id)) return nullptr;
  return xr_result_struct(env, db_del_request(id));
}

// Writes state and an empty error into the row only; a running job does
// not learn of it.
int write_state(int id, int state) {
  // The zeroed record supplies the empty error, which wipes the text of an earlier failure. The
  // progress column is not part of this update and keeps its last number.
  transcode_request r{};
  r.id = id;
  r.state = state;
  return db_update_request_state(&r);
}

xmlrpc_value* ctl_method_RequestRestart(xmlrpc_env* env, xmlrpc_value* params, void* data, void*) {
  const char* fn = "ctl_method_RequestRestart";
  int id = 0;
  if (!decode_id(env, params, fn, &id)) return nullptr;
  // The current state is not looked at, so a finished, failed or cancelled request goes back to
  // the queue alike, under its old id and creation time.
  int r = write_state(id, TR_QUEUED);
  if (r == 0) reqpool_notify(CTX(data));
  return xr_result_struct(env, r);
}

xmlrpc_value* ctl_method_RequestCancel(xmlrpc_env* env, xmlrpc_value* params, void*, void*) {
  const char* fn = "ctl_method_RequestCancel";
  int id = 0;
  if (!decode_id(env, params, fn, &id)) return nullptr;
  // A request still queued can no longer be started after this, because db_claim_request takes
  // only rows in state 0. There is no new work, so the pool is not woken.
  return xr_result_struct(env, write_state(id, TR_CANCELLED));
}

xmlrpc_value* ctl_method_RequestGet(xmlrpc_env* env, xmlrpc_value* params, void*, void*) {
  const char* fn = "ctl_method_RequestGet";
  int id = 0;
  if (!decode_id(env, params, fn, &id)) return nullptr;
  transcode_request r{};
  int n = db_get_request(id, &r);
  // A lookup that finds no row gives 0, which would read as success in the reply, so it becomes
  // -2; a database error keeps its own negative code.
  if (n != 1) return xr_result_struct(env, n < 0 ? n : -2);
  xmlrpc_value* reply = xr_result_struct(env, 0);
  xr_struct_set(env, reply, "item", req2xmlrpc(env, r));
  return reply;
}

xmlrpc_value* ctl_method_RequestsList(xmlrpc_env* env, xmlrpc_value* params, void*, void*) {
  const char* fn = "ctl_method_RequestsList";
  int type = 0, offset = 0, limit = 0;
  if (!xr_decompose(env, params, "(iii)", &type, &offset, &limit)) {
    log_msg(LOG_ERROR, "%s: xmlrpc_decompose_value failed", fn);
    return nullptr;
  }
  log_msg(LOG_INFO, "%s: [%d][%d][%d]", fn, type, offset, limit);
  if (limit < 0) return xr_result_struct(env, -22);
  // Any negative type means every state, the same as passing 5.
  if (type < 0) type = TR_LIST_ALL;
  // Read in pages: room grows with the rows found, never with the limit
  // asked for.
  XrValue list(xmlrpc_array_new(env));
  // The page is reused for each query and must hold all the rows one query may return, which is
  // why want is capped at its size.
  std::vector<transcode_request> page(8);
  // With limit 20 and plenty of rows the queries ask for 8, 8 and 4, at offset, offset + 8 and
  // offset + 16. A limit of 0 skips the loop and answers with an empty list.
  for (int n = 0; n < limit && !env->fault_occurred;) {
    int want = std::min<int>(limit - n, static_cast<int>(page.size()));
    int got = db_find_request(type, want, offset + n, page.data());
    // An error on a later page drops the rows already gathered: the client gets the code alone,
    // never a partial list.
    if (got < 0) return xr_result_struct(env, got);
    for (int i = 0; i < got; ++i) xr_array_append(env, list.get(), req2xmlrpc(env, page[i]));
    n += got;
    // A short page means the table has no more matches. With 11 rows the second query asks for 8,
    // gets 3 and ends the loop.
    if (got < want) break;
  }
  if (env->fault_occurred) {
    log_msg(LOG_ERROR, "%s: req2xmlrpc() failed", fn);
    return nullptr;
  }
  xmlrpc_value* reply = xr_result_struct(env, 0);
  // Until release() the XrValue owns the array, so the early returns above need no cleanup of
  // their own.
  xr_struct_set(env, reply, "list", list.release());
  return reply;
}

}  // namespace

// The handlers are local to this file, so a method can be reached only through its row here. The
// strings are the names clients call.
std::vector<rpc_method> transcode_ctl_methods() {
  return {
      {"VantrelFileTranscoder.RequestAdd", ctl_method_RequestAdd},
      {"VantrelFileTranscoder.RequestDel", ctl_method_RequestDel},
      {"VantrelFileTranscoder.RequestRestart", ctl_method_RequestRestart},
      {"VantrelFileTranscoder.RequestCancel", ctl_method_RequestCancel},
      {"VantrelFileTranscoder.RequestGet", ctl_method_RequestGet},
      {"VantrelFileTranscoder.RequestsList", ctl_method_RequestsList},
  };
}
