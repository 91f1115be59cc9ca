// The supervisor's records: the instance with its app list, and one record
// per supervised application ("app").
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "instance.h"

constexpr const char* WATCHDOG_PROGRAM = "VantrelWatchdog";
constexpr const char* WATCHDOG_VERSION = "v1.1-188-gcff2e5e";

constexpr int WATCHDOG_APPS_MAX = 1024;
constexpr size_t WATCHDOG_ENV_MAX = 64;
constexpr size_t WATCHDOG_RAW_MAX = 128;
constexpr size_t WATCHDOG_CAPTURED_MAX = 64;
constexpr size_t WATCHDOG_TEXT_MAX = 4095;
constexpr size_t WATCHDOG_WINDOW = 32768;
// A drain reads this much at a time and the output pipes hold as much
// again, so a fast writer costs few system calls per byte; the window still
// keeps only the last WATCHDOG_WINDOW bytes of each read.
constexpr size_t WATCHDOG_DRAIN_CHUNK = 1 << 18;
constexpr int WATCHDOG_PIPE_SIZE = 1 << 20;
// A run that ends this soon after its start counts as a fast exit; more than
// WATCHDOG_FAST_EXITS of them in a row stop the respawning.
constexpr int64_t WATCHDOG_FAST_EXIT_MS = 4000;
constexpr int WATCHDOG_FAST_EXITS = 5;
// Seconds between a stop signal and the SIGKILL of a child still alive.
constexpr int64_t WATCHDOG_KILL_AFTER_S = 15;

// The last WATCHDOG_WINDOW bytes of one output stream of a child. Offsets
// count bytes since the app record was created: head is the offset of the
// first byte held, tail the total read. A ring, so appending never moves
// what is held.
class output_window {
 public:
  output_window() = default;
  output_window(const output_window& o) { *this = o; }
  output_window& operator=(const output_window& o);
  void append(const char* p, size_t n);
  // The bytes from off (clamped into [head, tail]) up to max of them; *off
  // is moved to the end of what was returned.
  std::string read(int64_t* off, size_t max) const;
  int64_t head() const { return head_; }
  int64_t tail() const { return tail_; }

 private:
  int64_t head_ = 0;
  int64_t tail_ = 0;
  std::unique_ptr<char[]> ring_;
};

struct instance;

struct watchdog_app {
  int type = 0;
  int pid = 0;
  std::string config;
  std::string bin_path;
  std::vector<std::string> env;  // at most WATCHDOG_ENV_MAX, none empty
  std::string alias;
  std::string err;
  std::string thumb;
  std::vector<std::string> raw;  // at most WATCHDOG_RAW_MAX, none empty
  std::string per_start_file;
  std::string numa_bind;
  int f_autorun = 0;
  int f_respawn = 0;
  int t_run = 0;
  int64_t start = 0;
  // The same moment on the monotonic clock in ms: the respawn brake measures
  // a run to the millisecond, not in whole seconds of the wall clock.
  int64_t start_ms = 0;
  int64_t t_term = 0;
  int fast_exits = 0;
  uint64_t amend = 0;
  // The supervisor's ends of the child's stdin (write end), stdout and
  // stderr (read ends); -1 when not running.
  int pipe_fd[3] = {-1, -1, -1};
  output_window windows[3];
  std::thread forker;
  int forker_starts = 0;
  instance* owner = nullptr;
  std::string session_name;
  // Handle ("%lx" over XML-RPC and in logs): a process-wide counter, never
  // reused, so a handle kept after a delete never names another app.
  uint64_t handle = 0;
};

struct instance : service_instance_base {
  void* control = nullptr;
  unsigned int port = 9000;
  watchdog_app* current = nullptr;
  std::vector<watchdog_app*> apps;
  uint32_t amend = 0;
  std::thread supervisor;
  // A forker whose child ended wakes the supervisor thread from its pause
  // between passes, so a crashed program is restarted at once.
  std::mutex wake_lock;
  std::condition_variable wake_cv;
  bool wake = false;
  std::string instance_name;
  std::vector<std::string> captured_env;
  std::string web_auth_secret;
  long long cpu_affinity = 0;
  bool realtime_io = false;
  long long realtime_cpu = 0;
  std::atomic<int>* stop = nullptr;
  int debug = 0;
  bool demonize = false;
  bool nodemonize = false;
  std::string options_file;
  std::string log_file_name = "VantrelWatchdog.log";
  int log_rotate_interval = 86400;
  // Private directory of the per-start options files, removed at exit.
  std::string start_dir;
  // Token handed out by GetAuth, made at start and kept only in memory.
  std::string session_token;
};

int instance_new(instance** owner);
int instance_free(instance** owner);

// A new zero-filled app with a fresh handle (not yet in any list).
watchdog_app* watchdog_app_new();
// A copy for "t_clone": settings kept, run state, counters and flags reset.
watchdog_app* watchdog_app_clone(const watchdog_app& src);
// Appends a new app of this type; nullptr when the list is full.
watchdog_app* instance_app_append(instance* in, int type, const std::string& config);

int64_t watchdog_now_s();
// Text cut to the bounded length of every text field.
std::string watchdog_text(const char* s);
