// One slot of the transfer pool: the target, the request, and the state
// that other threads change while the job runs (cancel 4, restart 5).
#pragma once
#include <atomic>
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
  // Stall watch of a fetch: the received count last seen and when it changed.
  int64_t stall_count = 0;
  int64_t stall_time = 0;
  // Seconds for the stall watch and the progress pacing; tests set their own.
  std::function<int64_t()> now;
  // A reference copy of an Omneon import: the state of its request's job.
  std::atomic<int>* parent = nullptr;
  int debug = 0;  // verbose probes and listings without a context
};

// The text of a request state change: keeps req.state in step with state.
inline void job_store_state(reqpool_job* job, int s) {
  job->state.store(s);
  job->req.state = s;
}
