#include "reqpool.h"

#include <fcntl.h>
#include <strings.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>

#include "log.h"
#include "transfer_curl.h"
#include "transfer_db.h"
#include "transfer_job.h"
#include "transfer_smbclient.h"
#include "vantrel_lib.h"

namespace {

std::mutex g_clock_lock;
std::function<int64_t()> g_clock;
std::atomic<reqpool_hook> g_end_hook{nullptr};
std::atomic<reqpool_hook> g_reap_hook{nullptr};

std::function<int64_t()> job_clock() {
  std::lock_guard<std::mutex> g(g_clock_lock);
  return g_clock;
}

void set_error(reqpool_job* job, const std::string& text) {
  vantrel_copy(job->req.error, text.c_str());
  log_msg(LOG_ERROR, "%s: %s", "reqpool_item_proc", job->req.error);
  job_store_end(job, REQ_FAILED);
}

void reqpool_item_proc(reqpool_job* job) {
  reqsvc_ctx* ctx = job->ctx;
  vantrel_transfer_request& req = job->req;
  char object[VANTREL_TEXT] = "";
  int r = vantrel_lib_basename_item(ctx->lib_url.c_str(), req.object_local, nullptr, req.path_local, object, nullptr);
  if (r < 0 && r != -2) {
    set_error(job, "library (" + ctx->lib_url + ") connect failed, r=" + std::to_string(r));
  } else if (r == -2 && !req.f_import) {
    set_error(job, std::string("object [") + req.object_local + "] located at [" + req.path_local + "] not found");
  } else if (!strcmp(job->target.type, "ftp") || !strcmp(job->target.type, "scp") ||
             !strcmp(job->target.type, "http")) {
    transfer_curl(job);
  } else if (smb_type(job->target.type)) {
    transfer_smbclient(job);
  } else if (!strcmp(job->target.type, "omneon")) {
    transfer_curl_omneon(job);
  } else {
    set_error(job, std::string("type [") + job->target.type + "] of target [" + job->target.id + "] not implemented");
  }
  {
    // The end is settled under the context mutex, so a restart either
    // comes before it or finds the job ended. The state stored is never
    // the in-memory restart request: one that no engine ran again queues
    // the request once more.
    std::lock_guard<std::recursive_mutex> g(ctx->lock);
    int s = job->state.load();
    if (s == REQ_RESTART) job->requeue = true;
    if (s == REQ_RUNNING || s == REQ_RESTART) job->state.store(REQ_FAILED);
    req.state = job->state.load();
  }
  db_update_request_state(&req);
  reqpool_amend(ctx);
  job->finished.store(true);
  reqpool_notify(ctx);
}

// Frees slot i of its joined job and stores the job's end. Both happen
// under the context mutex, so a restart either marks the job first (the
// request is queued again, error "") or, the slot gone, writes the row
// itself after this.
void release(reqsvc_ctx* ctx, int i, reqpool_job* job) {
  {
    std::lock_guard<std::recursive_mutex> g(ctx->lock);
    ctx->slots[i] = nullptr;
    if (job->requeue) {
      job->req.state = REQ_QUEUED;
      job->req.error[0] = 0;
    }
    db_update_request_state(&job->req);
  }
  reqpool_amend(ctx);
  delete job;
}

// Frees the slots whose job thread has ended, whatever state it ended in.
int reap(reqsvc_ctx* ctx) {
  int busy = 0;
  for (int i = 0; i < POOL_ITEMS_MAX; ++i) {
    reqpool_job* job = nullptr;
    {
      std::lock_guard<std::recursive_mutex> g(ctx->lock);
      if (!ctx->slots[i]) continue;
      if (!ctx->slots[i]->finished.load()) {
        ++busy;
        continue;
      }
      job = ctx->slots[i];
    }
    log_msg(LOG_INFO, "%s: task %d finished with %d [%s]", "reqpool_run_proc", job->req.id, job->req.state,
            job->req.error);
    job->thread.join();
    if (reqpool_hook hook = g_reap_hook.load()) hook(job, job->req.state);
    release(ctx, i, job);
  }
  return busy;
}

// Starts the newest queued request; false when there is none to start.
bool start_one(reqsvc_ctx* ctx) {
  vantrel_transfer_request req{};
  if (db_find_request(REQ_QUEUED, 1, 0, &req) != 1) return false;
  vantrel_transfer_target target{};
  int t = db_get_target(req.target, &target);
  if (t != 1) {
    if (t < 0)
      vantrel_copy(req.error, "failed to get target. db error");
    else
      vantrel_copy(req.error, (std::string("target [") + req.target + "] not registred").c_str());
    req.state = REQ_FAILED;
    db_update_request_state(&req);
    reqpool_amend(ctx);
    return true;
  }
  int i = 0;
  auto* job = new reqpool_job();
  {
    // Taken from the queue only if still queued: a cancel or delete in
    // between wins, and no request ever runs twice. The claim and the slot
    // go together under the context mutex: a restart or cancel then finds
    // the request either queued (its row is written) or in its slot, never
    // claimed (state 1) with no job to take it, which would write the row
    // back to queued and start it a second time beside this run.
    std::lock_guard<std::recursive_mutex> g(ctx->lock);
    if (db_claim_request(req.id) != 1) {
      delete job;
      return true;
    }
    while (i < POOL_ITEMS_MAX && ctx->slots[i]) ++i;
    if (i < POOL_ITEMS_MAX) {
      job->target = target;
      job->req = req;
      job->req.state = REQ_RUNNING;
      job->ctx = ctx;
      job->now = job_clock();
      ctx->slots[i] = job;
    }
  }
  if (i >= POOL_ITEMS_MAX) {
    log_msg(LOG_ERROR, "ERROR! i >= POOL_ITEMS_MAX at %s:%d", "src/filetransfer/reqpool", 126);
    req.state = REQ_QUEUED;  // back to the queue for a free slot
    db_update_request_state(&req);
    delete job;
    return false;
  }
  reqpool_amend(ctx);
  job->thread = std::thread(reqpool_item_proc, job);
  return true;
}

int move_running(reqsvc_ctx* ctx, int id, int to) {
  std::lock_guard<std::recursive_mutex> g(ctx->lock);
  int moved = 0;
  for (auto* job : ctx->slots) {
    if (!job || job->req.id != id) continue;
    int seen = REQ_RUNNING;
    if (job->state.compare_exchange_strong(seen, to)) {
      moved = 1;
    } else if (to == REQ_RESTART) {
      // Asked once already: the engine starts over once. Ended (its end
      // stored or being stored): the request is queued again when the slot
      // is freed; a row written here would be overwritten by that end.
      if (seen != REQ_RESTART) job->requeue = true;
      moved = 1;
    } else {
      job->requeue = false;  // a cancel after such a restart keeps the request from running again
    }
  }
  return moved;
}

}  // namespace

bool job_store_end(reqpool_job* job, int s) {
  if (reqpool_hook hook = g_end_hook.load()) hook(job, s);
  int seen = job->state.load();
  do {
    if (seen == REQ_RESTART) return false;
  } while (!job->state.compare_exchange_weak(seen, s));
  job->req.state = s;
  return true;
}

int job_open_fetch_temp(reqpool_job* job, std::string* tmp) {
  const vantrel_transfer_request& req = job->req;
  const std::string base =
      printf_text("%s-%s-%ld-%d", req.path_local, "VantrelFileTransfer", static_cast<long>(job_now(job)), req.id);
  for (int n = 1;; ++n) {
    *tmp = n == 1 ? base : printf_text("%s-%d", base.c_str(), n);
    int fd = open(tmp->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0 || errno != EEXIST || n >= 1000) return fd;
  }
}

int job_attempts(reqpool_job* job, int (*attempt)(reqpool_job* job)) {
  for (;;) {
    int r = attempt(job);
    int five = REQ_RESTART;
    if (!job->state.compare_exchange_strong(five, REQ_RUNNING)) return r;
    job->req.state = REQ_RUNNING;
  }
}

void reqpool_set_hooks(reqpool_hook end, reqpool_hook reap) {
  g_end_hook.store(end);
  g_reap_hook.store(reap);
}

void reqpool_set_clock(std::function<int64_t()> now) {
  std::lock_guard<std::mutex> g(g_clock_lock);
  g_clock = std::move(now);
}

int reqpool_amend(reqsvc_ctx* ctx) {
  std::lock_guard<std::recursive_mutex> g(ctx->lock);
  return ++ctx->amend;
}

int reqpool_restart(reqsvc_ctx* ctx, int id) { return move_running(ctx, id, REQ_RESTART); }

int reqpool_cancel(reqsvc_ctx* ctx, int id) { return move_running(ctx, id, REQ_CANCELLED); }

void reqpool_run_proc(reqsvc_ctx* ctx) {
  transfer_curl_global_init();
  // Requests left running by an earlier run are queued again.
  vantrel_transfer_request left{};
  while (db_find_request(REQ_RUNNING, 1, 0, &left) == 1) {
    left.state = REQ_QUEUED;
    if (db_update_request_state(&left) != 0) break;
    reqpool_amend(ctx);
  }
  while (ctx->stop->load() == 0) {
    int busy = reap(ctx);
    if (busy >= ctx->lim || !start_one(ctx)) reqpool_wait_round(ctx);
  }
  for (int i = 0; i < POOL_ITEMS_MAX; ++i) {
    reqpool_job* job = nullptr;
    {
      std::lock_guard<std::recursive_mutex> g(ctx->lock);
      job = ctx->slots[i];
    }
    if (!job) continue;
    log_msg(LOG_INFO, "%s: cleanup task %d finished with %d [%s]", "reqpool_run_proc", job->req.id, job->req.state,
            job->req.error);
    int one = REQ_RUNNING;
    if (!job->state.compare_exchange_strong(one, REQ_CANCELLED)) {
      int five = REQ_RESTART;
      job->state.compare_exchange_strong(five, REQ_CANCELLED);
    }
    job->thread.join();
    release(ctx, i, job);
  }
}
