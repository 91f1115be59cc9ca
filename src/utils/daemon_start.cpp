/*
 * Gives a daemon its start-up and its stop. One object blocks the stop signals, opens the log and
 * then installs the handlers. The first stop signal sets a flag under the lock and wakes the
 * threads in wait_stop(). The destructor undoes only what open() achieved.
 */
#include "daemon_start.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "log.h"
#include "service_log.h"
#include "signals.h"
#include "utils.h"

int daemon_lower_priority(const daemon_priority& prio) {
  if (prio.nice19 && setpriority(PRIO_PROCESS, 0, 19) != 0) {
    int e = errno;
    // errno is copied first because logging may change it. This failure is only logged, so the I/O
    // class is still tried.
    log_msg(LOG_ERROR, "%s:%d setpriority failes, r=%d (%s)", prio.func, prio.nice_line ? prio.nice_line : __LINE__,
            e, strerror(e));
  }
  if (prio.io_idle && ioprio_set(1, getpid(), IOPRIO_IDLE) != 0) {
    int e = errno;
    log_msg(LOG_ERROR, "%s:%d ioprio_set failes, r=%d (%s)", prio.func,
            prio.ioprio_line ? prio.ioprio_line : __LINE__, e, strerror(e));
    return e;
  }
  return 0;
}

DaemonStart::DaemonStart() { sig_block_stop_signals(); }

DaemonStart::~DaemonStart() {
  // Released before the members go, since the handler's callback uses lock_ and cond_.
  if (signals_) sighandler_release();
  if (log_open_) service_close_log();
}

int DaemonStart::open(const common_opts& common, const char* program, const char* version) {
  if (service_open_log(common, program, version)) return 1;
  log_open_ = true;
  // The signal thread runs this before it counts the first stop signal.
  int r = sighandler_install([this](int) { on_first_stop(); });
  if (r != 0) return r;
  signals_ = true;
  return 0;
}

void DaemonStart::on_first_stop() {
  std::lock_guard<std::mutex> g(lock_);
  stop_seen_ = true;
  cond_.notify_all();
}

bool DaemonStart::stopping() const {
  std::lock_guard<std::mutex> g(lock_);
  return stop_seen_ || stop_counter.load() != 0;
}

bool DaemonStart::wait_stop(int ms) {
  std::unique_lock<std::mutex> g(lock_);
  // Tests the state directly: stopping() would take lock_ again, which this thread already holds.
  auto stopped = [this] { return stop_seen_ || stop_counter.load() != 0; };
  if (ms < 0) {
    // stop_counter may also be raised without a signal (a program that ends
    // by itself): look at it now and then.
    while (!cond_.wait_for(g, std::chrono::milliseconds(100), stopped)) {
    }
    return true;
  }
  // A stop_counter raised without a signal wakes nobody, so here it is noticed at the latest when
  // ms runs out.
  return cond_.wait_for(g, std::chrono::milliseconds(ms), stopped);
}
