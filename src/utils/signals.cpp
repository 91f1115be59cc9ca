/*
 * Turns asynchronous signals into plain calls on one thread. Blocked signals are read from a
 * signalfd, while SIGPIPE keeps a real handler that passes its number through a pipe; one poll
 * loop serves both, plus a wake pipe that ends it. Block first, since new threads inherit the
 * mask, then install, then release.
 */
#include "signals.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <mutex>
#include <thread>

#include "log.h"

std::atomic<int> stop_counter{0};

namespace {

struct SignalState {
  sigset_t set;
  bool blocked = false;
  int sfd = -1;
  int pipe_fd[2] = {-1, -1};  // SIGPIPE self-pipe: the handler only writes here
  int wake_fd[2] = {-1, -1};
  std::thread thread;
  std::function<void(int)> first_stop;
  std::function<void(int)> on_extra;
  std::function<void(int)> every_stop;
};

// Never freed, so the state outlives static destruction. sighandler_install calls this before it
// sets the SIGPIPE handler, so the handler never has to construct it.
SignalState& st() {
  static SignalState* s = new SignalState();
  return *s;
}

bool is_stop_signal(int sig) { return sig == SIGINT || sig == SIGTERM || sig == SIGHUP || sig == SIGALRM; }

extern "C" void sigpipe_record(int sig) {
  // The handler may interrupt code between a failed call and its look at errno, so errno must come
  // back unchanged.
  int saved = errno;
  unsigned char b = static_cast<unsigned char>(sig);
  ssize_t r = write(st().pipe_fd[1], &b, 1);  // async-signal-safe; a full pipe just drops it
  (void)r;
  errno = saved;
}

void sighandler(int sig) {
  log_msg(LOG_ERROR, "sighandler: [%d] catched %d", static_cast<int>(getpid()), sig);
  // The counter is still 0 while first_stop runs, so threads polling it see the stop only after
  // that hook returns.
  if (stop_counter.load() == 0 && st().first_stop) st().first_stop(sig);
  stop_counter++;
  if (st().every_stop) st().every_stop(sig);
}

void sighandler_ignore(int sig) {
  log_msg(LOG_ERROR, "sighandler_ignore: [%d] catched %d", static_cast<int>(getpid()), sig);
}

void signal_thread() {
  auto& s = st();
  struct pollfd fds[3] = {{s.sfd, POLLIN, 0}, {s.pipe_fd[0], POLLIN, 0}, {s.wake_fd[0], POLLIN, 0}};
  for (;;) {
    int r = poll(fds, 3, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents & POLLIN) {
      struct signalfd_siginfo si;
      // The descriptor is non-blocking: the loop drains the queued signals and ends when a read
      // finds none.
      while (read(s.sfd, &si, sizeof si) == static_cast<ssize_t>(sizeof si)) {
        int sig = static_cast<int>(si.ssi_signo);
        if (is_stop_signal(sig)) {
          sighandler(sig);
        } else if (s.on_extra) {
          s.on_extra(sig);
        }
      }
    }
    if (fds[1].revents & POLLIN) {
      unsigned char b[64];
      ssize_t n = read(s.pipe_fd[0], b, sizeof b);
      for (ssize_t i = 0; i < n; ++i) sighandler_ignore(b[i]);
    }
    // Checked last, so signals reported by the same poll are handled before the thread ends.
    if (fds[2].revents & POLLIN) break;
  }
}

}  // namespace

void sig_block_stop_signals(std::initializer_list<int> extra) {
  auto& s = st();
  sigemptyset(&s.set);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGALRM}) sigaddset(&s.set, sig);
  for (int sig : extra) sigaddset(&s.set, sig);
  pthread_sigmask(SIG_BLOCK, &s.set, nullptr);
  s.blocked = true;
}

// Returns 0, -17 while a signal thread already runs, or -errno. The hooks are stored before the
// thread starts, so it reads them without a lock.
int sighandler_install(std::function<void(int)> first_stop, std::function<void(int)> on_extra,
                       std::function<void(int)> every_stop) {
  auto& s = st();
  if (s.thread.joinable()) return -17;
  if (!s.blocked) sig_block_stop_signals();
  s.first_stop = std::move(first_stop);
  s.on_extra = std::move(on_extra);
  s.every_stop = std::move(every_stop);
  s.sfd = signalfd(-1, &s.set, SFD_NONBLOCK | SFD_CLOEXEC);
  if (s.sfd < 0) return -errno;
  if (pipe2(s.pipe_fd, O_NONBLOCK | O_CLOEXEC) != 0 || pipe2(s.wake_fd, O_NONBLOCK | O_CLOEXEC) != 0) return -errno;
  struct sigaction sa = {};
  sa.sa_handler = sigpipe_record;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGPIPE, &sa, nullptr);
  s.thread = std::thread(signal_thread);
  return 0;
}

// Does nothing when no thread runs. The stop signals stay blocked afterwards.
void sighandler_release() {
  auto& s = st();
  if (!s.thread.joinable()) return;
  char b = 1;
  ssize_t r = write(s.wake_fd[1], &b, 1);
  (void)r;
  s.thread.join();
  // A peer that drops a connection must still never end the program.
  signal(SIGPIPE, SIG_IGN);
  // Closing waits for the join and for SIGPIPE to leave its handler: a late write could otherwise
  // reach a reused descriptor number.
  for (int* fd : {&s.sfd, &s.pipe_fd[0], &s.pipe_fd[1], &s.wake_fd[0], &s.wake_fd[1]}) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
  }
}
