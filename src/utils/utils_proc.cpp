#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "utils.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#else
#define ASAN_UNPOISON_MEMORY_REGION(addr, size) ((void)(addr), (void)(size))
#endif

// The child's side runs on a stack the address sanitizer does not know and
// never returns: its checks there would only print warnings.
#define CHILD_SIDE __attribute__((no_sanitize_address))

int utils_daemonize() {
  pid_t pid = fork();
  if (pid < 0) {
    fprintf(stderr, "ERROR: 'fork' failed with code %d\n", pid);
    return 1;
  }
  if (pid > 0) _exit(0);
  umask(0);
  pid_t sid = setsid();
  if (sid < 0) {
    fprintf(stderr, "ERROR: 'setid' failed with code %d\n", sid);
    return 1;
  }
  int r = chdir("/");
  if (r < 0) {
    fprintf(stderr, "ERROR: Unable to change root directory. 'chdir' failed with code %d\n", r);
    return 1;
  }
  int fd = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (fd >= 0) {
    dup2(fd, STDIN_FILENO);
    dup2(fd, STDOUT_FILENO);
    dup2(fd, STDERR_FILENO);
    if (fd > STDERR_FILENO) close(fd);
  }
  return 0;
}

namespace {

char* const kEmptyEnv[] = {nullptr};

// Output files are truncated, so they hold exactly the child's output.
constexpr int kOutFlags = O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW;

int wait_child(pid_t pid, pid_t* child) {
  int status = 0;
  pid_t r;
  do {
    r = waitpid(pid, &status, 0);
  } while (r < 0 && errno == EINTR);
  if (child) *child = 0;
  if (r < 0) return -2;
  if (WIFSIGNALED(status)) return -3;
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0) return -4;
  return 0;
}

// Signals a child must not inherit from our signal-thread set-up.
void default_signals(sigset_t* set) {
  sigemptyset(set);
  for (int s : {SIGINT, SIGTERM, SIGHUP, SIGALRM, SIGPIPE, SIGCHLD, SIGUSR1, SIGUSR2}) sigaddset(set, s);
}

// Closes every descriptor above stderr in a forked child: a child must hold
// none of its parent's listening sockets, pipes or files (a supervisor that
// died would otherwise leave its port taken by its children). Only system
// calls, since the child of a threaded process may not allocate.
void close_inherited() {
  if (close_range(3, ~0U, 0) == 0) return;
  int dir = open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) {
    struct rlimit rl = {};
    rlim_t max = getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY ? rl.rlim_cur : 65536;
    for (rlim_t fd = 3; fd < max; ++fd) close(static_cast<int>(fd));
    return;
  }
  // Closing changes the listing, so it is read again until a pass finds
  // nothing left to close.
  for (bool closed = true; closed;) {
    closed = false;
    lseek(dir, 0, SEEK_SET);
    alignas(8) char buf[4096];
    long n;
    while ((n = syscall(SYS_getdents64, dir, buf, sizeof buf)) > 0) {
      for (long off = 0; off < n;) {
        auto* d = reinterpret_cast<struct dirent64*>(buf + off);
        off += d->d_reclen;
        int fd = 0;
        const char* c = d->d_name;
        if (*c < '0' || *c > '9') continue;
        for (; *c >= '0' && *c <= '9'; ++c) fd = fd * 10 + (*c - '0');
        if (fd > STDERR_FILENO && fd != dir) {
          close(fd);
          closed = true;
        }
      }
    }
  }
  close(dir);
}

}  // namespace

int utils_spawn_wait(const char* program, pid_t* child, char* const argv[], char* const envp[],
                     const char* stdout_path, const char* stderr_path) {
  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  if (posix_spawn_file_actions_init(&fa) != 0) return -12;
  if (posix_spawnattr_init(&attr) != 0) {
    posix_spawn_file_actions_destroy(&fa);
    return -12;
  }
  int r = posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDWR, 0);
  if (r == 0)
    r = posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, stdout_path ? stdout_path : "/dev/null", kOutFlags,
                                         0644);
  if (r == 0)
    r = posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, stderr_path ? stderr_path : "/dev/null", kOutFlags,
                                         0644);
  if (r == 0) r = posix_spawn_file_actions_addclosefrom_np(&fa, STDERR_FILENO + 1);
  sigset_t none, defaults;
  sigemptyset(&none);
  default_signals(&defaults);
  if (r == 0) r = posix_spawnattr_setsigmask(&attr, &none);
  if (r == 0) r = posix_spawnattr_setsigdefault(&attr, &defaults);
  if (r == 0) r = posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = 0;
  if (r == 0) r = posix_spawnp(&pid, program, &fa, &attr, argv, envp ? envp : kEmptyEnv);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (r != 0) return -r;
  if (child) *child = pid;
  return wait_child(pid, child);
}

CHILD_SIDE void utils_child_exec(const utils_child_setup& setup) {
  // Only async-signal-safe calls between the start and execve: everything
  // the child needs was prepared by the parent before. No handler of the
  // parent may run here (the child may share the parent's memory), so every
  // caught signal goes back to its default before the mask is lifted.
  sigset_t none;
  sigemptyset(&none);
  struct sigaction dfl = {};
  dfl.sa_handler = SIG_DFL;
  for (int s : {SIGINT, SIGTERM, SIGHUP, SIGALRM, SIGPIPE, SIGCHLD, SIGUSR1, SIGUSR2}) sigaction(s, &dfl, nullptr);
  for (int s = 1; s < SIGRTMIN; ++s) {
    struct sigaction now = {};
    if (s == SIGKILL || s == SIGSTOP || sigaction(s, nullptr, &now) != 0) continue;
    if (now.sa_handler != SIG_DFL && now.sa_handler != SIG_IGN) sigaction(s, &dfl, nullptr);
  }
  if (setup.ignore_sigpipe) {
    struct sigaction ign = {};
    ign.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ign, nullptr);
  }
  // A mask survives execve, and our programs block the stop signals in
  // every thread: without this the child would never see SIGINT.
  sigprocmask(SIG_SETMASK, &none, nullptr);
  if (setup.before_exec) setup.before_exec(setup.before_exec_arg);
  if (setup.umask_value >= 0) umask(static_cast<mode_t>(setup.umask_value));
  if (setup.new_session) setsid();
  if (setup.chdir_to && chdir(setup.chdir_to) != 0) _exit(128);
  int fds[3];
  for (int i = 0; i < 3; ++i) {
    fds[i] = setup.fd[i];
    if (fds[i] < 0) {
      const char* path = setup.path[i] ? setup.path[i] : "/dev/null";
      fds[i] = i == STDIN_FILENO ? open(path, O_RDWR) : open(path, kOutFlags, 0644);
      if (fds[i] < 0) _exit(128);
    }
  }
  // A source that sits on another standard slot is moved out of the way
  // first, so no dup2 below overwrites a source still to be used.
  for (int i = 0; i < 3; ++i) {
    if (fds[i] >= 0 && fds[i] < 3 && fds[i] != i) fds[i] = fcntl(fds[i], F_DUPFD, 3);
    if (fds[i] < 0) _exit(128);
  }
  for (int i = 0; i < 3; ++i) {
    if (fds[i] == i) {
      fcntl(i, F_SETFD, 0);  // already in place: only let it survive execve
    } else if (dup2(fds[i], i) < 0) {
      _exit(128);
    }
  }
  close_inherited();
  execve(setup.program, setup.argv, setup.envp ? setup.envp : kEmptyEnv);
  _exit(128);
}

namespace {

// The child's own stack while it shares the parent's memory: it only runs
// utils_child_exec (a directory listing buffer is its largest frame; the
// sanitizers' frames are bigger).
constexpr size_t kChildStack = 256 * 1024;

CHILD_SIDE int child_main(void* arg) { utils_child_exec(*static_cast<const utils_child_setup*>(arg)); }

}  // namespace

pid_t utils_child_start(const utils_child_setup& setup) {
  void* stack = mmap(nullptr, kChildStack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED) return -errno;
  // Every signal stays blocked from here until the child has set its own
  // mask: a handler of ours must never run on the child's side.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  int saved_errno = errno;
  // CLONE_VFORK: back here once the child has called execve or ended, so
  // its stack is free again. The child writes errno through our thread's
  // storage; ours is put back below.
  pid_t pid = clone(child_main, static_cast<char*>(stack) + kChildStack, CLONE_VM | CLONE_VFORK | SIGCHLD,
                    const_cast<utils_child_setup*>(&setup));
  int err = pid < 0 ? errno : 0;
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  // The child's frames never returned: their redzones would stay marked in
  // the sanitizer's shadow for whatever is mapped here next.
  ASAN_UNPOISON_MEMORY_REGION(stack, kChildStack);
  munmap(stack, kChildStack);
  errno = saved_errno;
  return pid < 0 ? -err : pid;
}

int utils_exec_wait(const char* program, pid_t* child, char* const argv[], char* const envp[],
                    const char* stdout_path, const char* stderr_path) {
  utils_child_setup setup;
  setup.program = program;
  setup.argv = argv;
  setup.envp = envp;
  setup.path[STDOUT_FILENO] = stdout_path;
  setup.path[STDERR_FILENO] = stderr_path;
  pid_t pid = utils_child_start(setup);
  if (pid < 0) return -1;
  if (child) *child = pid;
  int r = wait_child(pid, child);
  return r;
}

int ioprio_set(int which, int who, int prio) { return static_cast<int>(syscall(SYS_ioprio_set, which, who, prio)); }
