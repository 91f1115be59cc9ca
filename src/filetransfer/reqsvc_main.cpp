// The start and stop order of both request services.
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "log.h"
#include "reqsvc.h"
#include "service_log.h"
#include "signals.h"
#include "utils.h"
#include "vantrel_transport.h"
#include "xr.h"

namespace {

reqsvc_ctx* g_ctx = nullptr;

constexpr int kIoprioWhoProcess = 1;
constexpr int kIoprioIdle = 0x6000;  // idle class, level 0

// A request service works in the background of playout: lowest CPU and
// idle I/O priority. Neither failure stops the start.
void lower_priority() {
  if (setpriority(PRIO_PROCESS, 0, 19) != 0) {
    int e = errno;
    log_msg(LOG_ERROR, "%s:%d setpriority failes, r=%d (%s)", "main", 80, e, strerror(e));
  }
  if (ioprio_set(kIoprioWhoProcess, getpid(), kIoprioIdle) != 0) {
    int e = errno;
    log_msg(LOG_ERROR, "%s:%d ioprio_set failes, r=%d (%s)", "main", 89, e, strerror(e));
  }
}

}  // namespace

int reqsvc_main(const reqsvc_program& program, int argc, char** argv) {
  sig_block_stop_signals();
  xr_set_xml_limit();
  reqsvc_ctx_new(&program, &g_ctx);
  g_ctx->stop = &stop_counter;
  int r = opts_parse(g_ctx, argc, argv);
  if (r) {
    service_ctx_free(&g_ctx);
    return r;
  }
  if (service_open_log(g_ctx->common, program.name, REQSVC_VERSION)) {
    service_ctx_free(&g_ctx);
    return 1;
  }
  if (g_ctx->lim_capped) {
    log_msg(LOG_ERROR, "%s: --lim held to %d, the number of job slots", "opts_parse", POOL_ITEMS_MAX);
  }
  sighandler_install([](int) { ctl_stop(g_ctx); });
  lower_priority();
  if (!program.db_init || program.db_init(g_ctx) == 0) {
    if (ctl_init(g_ctx) == 0) {
      if (vantrel_init(program.name, REQSVC_VERSION) == 0 && reqpool_start(g_ctx) == 0) {
        // A signal before the server existed had nothing to stop.
        if (stop_counter.load() == 0) ctl_run(g_ctx);
        reqpool_stop(g_ctx);
      }
      vantrel_cleanup();
    }
    ctl_release(g_ctx);
    if (program.db_close) program.db_close(g_ctx);
  }
  sighandler_release();
  service_ctx_free(&g_ctx);
  service_close_log();
  return 0;
}
