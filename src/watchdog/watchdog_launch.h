// What one start of an app runs: the executable, the argument list, the
// environment and the per-start options file, decided before the fork.
#pragma once
#include <string>
#include <vector>

#include "watchdog.h"

struct watchdog_launch {
  std::string executable;
  std::vector<std::string> argv;
  std::vector<std::string> envp;
  // A per-start options file is written (and its path appended to argv)
  // only for non-script apps with at least one raw line.
  bool wants_file = false;
  std::string file_text;
};

// self_dir: the supervisor's own directory, without a trailing "/".
watchdog_launch watchdog_launch_plan(const watchdog_app& app, const std::string& self_dir,
                                     const std::vector<std::string>& captured_env);

// Creates the private directory of the per-start files under TMPDIR (else
// /tmp): "watchdog-<pid>-XXXXXX", mode 0700. "" on failure (logged).
std::string watchdog_start_dir_create();
// Removes the private directories that supervisors killed before their
// clean-up left under the same base (their pid no longer runs; only real
// directories of our own user, never through a link).
void watchdog_start_dir_sweep();
// Writes the next per-start file "watchdog-<pid>-<seq>.conf" into dir, a
// new file (never an existing one or a link), mode 0600. Returns its path,
// or "" after logging "watchdog_respawner_run_proc: failed to open [...]".
std::string watchdog_start_file_write(const std::string& dir, const std::string& text);
