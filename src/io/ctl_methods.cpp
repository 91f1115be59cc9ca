// The method registry of the engine. Every method of the engine is listed
// here with its handler; unknown names go to the default method.
#include <xmlrpc-c/abyss.h>
#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

#include "ctl.h"
#include "ctl_internal.h"
#include "log.h"
#include "utf8.h"
#include "utils.h"
#include "vantrel_lib.h"
#include "xr.h"

std::vector<rpc_method> ctl_method_table() {
  // The groups are collected in this order; the default method is not among them and is handed
  // over separately by ctl_default_method.
  std::vector<rpc_method> t;
  ctl_engine_methods(&t);
  ctl_settings_methods(&t);
  ctl_template_methods(&t);
  ctl_relay_methods(&t);
  return t;
}

xmlrpc_default_method ctl_default_method() { return ctl_method_default; }

std::string ctl_cut(const char* s) {
  std::string out = s ? s : "";
  utf8_cut(out, IO_TEXT_MAX);
  return out;
}

// *clip is reset first and filled only after the whole decode succeeded, so -14 leaves a default
// clip and not a partly filled one.
int xmlrpc_value_TO_vantrel_io_clip_t(xmlrpc_value* value, vantrel_io_clip_t* clip) {
  *clip = vantrel_io_clip_t();
  XrEnv env;
  XrStr name, overlay_name, overlay_pos, cookie, amap;
  int in = 0, dur = 0;
  // The seven named members must be there with these types; the closing "*" lets a struct carry
  // further members, which are ignored.
  if (!xr_decompose(env.get(), value, "{s:s,s:i,s:i,s:s,s:s,s:s,s:s,*}", "name", name.out(), "in", &in, "dur", &dur,
                    "overlay_name", overlay_name.out(), "overlay_pos", overlay_pos.out(), "cookie", cookie.out(),
                    "amap", amap.out())) {
    log_msg(LOG_ERROR, "%s: decompose value failed: %s (%d) [%s:%d]\n", __func__, env.text(), env.code(), __FILE__,
            __LINE__);
    return -14;
  }
  clip->name = ctl_cut(name.c_str());
  clip->in = in;
  clip->dur = dur;
  clip->overlay_name = ctl_cut(overlay_name.c_str());
  clip->overlay_pos = ctl_cut(overlay_pos.c_str());
  clip->cookie = ctl_cut(cookie.c_str());
  clip->amap = ctl_cut(amap.c_str());
  return 0;
}

void ctl_register_cue(io_ctx* ctx, const std::string& name) {
  vantrel_lib_register_cue(ctx->lib_url.c_str(), name.c_str(), 0, nullptr, nullptr);
}

long long ctl_elapsed_ms(long long start_ms) { return utils_now_ms() - start_ms; }

xmlrpc_value* ctl_finish(xmlrpc_env* env, const char* fn, long long start_ms, int r) {
  log_msg(LOG_INFO, "%s: finished in %lld milisec", fn, ctl_elapsed_ms(start_ms));
  return xr_result_struct(env, r);
}

std::string ctl_caller(void* call_info) {
  if (!call_info) return "";
  void* chan = nullptr;
  SessionGetChannelInfo(static_cast<TSession*>(call_info), &chan);
  const abyss_unix_chaninfo* info = static_cast<const abyss_unix_chaninfo*>(chan);
  // Only IPv4 peers are reported; an IPv6 peer gives an empty text.
  if (!info || info->peerAddr.sa_family != AF_INET) return "";
  sockaddr_in sin;
  // Copied into a real sockaddr_in, and no more than the smaller of both sizes, so neither
  // structure is overrun.
  memcpy(&sin, &info->peerAddr, sizeof sin < info->peerAddrLen ? sizeof sin : info->peerAddrLen);
  char ip[INET_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, &sin.sin_addr, ip, sizeof ip);
  // INET_ADDRSTRLEN is 16 with the closing null. The longest text, 15 characters of address, a
  // colon and 5 digits of port, needs 22 bytes with its null, and there are 24.
  char out[INET_ADDRSTRLEN + 8];
  snprintf(out, sizeof out, "%s:%d", ip, ntohs(sin.sin_port));
  return out;
}
