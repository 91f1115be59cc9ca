// The options file written back after every change made over XML-RPC.
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "fileio.h"
#include "log.h"
#include "watchdog_opts.h"
#include "watchdog_types.h"

namespace {

constexpr const char* kFn = "watchdog_save_conf";

std::string conf_text(const instance* in) {
  std::string t;
  if (in->demonize) t += "--demonize\n";
  if (in->debug) t += "--debug\n";
  t += "--instance-name=" + in->instance_name + "\n";
  t += "--port=" + std::to_string(in->port) + "\n";
  t += "--log-file-name=" + in->log_file_name + "\n";
  t += "--log-rotate-interval=" + std::to_string(in->log_rotate_interval) + "\n";
  // Kept, so a rewrite never opens the control methods to anyone; the file
  // is readable by its owner only.
  if (!in->web_auth_secret.empty()) t += "--web-auth-secret=" + in->web_auth_secret + "\n";
  for (const watchdog_app* app : in->apps) {
    if (app->type == 0) continue;
    t += "\n--" + std::string(watchdog_type_option(app->type)) + "=" + app->config + "\n";
    if (!app->alias.empty()) t += "--alias=" + app->alias + "\n";
    if (!app->thumb.empty()) t += "--thumb=" + app->thumb + "\n";
    if (!app->bin_path.empty()) t += "--bin-path=" + app->bin_path + "\n";
    if (!app->numa_bind.empty()) t += "--numa-bind=" + app->numa_bind + "\n";
    if (app->f_respawn) t += "--respawn=1\n";
    if (app->f_autorun) t += "--autorun=1\n";
    for (const auto& e : app->env) t += "--env=" + e + "\n";
    for (const auto& r : app->raw) t += "--raw=" + r + "\n";
  }
  return t;
}

}  // namespace

int watchdog_save_conf(instance* in) {
  const std::string& path = in->options_file;
  // The old file stays as a backup under a new name: a hard link, so the
  // file itself is only ever replaced whole by the rename below.
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  std::string backup = path + "-" + std::to_string(static_cast<long>(tv.tv_sec)) + "." +
                       std::to_string(static_cast<long>(tv.tv_usec));
  if (!path.empty() && link(path.c_str(), backup.c_str()) != 0 && errno != ENOENT) {
    log_msg(LOG_ERROR, "%s: failed to keep a backup [%s], r=%d (%s)", kFn, backup.c_str(), errno, strerror(errno));
  }
  // 0600 whatever the umask: the file may hold the web auth secret, and a
  // detached supervisor runs with umask 0.
  AtomicFile f(path, 0600);
  int r = path.empty() ? -ENOENT : f.open();
  if (r) {
    log_msg(LOG_ERROR, "%s: failed to open [%s], r=%d (%s)", kFn, path.c_str(), -r, strerror(-r));
    return r;
  }
  log_msg(LOG_INFO, "%s: updating config file [%s]", kFn, path.c_str());
  r = f.write(conf_text(in));
  if (r == 0) r = f.commit();
  if (r) {
    log_msg(LOG_ERROR, "%s: failed to write [%s], r=%d (%s)", kFn, path.c_str(), -r, strerror(-r));
    return r;
  }
  return 0;
}
