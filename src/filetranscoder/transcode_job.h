// One slot of the transcoder's pool: the request, the context and the job
// thread. Only the scheduler touches slots.
#pragma once
#include <atomic>
#include <mutex>
#include <thread>

#include "reqsvc.h"
#include "transcode_db.h"

struct transcode_job {
  transcode_request req{};
  reqsvc_ctx* ctx = nullptr;
  std::thread thread;
  // Held by the job while it writes its end state and marks itself
  // finished, and by the scheduler while it decides whether the job still
  // runs: a restart of a running request never starts a second job.
  std::mutex end_lock;
  bool finished = false;
};

// Sets the request's error and state 3, logged by the caller's name
// ("<fn>: [<id>] <error>" for the jobs, "<fn>: <error>" for the pool).
void job_fail(transcode_job* job, const std::string& error);
