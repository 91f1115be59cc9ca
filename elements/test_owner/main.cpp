// elements_test_owner: a stand-in for the matrix owner element, driven by
// one command per line on stdin.
#include <poll.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <string>
#include <thread>

#include "log.h"
#include "signals.h"
#include "test_owner.h"

int main(int argc, char** argv) {
  sig_block_stop_signals();
  owner_config cfg;
  int r = owner_parse_options(argc, argv, &cfg);
  if (r != 0) return 2;
  sighandler_install([](int) {});
  TestOwner owner(cfg);
  if (owner.start() != 0) {
    sighandler_release();
    return 1;
  }
  std::atomic<int> stop_ticks{0};
  std::thread ticker;
  if (cfg.auto_tick) ticker = std::thread([&] { owner.run_auto_tick(stop_ticks); });
  printf("ready\n");
  fflush(stdout);

  // Lines are read as they come; a stop signal or the end of input ends
  // the owner as quit does.
  std::string pending;
  bool quit = false;
  while (!quit && stop_counter.load() == 0) {
    pollfd p{STDIN_FILENO, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    char buf[4096];
    ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buf, static_cast<size_t>(n));
    size_t nl;
    while (!quit && (nl = pending.find('\n')) != std::string::npos) {
      std::string line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      printf("%s\n", owner.command(line, &quit).c_str());
      fflush(stdout);
    }
  }
  stop_ticks = 1;
  if (ticker.joinable()) ticker.join();
  owner.stop();
  sighandler_release();
  return 0;
}
