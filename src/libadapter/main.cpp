// VantrelLibAdapter (calls itself VantrelBoxLibAdapter): the scan and the
// journal follower on the main thread, the converter beside it.
#include <memory>

#include "adapter.h"
#include "daemon_start.h"
#include "signals.h"
#include "vantrel_transport.h"

int main(int argc, char** argv) {
  DaemonStart start;
  auto ctx = std::make_unique<adapter_ctx>();
  ctx->stop = &stop_counter;
  if (int r = adapter_opts_parse(ctx.get(), argc, argv)) return r;
  if (int r = start.open(ctx->common, ADAPTER_PROGRAM, ADAPTER_VERSION)) return r;
  daemon_lower_priority({.nice19 = true, .io_idle = false, .func = "main", .nice_line = 75});
  vantrel_init(ADAPTER_PROGRAM, ADAPTER_VERSION);
  auto lib = maint_lib_client(ctx->lib_url);
  adapter_deps deps;
  deps.lib = lib.get();
  deps.wait_stop = [&start](int ms) { return start.wait_stop(ms); };
  int r = watch_run(ctx.get(), deps);
  vantrel_cleanup();
  ctx.reset();
  return r < 0 ? 1 : 0;
}
