// One slot of the transfer pool: the target, the request, and the state
// that other threads change while the job runs (cancel 4, restart 5).
#pragma once
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

#include "reqsvc.h"
#include "vantrel_sched.h"

struct reqpool_job {
  vantrel_transfer_target target{};
  vantrel_transfer_request req{};  // req.state is written from `state` when stored
  reqsvc_ctx* ctx = nullptr;
  std::thread thread;
  std::atomic<int> state{1};
  std::atomic<bool> finished{false};  // the job thread has ended: the slot may go
  // A restart asked after the engine had ended: the reaper queues the
  // request again instead of storing its end (under the context mutex).
  bool requeue = false;
  // Stall watch of a fetch: the received count last seen and when it changed.
  int64_t stall_count = 0;
  int64_t stall_time = 0;
  // Seconds for the stall watch and the progress pacing; tests set their own.
  std::function<int64_t()> now;
  // A reference copy of an Omneon import: the state of its request's job.
  std::atomic<int>* parent = nullptr;
  int debug = 0;  // verbose probes and listings without a context
};

// Stores the end of an SMB copy as it is: that engine does not act on a
// restart asked while it copies (the request is answered 0 and the copy
// ends as it ends).
inline void job_store_state(reqpool_job* job, int s) {
  job->state.store(s);
  job->req.state = s;
}
// Stores the end of an attempt (done or failed) unless a restart was asked
// meanwhile: false then, the state stays 5 and the engine runs the
// transfer again. A restart is never overwritten by the end of the
// attempt it came too late for.
bool job_store_end(reqpool_job* job, int s);
// Runs attempt until it ends without a restart asked; its last result.
int job_attempts(reqpool_job* job, int (*attempt)(reqpool_job* job));

// Creates the temporary file of a fetch beside path_local and returns its
// descriptor (write-only, mode 0666), or -1 with errno. The name is
// "<path_local>-VantrelFileTransfer-<seconds>-<id>"; when that name is
// taken (a file kept by a failed attempt of the same request in the same
// second, or one planted there) "-<n>" is added until a free one is made,
// so no two attempts ever write or rename the same file and nothing
// already there is truncated or written through.
int job_open_fetch_temp(reqpool_job* job, std::string* tmp);

// The job's clock in seconds (its own for tests, else the wall clock).
inline int64_t job_now(reqpool_job* job) {
  return job->now ? job->now() : static_cast<int64_t>(time(nullptr));
}

// The engines' error texts, formatted like their log lines.
inline std::string printf_text(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
inline std::string printf_text(const char* fmt, ...) {
  char buf[8192];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  return buf;
}
