// One forker thread per start: it builds everything the child needs, starts
// and waits for that child itself (no SIGCHLD reaper runs in this process,
// so the exit status always reaches the respawn brake).
#include <fcntl.h>
#include <numa.h>
#include <sched.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>

#include "log.h"
#include "opts.h"
#include "utils.h"
#include "watchdog_launch.h"
#include "watchdog_run.h"
#include "watchdog_types.h"

namespace {

constexpr const char* kFn = "watchdog_respawner_run_proc";
constexpr int kMpolBind = 2;  // MPOL_BIND of the kernel's memory policies
constexpr int kDebugPipeSize = 0x2000000;

// The NUMA binding, computed before fork; applied in the child with raw
// system calls only.
struct numa_plan {
  // Stays false until a listed node has been accepted, and numa_apply does nothing while it is
  // false.
  bool bind = false;
  std::vector<unsigned long> nodes;
  unsigned long max_node = 0;
  cpu_set_t cpus;
};

// Handed to the child setup as before_exec, so it only reads what numa_prepare stored and
// allocates nothing. Both results are ignored: if the kernel refuses either call, the child still
// starts with what it inherited.
void numa_apply(void* arg) {
  auto* plan = static_cast<numa_plan*>(arg);
  if (!plan->bind) return;
  syscall(SYS_set_mempolicy, kMpolBind, plan->nodes.data(), plan->max_node);
  sched_setaffinity(0, sizeof plan->cpus, &plan->cpus);
}

// A node the machine lacks leaves the child unbound rather than unstarted.
numa_plan numa_prepare(const std::string& list) {
  numa_plan plan;
  if (list.empty()) return plan;
  if (numa_available() < 0) {
    log_msg(LOG_ERROR, "%s: numa not available, numa_bind=[%s] ignored", kFn, list.c_str());
    return plan;
  }
  int max = numa_max_node();
  const size_t bits = 8 * sizeof(unsigned long);
  // One bit per node, rounded up to whole words. With 64-bit words and a highest node of 1 this
  // gives one word and a max_node of 65; the extra one is there because the kernel looks at one
  // bit fewer than the count it is given.
  plan.nodes.assign(static_cast<size_t>(max) / bits + 1, 0);
  plan.max_node = plan.nodes.size() * bits + 1;
  CPU_ZERO(&plan.cpus);
  std::stringstream ss(list);
  std::string item;
  while (std::getline(ss, item, ',')) {
    long long node = -1;
    // The range check must come before the cast and before nodes is indexed below, since nodes has
    // room only for ids up to max.
    if (!opts_to_ll(item.c_str(), &node) || node < 0 || node > max ||
        !numa_bitmask_isbitset(numa_all_nodes_ptr, static_cast<unsigned>(node))) {
      log_msg(LOG_ERROR, "%s: numa node [%s] not present, numa_bind=[%s] ignored", kFn, item.c_str(), list.c_str());
      // An earlier item may already have set bind: with "0,9" on a machine without node 9, node 0
      // is accepted first and the whole list is then dropped.
      plan.bind = false;
      return plan;
    }
    // Nodes add up over the list: "0,2" sets bits 0 and 2, so the first word becomes 5. Node 65
    // would land in word 1 as bit 1.
    plan.nodes[static_cast<size_t>(node) / bits] |= 1ul << (static_cast<size_t>(node) % bits);
    struct bitmask* cpus = numa_allocate_cpumask();
    if (numa_node_to_cpus(static_cast<int>(node), cpus) == 0) {
      for (unsigned c = 0; c < cpus->size && c < CPU_SETSIZE; ++c) {
        if (numa_bitmask_isbitset(cpus, c)) CPU_SET(c, &plan.cpus);
      }
    }
    numa_free_cpumask(cpus);
    plan.bind = true;
  }
  return plan;
}

// Resetting the descriptor to -1 makes a second call harmless, and lets the failure path run over
// pipes that were never opened.
void close_fd(int* fd) {
  if (*fd >= 0) close(*fd);
  *fd = -1;
}

std::string self_dir() {
  std::string d = utils_exe_dir();
  // The launch plan puts its own "/" between directory and program name.
  if (!d.empty() && d.back() == '/') d.pop_back();
  return d;
}

// Body of app->forker. It fulfils the promise once, with the pid or a negative errno, while
// watchdog_forker_start is blocked on it. After that the app is touched again only under in->lock,
// once the child has been waited for.
void forker_proc(watchdog_app* app, std::promise<long> started) {
  instance* in = app->owner;
  // The supervisor thread holds the instance until the barrier below, so
  // the app is read and set here as under the lock.
  app->session_name.clear();
  app->t_run = 0;
  app->err.clear();
  log_msg(LOG_INFO, "%s: starting: type={%s}, sys_id={%lx}", kFn, watchdog_type_option(app->type),
          static_cast<unsigned long>(app->handle));
  watchdog_launch plan = watchdog_launch_plan(*app, self_dir(), in->captured_env);
  log_msg(LOG_INFO, "%s: executable=[%s]", kFn, plan.executable.c_str());
  log_msg(LOG_INFO, "%s: config=[%s]", kFn, app->config.c_str());
  if (plan.wants_file) {
    std::string path = watchdog_start_file_write(in->start_dir, plan.file_text);
    // A failed write yields "" and the start goes on without the extra argument.
    if (!path.empty()) {
      plan.argv.push_back(path);
      app->per_start_file = path;
    }
  }
  std::vector<char*> argv, envp;
  for (size_t i = 0; i < plan.argv.size(); ++i) {
    log_msg(LOG_INFO, "%s: argv[%d]=[%s]", kFn, static_cast<int>(i), plan.argv[i].c_str());
    // These pointers refer into plan's own strings, so plan.argv must not grow after this point: a
    // reallocation would move the strings. That is why the options file path is appended earlier.
    argv.push_back(plan.argv[i].data());
  }
  argv.push_back(nullptr);
  for (size_t i = 0; i < plan.envp.size(); ++i) {
    log_msg(LOG_INFO, "%s: envp[%d]=[%s]", kFn, static_cast<int>(i), plan.envp[i].c_str());
    envp.push_back(plan.envp[i].data());
  }
  envp.push_back(nullptr);
  numa_plan numa = numa_prepare(app->numa_bind);

  // Every descriptor is close-on-exec, so a child that another forker
  // starts at the same moment inherits none of this run's pipes.
  int p[3][2] = {{-1, -1}, {-1, -1}, {-1, -1}};
  int err = 0;
  for (auto& pp : p) {
    // After the first failure the remaining pairs stay at -1, and err keeps the errno of that
    // first failure.
    if (!err && pipe2(pp, O_CLOEXEC) != 0) err = errno;
  }
  // Pipe 0 carries the child's input, so the parent keeps its write end; pipes 1 and 2 carry
  // output, so the parent keeps their read ends.
  int parent_end[3] = {p[0][1], p[1][0], p[2][0]};
  int child_end[3] = {p[0][0], p[1][1], p[2][1]};
  if (!err) {
    // The two ends of a pipe have separate status flags, so the child's ends stay blocking while
    // the supervisor never stalls on its own.
    for (int fd : parent_end) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    // Best effort: a refused size leaves the pipe as it is.
    for (int i = 1; i < 3; ++i) fcntl(p[i][0], F_SETPIPE_SZ, WATCHDOG_PIPE_SIZE);
    // Has to follow the loop above, which would otherwise put the third pipe back to the normal
    // size.
    if (in->debug) fcntl(p[2][0], F_SETPIPE_SZ, kDebugPipeSize);
  }

  utils_child_setup setup;
  setup.program = plan.executable.c_str();
  setup.argv = argv.data();
  setup.envp = envp.data();
  for (int i = 0; i < 3; ++i) setup.fd[i] = child_end[i];
  setup.ignore_sigpipe = true;
  setup.umask_value = 022;
  setup.new_session = true;
  setup.chdir_to = "/";
  setup.before_exec = numa_apply;
  setup.before_exec_arg = &numa;

  pid_t pid = err ? -1 : utils_child_start(setup);
  if (pid < 0) {
    // A pipe error is already in err and must not be overwritten by the placeholder pid of -1. If
    // pipe2 failed with EMFILE (24), the waiting caller receives -24.
    if (!err) err = -pid;
    log_msg(LOG_ERROR, "%s: fork failed, errno=[%d]", kFn, err);
    for (auto& pp : p) {
      close_fd(&pp[0]);
      close_fd(&pp[1]);
    }
    started.set_value(-err);
    return;
  }
  log_msg(LOG_INFO, "%s: fork done, pid=[%d]", kFn, static_cast<int>(pid));
  app->pid = pid;
  app->start = watchdog_now_s();
  app->start_ms = utils_monotonic_ns() / 1000000;
  for (int i = 0; i < 3; ++i) {
    // The parent must drop its copies of the child's ends: while it held a write end of pipe 1 or
    // 2, reading that pipe could never reach end of file. The parent's ends now belong to the app
    // until the clean-up below.
    close_fd(&child_end[i]);
    app->pipe_fd[i] = parent_end[i];
  }
  // Releases the thread that called watchdog_forker_start, so pid, start times and pipe
  // descriptors must be set before this.
  started.set_value(pid);

  log_msg(LOG_INFO, "%s: waitpid(%ld)", kFn, static_cast<long>(pid));
  int status = 0;
  pid_t r;
  do {
    r = waitpid(pid, &status, 0);
  } while (r < 0 && errno == EINTR);
  // Saved at once, because the logging that follows may change errno.
  int wait_err = r < 0 ? errno : 0;
  log_msg(LOG_INFO, "%s: waitpid(%ld)=%d", kFn, static_cast<long>(pid), static_cast<int>(r));

  // Taken only after the wait, so a long-running child does not keep the instance locked.
  std::lock_guard<std::recursive_mutex> g(in->lock);
  if (r < 0) {
    log_msg(LOG_ERROR, "%s: waitpid failed with %d (%s)", kFn, wait_err, strerror(wait_err));
  } else {
    log_msg(LOG_INFO, "%s: pid=%ld, type={%s}, sys_id={%lx}", kFn, static_cast<long>(pid),
            watchdog_type_option(app->type), static_cast<unsigned long>(app->handle));
    log_msg(LOG_INFO, "%s: pid=%ld, WIFEXITED=[%d], WEXITSTATUS=[%d], WIFSIGNALED=[%d], WIFSTOPPED=[%d]", kFn,
            static_cast<long>(pid), WIFEXITED(status) ? 1 : 0, WEXITSTATUS(status), WIFSIGNALED(status) ? 1 : 0,
            WIFSTOPPED(status) ? 1 : 0);
    // One run longer than the limit clears the count. Short runs in a row add up, and the brake
    // acts when the count goes above WATCHDOG_FAST_EXITS, not when it reaches it. The clock is
    // monotonic, so setting the system time does not affect this.
    if (utils_monotonic_ns() / 1000000 - app->start_ms > WATCHDOG_FAST_EXIT_MS) {
      app->fast_exits = 0;
    } else if (++app->fast_exits > WATCHDOG_FAST_EXITS) {
      log_msg(LOG_ERROR, "%s: respawn too fast", kFn);
      app->f_respawn = 0;
      app->err = "Respawn too fast";
    }
    // Exit code 128 is the child's own report of a failed execve.
    if (status == 0x8000) {
      log_msg(LOG_ERROR, "%s: executable startup failed, check paths", kFn);
      app->f_respawn = 0;
      // Replaces "Respawn too fast" when both conditions hold for the same exit.
      app->err = "Start error";
    }
  }
  std::vector<char> buf(WATCHDOG_DRAIN_CHUNK);
  // Output the child wrote just before it ended may still sit in the pipes, so both are drained
  // before the descriptors are closed below.
  watchdog_drain_output(in, app, buf.data(), 1);
  watchdog_drain_output(in, app, buf.data(), 2);
  app->pid = 0;
  app->start = 0;
  app->start_ms = 0;
  app->t_term = 0;
  for (int& fd : app->pipe_fd) close_fd(&fd);
  app->amend++;
  // Comes last, when the app already looks stopped and its pipes are closed.
  watchdog_respawner_wake(in);
}

}  // namespace

// Any earlier forker of this app must have been joined first, since assigning to a joinable
// std::thread terminates the process. Blocks until the child is forked or the attempt has failed,
// not until the child ends.
long watchdog_forker_start(watchdog_app* app) {
  std::promise<long> started;
  std::future<long> result = started.get_future();
  app->forker = std::thread(forker_proc, app, std::move(started));
  return result.get();
}

// Waits for the child's exit and the clean-up after it. The forker needs in->lock for that
// clean-up, so a caller that holds the lock until this returns could wait forever.
void watchdog_forker_join(watchdog_app* app) {
  if (app->forker_starts && app->forker.joinable()) app->forker.join();
}
