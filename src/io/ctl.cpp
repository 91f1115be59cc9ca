/*
 * Creates, runs, stops and frees the server record kept in ctx->ctl. ctl_init sets up the server
 * and then the process-wide client, ctl_run returns when the server ends, and ctl_release takes
 * both down. Creation, stop and release take g_ctl_lock.
 */
#include "ctl.h"

#include <mutex>
#include <new>
#include <string>

#include "global_client.h"
#include "log.h"

namespace {

// The signal thread stops the server while the main thread may be creating
// or releasing it.
std::mutex g_ctl_lock;

}  // namespace

int ctl_init(io_ctx* ctx) {
  if (!ctx) return -22;
  ctl_object* ctl = new (std::nothrow) ctl_object();
  if (!ctl) return -12;
  std::lock_guard<std::mutex> lk(g_ctl_lock);
  ctx->ctl = ctl;
  rpc_server_config cfg;
  cfg.port = static_cast<unsigned>(ctx->port);
  cfg.server_data = ctx;
  cfg.methods = ctl_method_table();
  cfg.default_method = ctl_default_method();
  if (ctl->server.init(cfg) != 0) return -14;
  std::string err;
  if (global_client_start(IO_PROGRAM, IO_VERSION, &err) != 0) {
    log_msg(LOG_ERROR, "ctl_init: xmlrpc_client_init2 failed: %s", err.c_str());
    return -14;
  }
  return 0;
}

int ctl_run(io_ctx* ctx) {
  if (!ctx || !ctx->ctl) return -22;
  log_msg(LOG_INFO, "%s: xmlrpc_server_abyss_run_server entered", "ctl_run");
  // Runs without g_ctl_lock: ctl_stop needs that lock to end this run, so holding it here would
  // block the stop.
  int r = ctx->ctl->server.run();
  log_msg(LOG_INFO, "%s: xmlrpc_server_abyss_run_server exited", "ctl_run");
  return r;
}

int ctl_stop(io_ctx* ctx) {
  log_msg(LOG_INFO, "%s: starting", "ctl_stop");
  std::lock_guard<std::mutex> lk(g_ctl_lock);
  if (!ctx || !ctx->ctl) return -22;
  ctx->ctl->server.stop();
  log_msg(LOG_INFO, "%s: finished", "ctl_stop");
  return 0;
}

int ctl_release(io_ctx* ctx) {
  std::lock_guard<std::mutex> lk(g_ctl_lock);
  if (!ctx || !ctx->ctl) return -22;
  ctl_object* ctl = ctx->ctl;
  // Cleared under the lock, so a later ctl_stop finds null and returns -22.
  ctx->ctl = nullptr;
  ctl->server.release();
  delete ctl;
  global_client_stop();
  return 0;
}
