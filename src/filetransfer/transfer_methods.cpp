// The VantrelFileTransfer.* methods over the request and target tables and
// the pool, the remote probes and listings, and the default method that
// relays the library's calls to --lib.
#include "transfer_methods.h"

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "global_client.h"
#include "log.h"
#include "reqpool.h"
#include "transfer_curl.h"
#include "transfer_db.h"
#include "transfer_job.h"
#include "utf8.h"
#include "vantrel_transport.h"
#include "xr.h"

namespace {

// What TargetsList shows for a stored password, and what TargetUpdate
// takes as "keep the stored one": passwords never leave the service.
constexpr const char* kPasswMask = "********";

// The methods get the service context as an untyped pointer; this is the one place that casts it
// back.
reqsvc_ctx* CTX(void* data) { return static_cast<reqsvc_ctx*>(data); }

// An empty password stays empty, so a client can tell a target without a password from one whose
// password is hidden.
const char* mask(const char* passw) { return passw[0] ? kPasswMask : ""; }

// Logs a parameter set that did not decode; the decoding fault stays in env.
xmlrpc_value* undecoded(const char* fn) {
  // Callers return the null at once; with the fault set in env it is the fault, not a result
  // struct, that answers the call.
  log_msg(LOG_ERROR, "%s: xmlrpc_decompose_value failed", fn);
  return nullptr;
}

xmlrpc_value* with_member(xmlrpc_env* env, int result, const char* key, xmlrpc_value* v) {
  // v is not released here: the list methods pass list.release(), giving up their own hold on the
  // array.
  xmlrpc_value* r = xr_result_struct(env, result);
  xr_struct_set(env, r, key, v);
  return r;
}

}  // namespace

xmlrpc_value* req2xmlrpc(const vantrel_transfer_request& r) {
  // A private env keeps a failed build out of the caller's env. A list can then leave out one row
  // that cannot be built and still answer with the rest, where a fault would end the whole call.
  XrEnv env;
  // The format letters must match the arguments in type and order, since the compiler cannot check
  // them. The two times use I, a 64-bit integer, hence the casts to xmlrpc_int64.
  xmlrpc_value* v = xmlrpc_build_value(env.get(), "{s:i,s:s,s:i,s:i,s:s,s:s,s:i,s:i,s:s,s:I,s:I}", "id", r.id,
                                       "target", r.target, "f_delete", r.f_delete, "f_import", r.f_import,
                                       "object_local", r.object_local, "object_remote", r.object_remote, "progress",
                                       r.progress, "state", r.state, "error", r.error, "updated",
                                       static_cast<xmlrpc_int64>(r.updated), "created",
                                       static_cast<xmlrpc_int64>(r.created));
  if (env.failed()) {
    log_msg(LOG_ERROR, "%s: xmlrpc_build_value() failed, fault_string=[%s]", "req2xmlrpc", env.text());
    return nullptr;
  }
  return v;
}

xmlrpc_value* target2xmlrpc(const vantrel_transfer_target& t) {
  XrEnv env;
  // The password passes through mask() here, so a reply built from a target does not carry the
  // stored one.
  xmlrpc_value* v = xmlrpc_build_value(env.get(), "{s:s,s:s,s:s,s:s,s:s,s:s,s:s,s:s}", "id", t.id, "type", t.type,
                                       "title", t.title, "host", t.host, "port", t.port, "path", t.path, "login",
                                       t.login, "passw", mask(t.passw));
  if (env.failed()) {
    log_msg(LOG_ERROR, "%s: xmlrpc_build_value() failed, fault_string=[%s]", "target2xmlrpc", env.text());
    return nullptr;
  }
  return v;
}

namespace {

xmlrpc_value* ctl_method_RequestAdd(xmlrpc_env* env, xmlrpc_value* params, void* data, void*) {
  XrStr target, local, remote;
  vantrel_transfer_request r{};
  // The order on the wire is target, import flag, delete flag, local object, remote object.
  if (!xr_decompose(env, params, "(siiss)", target.out(), &r.f_import, &r.f_delete, local.out(), remote.out()))
    return undecoded(__func__);
  log_msg(LOG_INFO, "%s: [%s][%d][%d][%s][%s]", "RequestAdd", target.c_str(), r.f_import, r.f_delete,
          local.c_str(), remote.c_str());
  vantrel_copy(r.target, target.c_str());
  vantrel_copy(r.object_local, local.c_str());
  vantrel_copy(r.object_remote, remote.c_str());
  // State and times are not filled in above because db_add_request sets them itself; progress and
  // error stay zero and empty from the initialiser.
  int id = db_add_request(&r);
  reqpool_amend(CTX(data));
  // Comes after the insert, so that whatever it wakes can already find the new row.
  reqpool_notify(CTX(data));
  // A positive result is the id of the new request. SQLite's own negative codes are not passed on:
  // each becomes -14.
  return xr_result_struct(env, id < 0 ? -14 : id);
}

bool decode_id(xmlrpc_env* env, xmlrpc_value* params, const char* fn, int* id) {
  // On false the fault is already in env, so the caller has only to return nullptr.
  if (!xr_decompose(env, params, "(i)", id)) {
    undecoded(fn);
    return false;
  }
  log_msg(LOG_INFO, "%s: [%d]", fn, *id);
  return true;
}

xmlrpc_value* ctl_method_RequestDel(xmlrpc_env* env, xmlrpc_value* params, void* data, void*) {
  int id = 0;
  if (!decode_id(env, params, "RequestDel", &id)) return nullptr;
  // Only the row is removed; nothing in this method asks a running job to stop.
  int r = db_del_request(id);
  reqpool_amend(CTX(data));
  return xr_result_struct(env, r < 0 ? -14 : 0);
}

// Restart and cancel: a running job takes the state in memory, any other
// request has its row written (an id without a row answers 0).
xmlrpc_value* move_request(xmlrpc_env* env, xmlrpc_value* params, void* data, const char* fn, int state) {
  int id = 0;
  if (!decode_id(env, params, fn, &id)) return nullptr;
  reqsvc_ctx* ctx = CTX(data);
  int r = 0;
  {
    // The look for a running job and the row written when there is none go
    // together under the context mutex, as the scheduler's claim and slot
    // do: a request the scheduler takes in between is never written back.
    std::lock_guard<std::recursive_mutex> g(ctx->lock);
    // Nonzero means a running job took the new state, and the row is then left for that job. The
    // context mutex is recursive, so code called here may lock it again on this thread. The order
    // is context mutex first, database mutex second; code holding the database mutex, such as a
    // list callback, must not take the context mutex.
    int taken = state == REQ_RESTART ? reqpool_restart(ctx, id) : reqpool_cancel(ctx, id);
    if (!taken) {
      vantrel_transfer_request req{};
      req.id = id;
      // State 5 has no meaning in a row, so a restart is stored as 0, queued, and a cancel as 4.
      // The error text of this fresh struct is empty, so the update also clears the error left by
      // an earlier attempt.
      req.state = state == REQ_RESTART ? REQ_QUEUED : REQ_CANCELLED;
      r = db_update_request_state(&req) < 0 ? -14 : 0;
    }
  }
  reqpool_amend(ctx);
  // Only a restart puts new work in the queue; a cancel leaves nothing to start.
  if (state == REQ_RESTART) reqpool_notify(ctx);
  return xr_result_struct(env, r);
}

xmlrpc_value* ctl_method_RequestRestart(xmlrpc_env* env, xmlrpc_value* params, void* data, void*) {
  return move_request(env, params, data, "RequestRestart", REQ_RESTART);
}

xmlrpc_value* ctl_method_RequestCancel(xmlrpc_env* env, xmlrpc_value* params, void* data, void*) {
  return move_request(env, params, data, "RequestCancel", REQ_CANCELLED);
}

xmlrpc_value* ctl_method_RequestGet(xmlrpc_env* env, xmlrpc_value* params, void*, void*) {
  int id = 0;
  if (!decode_id(env, params, "RequestGet", &id)) return nullptr;
  vantrel_transfer_request r{};
  int n = db_get_request(id, &r);
  // Three outcomes are kept apart: -14 when the database fails or the reply item cannot be built,
  // -2 when there is no such request, and 0 with the item.
  if (n < 0) return xr_result_struct(env, -14);
  if (n == 0) return xr_result_struct(env, -2);
  xmlrpc_value* item = req2xmlrpc(r);
  if (!item) return xr_result_struct(env, -14);
  return with_member(env, 0, "item", item);
}

xmlrpc_value* ctl_method_RequestsList(xmlrpc_env* env, xmlrpc_value* params, void*, void*) {
  int type = 0, offset = 0, limit = 0;
  // The client sends offset before limit, while the database functions take limit before offset.
  // Both are plain ints, so a swap would compile without a warning.
  if (!xr_decompose(env, params, "(iii)", &type, &offset, &limit)) return undecoded(__func__);
  log_msg(LOG_INFO, "%s: [%d][%d][%d]", "RequestsList", type, offset, limit);
  // SQLite would take a negative limit as no limit and return the whole table, so it is refused
  // before the query.
  if (limit < 0) return xr_result_struct(env, -22);
  // A client may send any negative type to list every state, just as with 6.
  if (type < 0) type = REQ_LIST_ALL;
  XrValue list(xmlrpc_array_new(env));
  if (env->fault_occurred) return nullptr;
  // Rows are turned into XML-RPC values one at a time, so no array of limit structs is needed. The
  // callback runs with the database mutex held and so makes no database call.
  int n = db_find_request_each(type, limit, offset, [&](const vantrel_transfer_request& r) {
    xmlrpc_value* v = req2xmlrpc(r);
    if (!v) {
      log_msg(LOG_ERROR, "%s: req2xmlrpc(id=%d, object_local=[%s], object_remote=[%s]) failed", "RequestsList", r.id,
              r.object_local, r.object_remote);
      // Leaves out this row only, so the list can be shorter than the number of rows read.
      return;
    }
    xr_array_append(env, list.get(), v);
  });
  // The callback has no way to stop the query, so a failed append is noticed only here, after the
  // last row. The fault goes first, before the database result is looked at.
  if (env->fault_occurred) return nullptr;
  if (n < 0) return xr_result_struct(env, -14);
  return with_member(env, 0, "list", list.release());
}

xmlrpc_value* ctl_method_TargetsList(xmlrpc_env* env, xmlrpc_value* params, void*, void*) {
  int offset = 0, limit = 0;
  if (!xr_decompose(env, params, "(ii)", &offset, &limit)) return undecoded(__func__);
  log_msg(LOG_INFO, "%s: offset=[%d], limit=[%d]", "TargetsList", offset, limit);
  if (limit < 0) return xr_result_struct(env, -22);
  XrValue list(xmlrpc_array_new(env));
  if (env->fault_occurred) return nullptr;
  int n = db_get_targets_each(limit, offset, [&](const vantrel_transfer_target& t) {
    // A target that cannot be built is left out, having been logged by target2xmlrpc.
    if (xmlrpc_value* v = target2xmlrpc(t)) xr_array_append(env, list.get(), v);
  });
  if (env->fault_occurred) return nullptr;
  if (n < 0) return xr_result_struct(env, -14);
  return with_member(env, 0, "list", list.release());
}

xmlrpc_value* ctl_method_GetState(xmlrpc_env* env, xmlrpc_value*, void* data, void*) {
  reqsvc_ctx* ctx = CTX(data);
  // Counted before the context mutex is taken, so the two locks are not held together. Count and
  // amend are therefore two separate readings, and a request may be added between them.
  int count = db_count_request();
  int amend;
  {
    std::lock_guard<std::recursive_mutex> g(ctx->lock);
    amend = ctx->amend;
  }
  xmlrpc_value* r = xr_result_struct(env, 0);
  // A failed count does not fail the call: the result stays 0 and count carries -14.
  xr_struct_set_int(env, r, "count", count < 0 ? -14 : count);
  xr_struct_set_int(env, r, "amend", amend);
  return r;
}

// The job record of a probe or listing: the target's row, or -53 when the
// target cannot be read (nothing is contacted then).
int remote_job(reqsvc_ctx* ctx, const char* fn, const char* target, const char* object, reqpool_job* job) {
  if (ctx->common.debug) log_msg(LOG_INFO, "%s: [%s][%s]", fn, target, object);
  // Anything but 1 ends here, so a database error and an unknown target both give -53.
  if (db_get_target(target, &job->target) != 1) {
    if (ctx->common.debug) log_msg(LOG_INFO, "%s: target [%s] not found", fn, target);
    return -53;
  }
  job->ctx = ctx;
  job->debug = ctx->common.debug;
  vantrel_copy(job->req.target, target);
  // For a listing this is the directory, for a probe the object itself. The request id stays 0, as
  // no row stands behind this job.
  vantrel_copy(job->req.object_remote, object);
  return 0;
}

xmlrpc_value* ctl_method_ProbeRemote(xmlrpc_env* env, xmlrpc_value* params, void* data, void*) {
  XrStr target, object;
  if (!xr_decompose(env, params, "(ss)", target.out(), object.out())) return undecoded(__func__);
  // This job lives on the stack for one call and is not put in the pool. The remote work runs
  // inside the call, so the client waits until it ends.
  reqpool_job job;
  int r = remote_job(CTX(data), "ProbeRemote", target.c_str(), object.c_str(), &job);
  if (r == 0) r = transfer_probe(&job);
  return xr_result_struct(env, r);
}

xmlrpc_value* ctl_method_ListRemote(xmlrpc_env* env, xmlrpc_value* params, void* data, void*) {
  XrStr target, dir;
  if (!xr_decompose(env, params, "(ss)", target.out(), dir.out())) return undecoded(__func__);
  reqpool_job job;
  std::vector<std::string> names;
  int r = remote_job(CTX(data), "ListRemote", target.c_str(), dir.c_str(), &job);
  // A failure does not return early. The reply still has a list member, with the names gathered so
  // far or empty after -53, and the result tells the client how the listing went.
  if (r == 0) r = transfer_list(&job, &names);
  XrValue list(xmlrpc_array_new(env));
  if (env->fault_occurred) return nullptr;
  for (const std::string& n : names) {
    // Remote names can be in any encoding, but an XML-RPC string must be valid UTF-8. One bad name
    // is logged and passed over, so it does not spoil the whole listing.
    if (!utf8_valid(n.data(), n.size())) {
      log_msg(LOG_ERROR, "%s: UTF8 validate of [%s] FAILED", "ListRemote", n.c_str());
      continue;
    }
    xr_array_append(env, list.get(), xmlrpc_string_new_lp(env, n.size(), n.data()));
  }
  if (env->fault_occurred) return nullptr;
  return with_member(env, r, "list", list.release());
}

// The eight string fields of TargetAdd and TargetUpdate.
bool decode_target(xmlrpc_env* env, xmlrpc_value* params, const char* fn, vantrel_transfer_target* t) {
  // The wire order is id, type, title, host, port, path, login, password, the same as the columns
  // of the targets table. These holders keep the decoded strings alive until they have been copied
  // into t.
  XrStr f[8];
  if (!xr_decompose(env, params, "(ssssssss)", f[0].out(), f[1].out(), f[2].out(), f[3].out(), f[4].out(),
                    f[5].out(), f[6].out(), f[7].out())) {
    undecoded(fn);
    return false;
  }
  vantrel_copy(t->id, f[0].c_str());
  vantrel_copy(t->type, f[1].c_str());
  vantrel_copy(t->title, f[2].c_str());
  vantrel_copy(t->host, f[3].c_str());
  vantrel_copy(t->port, f[4].c_str());
  vantrel_copy(t->path, f[5].c_str());
  vantrel_copy(t->login, f[6].c_str());
  vantrel_copy(t->passw, f[7].c_str());
  return true;
}

void log_target(const char* fn, const char* call, const vantrel_transfer_target& t) {
  // The password is masked here as well, so the log shows only whether one was given.
  log_msg(LOG_INFO, "%s: %s([%s], [%s], [%s], [%s], [%s], [%s], [%s], [%s], ", fn, call, t.id, t.type, t.title,
          t.host, t.port, t.path, t.login, mask(t.passw));
}

xmlrpc_value* ctl_method_TargetAdd(xmlrpc_env* env, xmlrpc_value* params, void*, void*) {
  vantrel_transfer_target t{};
  if (!decode_target(env, params, "TargetAdd", &t)) return nullptr;
  log_target("TargetAdd", "db_add_target", t);
  // The table does not enforce unique ids: adding an id that exists makes a second row, while
  // lookups go on reading one row per id.
  return xr_result_struct(env, db_add_target(&t) < 0 ? -14 : 0);
}

xmlrpc_value* ctl_method_TargetUpdate(xmlrpc_env* env, xmlrpc_value* params, void*, void*) {
  vantrel_transfer_target t{};
  if (!decode_target(env, params, "TargetUpdate", &t)) return nullptr;
  log_target("TargetUpdate", "db_update_target", t);
  // The mask TargetsList handed out stands for the stored password.
  if (!strcmp(t.passw, kPasswMask)) {
    // A client that lists a target, changes its title and sends everything back returns the eight
    // stars as password; the stored one is put in their place, so the update writes it back
    // unchanged. An empty password does not match the mask and clears the stored one.
    vantrel_transfer_target stored{};
    int n = db_get_target(t.id, &stored);
    if (n < 0) return xr_result_struct(env, -14);
    // With no such target the password becomes empty, which has no effect, as the update below
    // then matches no row.
    vantrel_copy(t.passw, n == 1 ? stored.passw : "");
  }
  return xr_result_struct(env, db_update_target(&t) < 0 ? -14 : 0);
}

xmlrpc_value* ctl_method_TargetDel(xmlrpc_env* env, xmlrpc_value* params, void*, void*) {
  XrStr id;
  if (!xr_decompose(env, params, "(s)", id.out())) return undecoded(__func__);
  log_msg(LOG_INFO, "%s: [%s]", "TargetDel", id.c_str());
  // Requests that name this target keep their rows; a later lookup of the target finds nothing.
  return xr_result_struct(env, db_del_target(id.c_str()) < 0 ? -14 : 0);
}

xmlrpc_value* ctl_method_RequestsClear(xmlrpc_env* env, xmlrpc_value*, void* data, void*) {
  log_msg(LOG_INFO, "%s:", "RequestsClear");
  // Deletes the rows in every state, running ones included, without asking any job to stop.
  int r = db_clear_requests();
  reqpool_amend(CTX(data));
  return xr_result_struct(env, r < 0 ? -14 : 0);
}

xmlrpc_value* ctl_method_RequestsCleanup(xmlrpc_env* env, xmlrpc_value*, void* data, void*) {
  log_msg(LOG_INFO, "%s:", "RequestsCleanup");
  // The age is counted from creation, not from the last update, so an old request goes even if its
  // state changed a moment ago.
  int r = db_cleanup_requests();
  reqpool_amend(CTX(data));
  return xr_result_struct(env, r < 0 ? -14 : 0);
}

}  // namespace

std::vector<rpc_method> transfer_methods() {
  // The names are what clients call, so they must stay as they are even if a function is renamed.
  // A name not listed here is left to ctl_method_default.
  return {
      {"VantrelFileTransfer.RequestAdd", ctl_method_RequestAdd},
      {"VantrelFileTransfer.RequestDel", ctl_method_RequestDel},
      {"VantrelFileTransfer.RequestRestart", ctl_method_RequestRestart},
      {"VantrelFileTransfer.RequestCancel", ctl_method_RequestCancel},
      {"VantrelFileTransfer.RequestGet", ctl_method_RequestGet},
      {"VantrelFileTransfer.RequestsList", ctl_method_RequestsList},
      {"VantrelFileTransfer.TargetsList", ctl_method_TargetsList},
      {"VantrelFileTransfer.GetState", ctl_method_GetState},
      {"VantrelFileTransfer.ProbeRemote", ctl_method_ProbeRemote},
      {"VantrelFileTransfer.ListRemote", ctl_method_ListRemote},
      {"VantrelFileTransfer.TargetAdd", ctl_method_TargetAdd},
      {"VantrelFileTransfer.TargetDel", ctl_method_TargetDel},
      {"VantrelFileTransfer.TargetUpdate", ctl_method_TargetUpdate},
      {"VantrelFileTransfer.RequestsClear", ctl_method_RequestsClear},
      {"VantrelFileTransfer.RequestsCleanup", ctl_method_RequestsCleanup},
  };
}

xmlrpc_value* ctl_method_default(xmlrpc_env* env, const char*, const char* method, xmlrpc_value* params,
                                 void* server_data) {
  static const char kLib[] = "VantrelLib.";
  // sizeof counts the closing zero byte, so 12 - 1 = 11 characters are compared, the dot included.
  // A name starting with "VantrelLibrary." does not match, because its 11th character is r.
  if (strncmp(method, kLib, sizeof kLib - 1) == 0)
    return global_client_relay(env, CTX(server_data)->lib_url, method, params);
  // Sets a fault, not a negative result, so the client can tell an unknown method from a known one
  // that failed.
  xmlrpc_env_set_fault_formatted(env, 1, "%s: method %s not bypassed", "ctl_method_default", method);
  return nullptr;
}
