// VantrelBoxLibCleaner: frees space in the media library by deleting the
// items that no box refers to and that nobody played for a long time,
// oldest first, while the library's disk usage stays at or above a limit.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "maint_clients.h"
#include "maint_opts.h"
#include "opts.h"

#define CLEANER_PROGRAM "VantrelBoxLibCleaner"
#define CLEANER_VERSION "v1.6-207-g1f134a6"

constexpr int CLEANER_BOXES_MAX = 8;
constexpr int CLEANER_PATHS_MAX = 32;
constexpr int CLEANER_PAGE = 200;
// Where each pass appends the names it deleted ("<time>.lst"); nothing in
// the system reads these files, and the directory is not created.
constexpr const char* CLEANER_RUNTIME_DIR = "/Vantrel/runtime/cleaner";

struct cleaner_instance {
  explicit cleaner_instance(std::string dir = CLEANER_RUNTIME_DIR) : runtime_dir(std::move(dir)) {}

  std::vector<maint_box> boxes;
  std::string lib_url;
  std::vector<std::string> paths;
  int age_played = 30;
  int age_idle = 60;  // 0: never-played items are never deleted
  int usage_limit = 80;
  int confirm_delete = 0;
  int sleep_interval = 0;  // 0: one pass
  int minimal_duration = 0;
  common_opts common;
  std::string options_file;
  std::string runtime_dir;
  std::atomic<int>* stop = nullptr;
};

// The peers and the clock of a run; the program passes the real ones.
struct cleaner_deps {
  LibClient* lib = nullptr;
  BoxClient* box = nullptr;
  maint_clock now = maint_real_now;
  // Waits up to ms milliseconds or until the program stops; true when stopping.
  std::function<bool(int ms)> wait_stop;
};

// 0, or -1 after --help or a refused option.
int cleaner_opts_parse(cleaner_instance* inst, int argc, char** argv);

// The passes; returns the last result (a failed box list ends the run with it).
int cleaner_run(cleaner_instance* inst, const cleaner_deps& deps);
