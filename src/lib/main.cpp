// VantrelLib: the media library service.
#include <malloc.h>

#include <atomic>
#include <vector>

#include "lib_ctl.h"
#include "lib_item_methods.h"
#include "lib_tmpl_methods.h"
#include "lib_opts.h"
#include "log.h"
#include "meta_creator.h"
#include "meta_store.h"
#include "service_log.h"
#include "signals.h"
#include "tmpl_store.h"
#include "utils.h"
#include "watch.h"
#include "xr.h"

namespace {

lib_ctx* g_ctx = nullptr;

// The record with the service's defaults.
int lib_ctx_new(lib_ctx** out) {
  if (!out) return -22;
  auto* ctx = new lib_ctx();
  ctx->port = 8000;
  ctx->thumb_ratio = 30;
  ctx->bypass_transfer = "127.0.0.1:7000";
  ctx->bypass_transcoder = "127.0.0.1:7001";
  ctx->bypass_io = "127.0.0.1:8090";
  ctx->ffprobe = "/usr/local/enctools/bin/ffprobe";
  ctx->ffmpeg = "/usr/local/enctools/bin/ffmpeg";
  ctx->fonts = "/Vantrel/fonts";
  ctx->templates = "/Vantrel/tmpls";
  ctx->overlays = "/Vantrel/overlays";
  ctx->lib_root = "/Vantrel/data";
  ctx->lib_meta = "/Vantrel/meta";
  *out = ctx;
  return 0;
}

// The worker threads end on the counter; raise it if nothing else did.
void raise_stop() {
  int zero = 0;
  stop_counter.compare_exchange_strong(zero, 1);
}

}  // namespace

int main(int argc, char** argv) {
  sig_block_stop_signals();
  // Large listings are serialised into one buffer that the XML-RPC library
  // grows step by step; mapped blocks grow by mremap instead of a copy per
  // step, which keeps a 10,000-item reply linear.
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
  xr_set_xml_limit();
  lib_ctx_new(&g_ctx);
  common_opts common;
  common.log_file_name = "VantrelLib.log";
  int r = opts_parse(g_ctx, &common, argc, argv);
  if (r) {
    utils_ctx_free(&g_ctx);
    return r;
  }
  g_ctx->stop = &stop_counter;
  g_ctx->demonize = common.demonize;
  g_ctx->nodemonize = common.nodemonize;
  g_ctx->debug = common.debug;
  g_ctx->log_file_name = common.log_file_name;
  g_ctx->log_rotate_interval = static_cast<int>(common.log_rotate_interval);
  if (service_open_log(common, LIB_PROGRAM, LIB_VERSION)) {
    utils_ctx_free(&g_ctx);
    return 1;
  }
  sighandler_install([](int) { ctl_stop(g_ctx); });
  tmpl_sweep_leftovers(g_ctx->templates);
  std::vector<rpc_method> more = lib_item_methods();
  for (const rpc_method& m : lib_template_methods()) more.push_back(m);
  if (ctl_init(g_ctx, more) != 0) {
    log_msg(LOG_ERROR, "Failed to init control interfaca");
  } else if (meta_init(g_ctx) == 0) {
    meta_run(g_ctx);
    if (watch_init(g_ctx) == 0) {
      watch_run(g_ctx);
      ctl_run(g_ctx);
      raise_stop();
      watch_join(g_ctx);
    } else {
      raise_stop();
    }
    watch_release(g_ctx);
    meta_stop(g_ctx);
    meta_release(g_ctx);
  }
  ctl_release(g_ctx);
  lib_templates_release();
  sighandler_release();
  utils_ctx_free(&g_ctx);
  service_close_log();
  return 0;
}
