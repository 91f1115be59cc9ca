/*
 * Starts and ends a program's log; detaching comes first, so a relative log name, such as the
 * default one, then resolves against the root directory.
 */
#include "service_log.h"

#include "log.h"
#include "utils.h"

int service_open_log(const common_opts& common, const char* program, const char* version) {
  if (common.detach()) {
    log_set_echo(0);
    if (utils_daemonize() != 0) return 1;
  }
  std::string path = common.log_file_name.empty() ? std::string(program) + ".log" : common.log_file_name;
  log_open(path.c_str(), common.log_rotate_interval);
  log_msg(LOG_INFO, "%s-%s", program, version);
  return 0;
}

void service_close_log() {
  log_msg(LOG_INFO, "Bye!");
  log_close();
}
