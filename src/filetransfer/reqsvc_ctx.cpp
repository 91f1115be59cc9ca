/*
 * Builds the context record from the program's defaults, which option parsing then overwrites, and
 * tears it down. The XML-RPC server goes first, because its config holds a pointer to this record.
 */
#include "reqsvc.h"

#include <cstdlib>

#include "instance.h"

namespace {
// The library service on the local machine.
constexpr const char* kDefaultLib = "127.0.0.1:8000";
}  // namespace

void reqsvc_set_lib(reqsvc_ctx* ctx, const std::string& endpoint) {
  ctx->lib = endpoint.substr(0, 4095);
  ctx->lib_url = "http://" + ctx->lib + "/RPC2";
}

std::string reqsvc_default_known_hosts() {
  // An unset or empty HOME gives the absolute path "/.ssh/known_hosts".
  const char* home = getenv("HOME");
  return std::string(home && *home ? home : "") + "/.ssh/known_hosts";
}

int reqsvc_ctx_new(const reqsvc_program* program, reqsvc_ctx** out) {
  if (!out || !program) return -22;
  auto* ctx = new reqsvc_ctx();
  ctx->program = program;
  ctx->port = program->port;
  ctx->lim = program->lim;
  ctx->common.log_file_name = std::string(program->name) + ".log";
  reqsvc_set_lib(ctx, kDefaultLib);
  ctx->ssh_known_hosts = reqsvc_default_known_hosts();
  *out = ctx;
  return 0;
}

int service_ctx_free(reqsvc_ctx** owner) {
  if (owner && *owner) {
    // With the server already released this returns -22, which is ignored, so freeing works after
    // ctl_release too.
    ctl_server_release(&(*owner)->server);
  }
  return utils_ctx_free(owner);
}
