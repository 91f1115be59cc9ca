// A server of the tests only: the library's item methods on the suite's
// server shell over a store whose items the real meta creator probed, so a
// second, independent client can check them on the wire.
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lib_ctx.h"
#include "lib_item_methods.h"
#include "log.h"
#include "meta_creator.h"
#include "meta_store.h"
#include "opts.h"
#include "rpc_server.h"
#include "service_log.h"
#include "signals.h"
#include "xr.h"

namespace {

const char* kProgram = "VantrelItemsTestServer";
const char* kVersion = "v1.2-1001-g93a5c2c";

enum { OPT_PORT = 1, OPT_LIB_ROOT, OPT_LIB_META, OPT_LIB_EXT, OPT_OVERLAYS, OPT_ITEM };

// At namespace scope because the signal handler below is a lambda without captures and has no
// other way to reach the server.
RpcServer g_server;

}  // namespace

int main(int argc, char** argv) {
  // Runs before any thread is started, since new threads inherit the signal mask of the thread
  // that creates them.
  sig_block_stop_signals();
  xr_set_xml_limit();
  common_opts common;
  common.log_file_name = std::string(kProgram) + ".log";
  lib_ctx ctx;
  std::vector<std::string> items;
  long long port = 0;
  OptionParser p(kProgram, kVersion, &common);
  p.add({"port", OPT_VALUE, OPT_PORT, "  --port=<port>                XMLRPC service port"});
  p.add({"lib-root", OPT_VALUE, OPT_LIB_ROOT, "  --lib-root=<dir>             media tree"});
  p.add({"lib-meta", OPT_VALUE, OPT_LIB_META, "  --lib-meta=<dir>             meta tree"});
  p.add({"lib-ext", OPT_VALUE, OPT_LIB_EXT, "  --lib-ext=<ext>              media extension (repeatable)"});
  p.add({"overlays", OPT_VALUE, OPT_OVERLAYS, "  --overlays=<dir>             overlays tree"});
  p.add({"item", OPT_VALUE, OPT_ITEM, "  --item=<path>                item registered at start (repeatable)"});
  p.add_common_rows();
  // Only the port is checked: text that is no number returns -1. Extensions and items append, so
  // they may be repeated; for the other options the last value wins.
  p.on_option = [&](int code, const char* v) {
    if (code == OPT_PORT && !opts_to_ll(v, &port)) return -1;
    if (code == OPT_LIB_ROOT) ctx.lib_root = v;
    if (code == OPT_LIB_META) ctx.lib_meta = v;
    if (code == OPT_LIB_EXT) ctx.lib_ext.emplace_back(v);
    if (code == OPT_OVERLAYS) ctx.overlays = v;
    if (code == OPT_ITEM) items.emplace_back(v);
    return 0;
  };
  // Zero doubles as "not given", so --port=0 is reported as missing too.
  p.first_missing = [&]() { return port ? std::string() : std::string("--port"); };
  int r = p.parse(argc, argv);
  if (r) return r;
  if (service_open_log(common, kProgram, kVersion)) return 1;
  sighandler_install([](int) { g_server.stop(); });

  ctx.ffprobe = "/usr/bin/ffprobe";
  ctx.ffmpeg = "/usr/bin/ffmpeg";
  meta_init(&ctx);
  meta_run(&ctx);
  for (const std::string& it : items) meta_register_file(&ctx, it.c_str());
  // Serve only once every item is probed, so the first answer sees them.
  for (int i = 0; i < 6000 && stop_counter.load() == 0; ++i) {
    {
      // Held just for the check and released before the sleep, so the meta creator can take the
      // lock and empty the queue.
      std::lock_guard<std::recursive_mutex> g(ctx.lib_lock);
      if (ctx.pending.empty()) break;
    }
    // 6000 rounds of 10 ms bound the wait to about a minute; after that serving starts even if
    // items are still pending.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  rpc_server_config rc;
  rc.port = static_cast<unsigned>(port);
  rc.server_data = &ctx;
  rc.methods = lib_item_methods();
  // A stop signal that arrived during probing skips serving. run() keeps the main thread here
  // until the handler calls stop().
  if (stop_counter.load() == 0 && g_server.init(rc) == 0) g_server.run();
  // The server goes first because its methods work on ctx through server_data; the meta creator is
  // stopped before its state is released.
  g_server.release();
  meta_stop(&ctx);
  meta_release(&ctx);
  sighandler_release();
  service_close_log();
  return 0;
}
