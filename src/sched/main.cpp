// VantrelSched: records the engine's input at planned times.
#include "log.h"
#include "sched_ctx.h"
#include "service_log.h"
#include "signals.h"
#include "utils.h"
#include "vantrel_transport.h"
#include "xr.h"

namespace {
// Brings the scheduler up, serves control calls until told to stop, and takes it down again.
// Control server, transport and worker start in that order, each only when the one before
// succeeded. The context is a global because the signal handler is given nothing but the signal
// number.
sched_context* g_ctx = nullptr;
}

int main(int argc, char** argv) {
  sig_block_stop_signals();
  xr_set_xml_limit();
  sched_new(&g_ctx);
  g_ctx->stop = &stop_counter;
  int r = opts_parse(g_ctx, argc, argv);
  if (r) {
    sched_free(&g_ctx);
    return r;
  }
  if (service_open_log(g_ctx->common, SCHED_PROGRAM, SCHED_VERSION)) {
    sched_free(&g_ctx);
    return 1;
  }
  sighandler_install([](int) { ctl_stop(g_ctx); });
  std::string dir = g_ctx->state_dir;
  if (utils_mkdir_p(dir, 0755) != 0) {
    log_msg(LOG_ERROR, "%s: failed to create state directory [%s]", "main", dir.c_str());
  }
  sched_set_state_dir(g_ctx, dir);
  if (g_ctx->port == 0) {
    log_msg(LOG_ERROR, "%s: no --port given, the control server listens on a port the system picks", "main");
  }
  if (ctl_init(g_ctx) == 0) {
    if (vantrel_init(SCHED_PROGRAM, SCHED_VERSION) == 0) {
      if (sched_start(g_ctx) == 0) {
        // A stop counted during start-up skips the serving loop, yet the worker that was started
        // is still stopped.
        if (stop_counter.load() == 0) ctl_run(g_ctx);
        sched_stop(g_ctx);
      }
    }
    vantrel_cleanup();
  }
  ctl_release(g_ctx);
  sighandler_release();
  sched_free(&g_ctx);
  service_close_log();
  return 0;
}
