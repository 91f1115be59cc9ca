// The start and the stop of the suite's daemons, the programs without a
// server of their own (the library maintenance daemons, the playlist
// importer, the VDCP gateway): stop signals blocked from the first line of
// main, the log opened with its banner, one signal thread whose first stop
// wakes every waiting thread, and the lowered priority of the background
// daemons (nice 19, idle I/O class).
//
//   int main(int argc, char** argv) {
//     DaemonStart start;                           // first: blocks the signals
//     ... parse the options into `common` ...
//     if (start.open(common, PROGRAM, VERSION)) return 1;
//     daemon_lower_priority({.nice19 = true, .io_idle = true});
//     ... run; wait with start.wait_stop(ms) ...
//   }                                             // "Bye!", log closed
#pragma once
#include <condition_variable>
#include <mutex>

#include "opts.h"

// I/O priority of the idle class (class 3, level 0) for ioprio_set.
constexpr int IOPRIO_IDLE = 0x6000;

struct daemon_priority {
  bool nice19 = false;   // setpriority of the process to 19
  bool io_idle = false;  // ioprio_set of the process to the idle class
  // Function name and source lines quoted by the failure lines
  // "%s:%d setpriority failes, r=%d (%s)" and "%s:%d ioprio_set failes, ...";
  // a line of 0 quotes the helper's own.
  const char* func = "main";
  int nice_line = 0;
  int ioprio_line = 0;
};

// Lowers the priority of the process as asked. Neither failure stops the
// start; returns 0, or the error number of a failed ioprio_set (some
// daemons end with it as their exit status).
int daemon_lower_priority(const daemon_priority& prio);

class DaemonStart {
 public:
  // Blocks the stop signals in the calling thread; construct it first in
  // main, before any thread starts.
  DaemonStart();
  // Ends the signal thread; after open(), logs "Bye!" and closes the log.
  ~DaemonStart();
  DaemonStart(const DaemonStart&) = delete;
  DaemonStart& operator=(const DaemonStart&) = delete;

  // Detaches when asked, opens the log with the banner "<program>-<version>"
  // and installs the signal handlers (SIGINT, SIGTERM, SIGHUP, SIGALRM count
  // in stop_counter; SIGPIPE is only logged). Returns 0, 1 when detaching
  // failed (reported on stderr), or the error of the signal set-up.
  int open(const common_opts& common, const char* program, const char* version);

  // Waits until a stop signal came, or ms milliseconds passed (ms < 0: no
  // limit). True once the program is stopping. Any thread may wait.
  bool wait_stop(int ms);
  bool stopping() const;

 private:
  void on_first_stop();
  mutable std::mutex lock_;
  std::condition_variable cond_;
  bool stop_seen_ = false;
  bool log_open_ = false;
  bool signals_ = false;
};
