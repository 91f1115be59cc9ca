// The respawning parent: it only runs copies of this program and restarts
// them, so a crash costs one restart and never the channel.
#include <strings.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include "io_main.h"
#include "signals.h"
#include "utils.h"

extern char** environ;

namespace {

constexpr int kMaxArgs = 511;
// A copy that ends sooner than this waits as long before the next start, so
// a persistent start-up failure (a busy port) never makes the parent spin.
constexpr auto kQuickExit = std::chrono::seconds(1);

void wait_or_stop(std::chrono::steady_clock::duration d) {
  auto until = std::chrono::steady_clock::now() + d;
  while (stop_counter.load() == 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace

int io_watchdog_run(io_ctx* ctx, int argc, char** argv) {
  sighandler_install([ctx](int) {
    pid_t child = std::atomic_ref<pid_t>(ctx->child_pid).load();
    if (child > 0) kill(child, SIGINT);
  });
  std::vector<std::string> args;
  for (int i = 0; i < argc && i < kMaxArgs; ++i) {
    args.emplace_back(strcasecmp(argv[i], "--watchdog") == 0 ? "--nodemonize" : argv[i]);
  }
  std::vector<char*> child_argv;
  for (auto& a : args) child_argv.push_back(a.data());
  child_argv.push_back(nullptr);
  std::string exe = utils_exe_dir();
  char path[4096];
  ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  exe = n > 0 ? std::string(path, static_cast<size_t>(n)) : std::string(argv[0]);

  while (stop_counter.load() == 0) {
    auto started = std::chrono::steady_clock::now();
    // The copy keeps the parent's environment (timecode mode, NDI runtime,
    // preloaded cache monitor ...).
    int r = utils_spawn_wait(exe.c_str(), &ctx->child_pid, child_argv.data(), environ, "/dev/null", "/dev/null");
    if (r == 0 || stop_counter.load() != 0) break;
    if (std::chrono::steady_clock::now() - started < kQuickExit) wait_or_stop(kQuickExit);
  }
  sighandler_release();
  return 0;
}
