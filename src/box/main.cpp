// VantrelBox1: the channel automation service. Up to 16 buses, each a
// playlist played on its engine, controlled over XML-RPC.
#include <cstdlib>

#include "box_ctx.h"
#include "log.h"
#include "service_log.h"
#include "signals.h"
#include "tc_timecode.h"
#include "vantrel_transport.h"
#include "xr.h"

namespace {
box_ctx* g_ctx = nullptr;
}

int main(int argc, char** argv) {
  sig_block_stop_signals();
  xr_set_xml_limit();
  if (box_ctx_new(&g_ctx) != 0) return 1;
  g_ctx->stop = &stop_counter;
  int r = opts_parse(g_ctx, argc, argv);
  if (r) {
    box_ctx_free(&g_ctx);
    return r;
  }
  if (service_open_log(g_ctx->common, BOX_PROGRAM, BOX_VERSION)) {
    box_ctx_free(&g_ctx);
    return 1;
  }
  log_msg(LOG_INFO, "tc_setmode return %d", tc_setmode(TC_MODE_FROM_ENV));
  // The first stop signal ends the server; main then stops the buses.
  sighandler_install([](int) { ctl_stop(g_ctx); });
  if (ctl_init(g_ctx) != 0) {
    log_msg(LOG_ERROR, "Failed to init control interface");
  } else {
    vantrel_init(BOX_PROGRAM, BOX_VERSION);
    // Before any bus writes: buses may share a directory.
    for (int i = 0; i < g_ctx->bus_count; ++i) bus_clean_leftovers(g_ctx->buses[static_cast<size_t>(i)]);
    log_msg(LOG_INFO, "%s: starting busses...", "main");
    for (int i = 0; i < g_ctx->bus_count; ++i) bus_start(g_ctx->buses[static_cast<size_t>(i)]);
    log_msg(LOG_INFO, "%s: starting control...", "main");
    if (stop_counter.load() == 0) ctl_run(g_ctx);
    log_msg(LOG_INFO, "%s: stopping control...", "main");
    ctl_release(g_ctx);
    log_msg(LOG_INFO, "%s: stopping busses...", "main");
    for (int i = 0; i < g_ctx->bus_count; ++i) bus_stop(g_ctx->buses[static_cast<size_t>(i)]);
    log_msg(LOG_INFO, "%s: destroying busses...", "main");
    for (int i = 0; i < g_ctx->bus_count; ++i) bus_destroy(&g_ctx->buses[static_cast<size_t>(i)]);
    vantrel_cleanup();
  }
  ctl_release(g_ctx);
  sighandler_release();
  box_ctx_free(&g_ctx);
  service_close_log();
  return 0;
}
