/*
 * Runs the reboot or halt program, waits for it, and folds the -3 and -4 results of
 * utils_spawn_wait into -1; other results pass through unchanged.
 */
#include "watchdog_power.h"

#include <unistd.h>

#include "utils.h"

#ifndef WATCHDOG_REBOOT_PROGRAM
#define WATCHDOG_REBOOT_PROGRAM "/usr/sbin/reboot"
#endif
#ifndef WATCHDOG_HALT_PROGRAM
#define WATCHDOG_HALT_PROGRAM "/usr/sbin/halt"
#endif

extern char** environ;

namespace {

int run(char* const argv[]) {
  pid_t child = 0;
  int r = utils_spawn_wait(argv[0], &child, argv, environ, nullptr, nullptr);
  if (r == -3 || r == -4) return -1;  // killed, or a non-zero exit status
  return r;
}

}  // namespace

int watchdog_power_reboot() {
  // A local array, since argv holds pointers to non-const char and a literal cannot be used there.
  char program[] = WATCHDOG_REBOOT_PROGRAM;
  char* const argv[] = {program, nullptr};
  return run(argv);
}

int watchdog_power_halt() {
  char program[] = WATCHDOG_HALT_PROGRAM;
  char force[] = "-f";
  char poweroff[] = "-p";
  char* const argv[] = {program, force, poweroff, nullptr};
  return run(argv);
}
