#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "utils.h"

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

int utils_exec_wait(const char* program, pid_t* child, char* const argv[], char* const envp[],
                    const char* stdout_path, const char* stderr_path) {
  const char* out = stdout_path ? stdout_path : "/dev/null";
  const char* err = stderr_path ? stderr_path : "/dev/null";
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    // Only async-signal-safe calls between fork and execve.
    sigset_t none;
    sigemptyset(&none);
    struct sigaction dfl = {};
    dfl.sa_handler = SIG_DFL;
    for (int s : {SIGINT, SIGTERM, SIGHUP, SIGALRM, SIGPIPE, SIGCHLD, SIGUSR1, SIGUSR2}) sigaction(s, &dfl, nullptr);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    int in = open("/dev/null", O_RDWR);
    int o = open(out, kOutFlags, 0644);
    int e = open(err, kOutFlags, 0644);
    if (in < 0 || o < 0 || e < 0) _exit(128);
    dup2(in, STDIN_FILENO);
    dup2(o, STDOUT_FILENO);
    dup2(e, STDERR_FILENO);
    execve(program, argv, envp ? envp : kEmptyEnv);
    _exit(128);
  }
  if (child) *child = pid;
  int r = wait_child(pid, child);
  return r;
}

int ioprio_set(int which, int who, int prio) { return static_cast<int>(syscall(SYS_ioprio_set, which, who, prio)); }
