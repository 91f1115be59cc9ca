#include "transcode_pool.h"

#include <cstring>
#include <memory>
#include <string>

#include "log.h"
#include "transcode_jobs.h"
#include "vantrel_lib.h"

void job_fail(transcode_job* job, const std::string& error) {
  vantrel_copy(job->req.error, error.c_str());
  job->req.state = TR_FAILED;
}

namespace {

using job_slots = std::unique_ptr<transcode_job>[POOL_ITEMS_MAX];

bool media_factory(const char* f) {
  return !*f || !strcmp(f, "mlt") || !strcmp(f, "Vantrel") || !strcmp(f, "mltp");
}

// Resolves source and destination, runs the job; an error here fails the
// request with its text.
void resolve_and_run(transcode_job* job) {
  transcode_request& req = job->req;
  const char* url = job->ctx->lib_url.c_str();
  int r = 0;
  // A list of producers ("mltp") has no library source.
  if (strcmp(req.factory, "mltp") != 0) {
    r = vantrel_lib_basename_item(url, req.src_object, nullptr, req.src_local, nullptr, nullptr);
  }
  if (r == -2) {
    job_fail(job, std::string("object [") + req.src_object + "] located at [" + req.src_local + "] not found");
    return;
  }
  if (r < 0) {
    job_fail(job, "library (" + job->ctx->lib_url + ") connect failed, r=" + std::to_string(r));
    return;
  }
  // The result need not exist yet: its path is where the library would
  // keep it.
  r = vantrel_lib_basename_item(url, req.dst_object, nullptr, req.dst_local, nullptr, nullptr);
  log_msg(LOG_ERROR, "%s: vantrel_lib_basename_item(%s)=[%s]", "reqpool_item_proc", req.dst_object, req.dst_local);
  if (r < 0 && r != -2) {
    job_fail(job, "library (" + job->ctx->lib_url + ") connect failed, r=" + std::to_string(r));
    return;
  }
  if (media_factory(req.factory)) {
    transcode_mlt(job);
  } else if (!strcmp(req.factory, "audionorm")) {
    transcode_audionorm(job);
  } else {
    job_fail(job, std::string("factory [") + req.factory + "] not implemented");
  }
}

// The job thread. Its priority stays what it inherited from the service's
// start (nice 19, idle I/O class): a transcode must never take the CPU
// from a playout engine on the same machine.
void reqpool_item_proc(transcode_job* job) {
  resolve_and_run(job);
  if (job->req.state == TR_FAILED) log_msg(LOG_ERROR, "%s: %s", "reqpool_item_proc", job->req.error);
  {
    std::lock_guard<std::mutex> g(job->end_lock);
    db_update_request_state(&job->req);
    job->finished = true;
  }
  reqpool_notify(job->ctx);
}

// Frees the slots whose job has ended; the number still busy.
int reap(job_slots& slots) {
  int busy = 0;
  for (auto& slot : slots) {
    if (!slot) continue;
    {
      std::lock_guard<std::mutex> g(slot->end_lock);
      if (!slot->finished) {
        ++busy;
        continue;
      }
    }
    log_msg(LOG_INFO, "%s: task %d finished with %d [%s]", "reqpool_run_proc", slot->req.id, slot->req.state,
            slot->req.error);
    slot->thread.join();
    slot.reset();
  }
  return busy;
}

// A restart written into the row of a running request: the row goes back
// to running, and that job's end state stands. True when the id runs.
bool still_running(job_slots& slots, int id) {
  for (auto& slot : slots) {
    if (!slot || slot->req.id != id) continue;
    std::lock_guard<std::mutex> g(slot->end_lock);
    if (slot->finished) return false;
    db_claim_request(id);
    return true;
  }
  return false;
}

// Starts the newest queued request; false when there is none to start.
bool start_one(reqsvc_ctx* ctx, job_slots& slots) {
  transcode_request req{};
  if (db_find_request(TR_QUEUED, 1, 0, &req) != 1) return false;
  if (still_running(slots, req.id)) return true;
  reap(slots);  // a job of this id that has just ended gives its slot back first
  int i = 0;
  while (i < POOL_ITEMS_MAX && slots[i]) ++i;
  if (i >= POOL_ITEMS_MAX) {
    log_msg(LOG_ERROR, "ERROR! i >= POOL_ITEMS_MAX at %s:%d", "src/filetranscoder/reqpool", 136);
    return false;
  }
  // Taken from the queue only if still queued: a cancel or delete in
  // between wins.
  if (db_claim_request(req.id) != 1) return true;
  auto job = std::make_unique<transcode_job>();
  job->req = req;
  job->req.state = TR_RUNNING;
  job->ctx = ctx;
  transcode_job* raw = job.get();
  slots[i] = std::move(job);
  raw->thread = std::thread(reqpool_item_proc, raw);
  return true;
}

}  // namespace

void reqpool_run_proc(reqsvc_ctx* ctx) {
  // Requests left running by an earlier run are queued again.
  transcode_request left{};
  while (db_find_request(TR_RUNNING, 1, 0, &left) == 1) {
    left.state = TR_QUEUED;
    if (db_update_request_state(&left) != 0) break;
  }
  job_slots slots;
  while (ctx->stop->load() == 0) {
    int busy = reap(slots);
    if (busy >= ctx->lim || !start_one(ctx, slots)) reqpool_wait_round(ctx);
  }
  // A running transcode is not interrupted: the stop waits for its end,
  // and the state it ends with is the one stored.
  for (auto& slot : slots) {
    if (!slot) continue;
    slot->thread.join();
    log_msg(LOG_INFO, "%s: cleanup task %d finished with %d [%s]", "reqpool_run_proc", slot->req.id,
            slot->req.state, slot->req.error);
    slot.reset();
  }
  transcode_mlt_close();
}
