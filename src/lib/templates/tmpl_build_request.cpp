/*
 * Turns the parameters of a build call into a tmpl_build_request. The outer shape is decoded
 * strictly, and a mismatch fails the call. The two lists are then read leniently: read_assets and
 * read_metas append members until the first one they cannot read, and report it only through the
 * env they are given, which is a local one and not the caller's.
 */
#include "log.h"
#include "tmpl_build.h"
#include "xr.h"

namespace {

constexpr const char* kWho = "ctl_method_LibTemplateBuild";

void read_assets(xmlrpc_env* env, xmlrpc_value* assets, std::vector<std::string>* out) {
  int size = xmlrpc_array_size(env, assets);
  if (env->fault_occurred) {
    log_msg(LOG_ERROR, "%s: failed to xmlrpc_array_size: %s (%d)", kWho, env->fault_string, env->fault_code);
    return;
  }
  for (int i = 0; i < size; i++) {
    xmlrpc_value* item = nullptr;
    xmlrpc_array_read_item(env, assets, i, &item);
    if (env->fault_occurred) {
      log_msg(LOG_ERROR, "%s: failed to xmlrpc_array_read_item: %s (%d)", kWho, env->fault_string, env->fault_code);
      return;
    }
    // xmlrpc_array_read_item hands out a reference of its own; held keeps it for this round, so
    // the early returns need no release call.
    XrValue held(item);
    XrStr s;
    // Only string members are accepted: from ["a", 7, "b"] just "a" is kept, as the number faults
    // and ends the loop.
    xmlrpc_read_string(env, item, s.out());
    if (env->fault_occurred) {
      log_msg(LOG_ERROR, "%s:%d: failed to xmlrpc_decompose_value: %s (%d)", kWho, i, env->fault_string,
              env->fault_code);
      return;
    }
    out->push_back(s.str());
  }
}

void read_metas(xmlrpc_env* env, xmlrpc_value* metas, std::vector<std::pair<std::string, std::string>>* out) {
  int size = xmlrpc_struct_size(env, metas);
  if (env->fault_occurred) {
    log_msg(LOG_ERROR, "%s: failed to xmlrpc_array_size: %s (%d)", kWho, env->fault_string, env->fault_code);
    return;
  }
  for (int i = 0; i < size; i++) {
    xmlrpc_value* k = nullptr;
    xmlrpc_value* v = nullptr;
    xmlrpc_struct_read_member(env, metas, static_cast<unsigned>(i), &k, &v);
    if (env->fault_occurred) {
      log_msg(LOG_ERROR, "%s: failed to xmlrpc_struct_read_member of metas: %s (%d)", kWho, env->fault_string,
              env->fault_code);
      return;
    }
    XrValue hk(k), hv(v);
    XrStr key, val;
    xmlrpc_read_string(env, k, key.out());
    if (env->fault_occurred) {
      log_msg(LOG_ERROR, "%s: failed to xmlrpc_read_string of meta_k: %s (%d)", kWho, env->fault_string,
              env->fault_code);
      return;
    }
    xmlrpc_read_string(env, v, val.out());
    if (env->fault_occurred) {
      log_msg(LOG_ERROR, "%s: failed to xmlrpc_read_string meta_v: %s (%d)", kWho, env->fault_string,
              env->fault_code);
      return;
    }
    // Reached only when both halves were read, so a key never enters the list without its value.
    out->emplace_back(key.str(), val.str());
  }
}

}  // namespace

int tmpl_build_request_decode(xmlrpc_env* env, xmlrpc_value* params, tmpl_build_request* req) {
  XrStr clip, dst;
  xmlrpc_int32 in = 0, out = 0;
  XrValue assets, metas;
  // The format asks for two strings, two integers, an array and a struct, in that order. req is
  // not touched until this has succeeded.
  if (!xr_decompose(env, params, "(ssiiAS)", clip.out(), dst.out(), &in, &out, assets.out(), metas.out())) {
    log_msg(LOG_ERROR, "%s: failed to parse request", kWho);
    return -1;
  }
  req->clip = clip.str();
  req->dst = dst.str();
  req->clip_in = in;
  req->clip_out = out;
  // A bad member shortens its list; the build still runs.
  XrEnv local;
  read_assets(local.get(), assets.get(), &req->assets);
  // A fault left over from the assets would make read_metas give up at its first check, losing
  // metas that are fine.
  local.reset();
  read_metas(local.get(), metas.get(), &req->metas);
  return 0;
}
