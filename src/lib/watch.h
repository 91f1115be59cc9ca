// The directory watcher: keeps the catalogue in step with the media tree
// through inotify, and cleans meta entries whose media is gone.
#pragma once
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "lib_ctx.h"

struct watch_entry {
  std::string dir;  // relative to lib_root: "" for the root, else "/..."
  int wd = -1;
};

struct watch_ctx {
  int fd = -1;
  std::vector<watch_entry> entries;
  std::thread thread;
  std::atomic<bool> hold{false};     // test hook: the thread reads nothing while set
  std::atomic<int> overflows{0};     // IN_Q_OVERFLOW events seen
  std::atomic<bool> running{false};  // set while the thread body runs
};

int watch_init(lib_ctx* ctx);
int watch_run(lib_ctx* ctx);
void watch_join(lib_ctx* ctx);
void watch_release(lib_ctx* ctx);
int watch_attach(lib_ctx* ctx, const std::string& dir, bool scan);
int watch_drop_by_idx(lib_ctx* ctx, int index);
int watch_drop_path(lib_ctx* ctx, const std::string& dir);
int watch_find_wd(lib_ctx* ctx, int wd);
int watch_cleanup_orphaned(lib_ctx* ctx, const std::string& dir);
// Brings watches and items in line with the disk after lost events.
void watch_reconcile(lib_ctx* ctx);
// True when the path sanitiser would change this directory entry's name
// (it drops \ " < > &): every look-up would then reach another file, or
// none, so such a file or directory is left out of the library.
bool watch_name_refused(const char* name);

// Test hooks.
void watch_test_hold(lib_ctx* ctx, bool hold);
int watch_test_overflows(lib_ctx* ctx);
