// VantrelWatchdog: starts, watches and restarts the programs of the suite.
#include <sys/random.h>

#include <cstdio>
#include <cstdlib>

#include "log.h"
#include "service_log.h"
#include "signals.h"
#include "utils.h"
#include "watchdog_ctl.h"
#include "watchdog_launch.h"
#include "watchdog_opts.h"
#include "watchdog_run.h"
#include "xr.h"

namespace {

instance* g_in = nullptr;

const char* const kCaptured[] = {"VANTREL_ELEMENTS_DEVICE", "CUDA_MPS_LOG_DIRECTORY", "CUDA_VISIBLE_DEVICES"};

// Sixteen random bytes as 32 lowercase hex digits. getrandom() may return fewer bytes than asked,
// so the loop goes on from what it has.
std::string session_token() {
  unsigned char b[16] = {};
  size_t got = 0;
  while (got < sizeof b) {
    ssize_t n = getrandom(b + got, sizeof b - got, 0);
    if (n <= 0) continue;  // EINTR; the pool is ready long before we run
    got += static_cast<size_t>(n);
  }
  std::string t;
  char hex[3];
  for (unsigned char c : b) {
    snprintf(hex, sizeof hex, "%02x", c);
    t += hex;
  }
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  // Comes first because threads started later inherit the signal mask of this one.
  sig_block_stop_signals();
  xr_set_xml_limit();
  if (instance_new(&g_in) != 0) return -12;
  g_in->stop = &stop_counter;
  // Any nonzero result ends the program here, before the log is opened, and becomes the exit
  // status.
  int r = opts_parse(g_in, argc, argv);
  if (r) {
    instance_free(&g_in);
    return r;
  }
  common_opts common;
  common.log_file_name = g_in->log_file_name;
  common.log_rotate_interval = g_in->log_rotate_interval;
  common.demonize = g_in->demonize;
  common.nodemonize = g_in->nodemonize;
  if (service_open_log(common, WATCHDOG_PROGRAM, WATCHDOG_VERSION)) {
    instance_free(&g_in);
    return 1;
  }
  log_set_level(g_in->debug);
  instance* in = g_in;
  sighandler_install([in](int) { ctl_stop(in); }, nullptr, [in](int) { watchdog_stop_round(in); });
  for (const char* name : kCaptured) {
    const char* v = getenv(name);
    if (!v || in->captured_env.size() >= WATCHDOG_CAPTURED_MAX) continue;
    in->captured_env.push_back(watchdog_text((std::string(name) + "=" + v).c_str()));
    log_msg(LOG_INFO, "%s: %s", "main", in->captured_env.back().c_str());
  }
  in->session_token = session_token();
  // The sweep runs before this run's own directory exists, so it cannot remove it.
  watchdog_start_dir_sweep();
  in->start_dir = watchdog_start_dir_create();
  if (ctl_init(in) != 0) {
    log_msg(LOG_ERROR, "Failed to init control interfaca");
  } else {
    // Started only after ctl_init() succeeded, so the failure branch has no respawner to join.
    watchdog_respawner_start(in);
    ctl_run(in);
    // The server ends on a stop signal; should it end on its own, stop the
    // children as a signal would.
    int zero = 0;
    // Only a counter still at 0 is taken to 1, so a stop already counted does not start another
    // round here.
    if (stop_counter.compare_exchange_strong(zero, 1)) watchdog_stop_round(in);
    watchdog_respawner_join(in);
  }
  // Needed after a failed ctl_init() too, which leaves its server object in the instance.
  ctl_release(in);
  // The handlers capture the instance pointer, so they go before instance_free().
  sighandler_release();
  if (!in->start_dir.empty()) utils_rmdir_r(in->start_dir.c_str());
  instance_free(&g_in);
  service_close_log();
  return 0;
}
