// The recording worker: every 300 ms it starts the first due item on the
// engine, stops the recording when its time is over, and hands each
// finished recording to the transfer service once the library has
// registered its file. Library and transfer calls go to the engine, which
// relays them.
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

#include "log.h"
#include "sched_ctx.h"
#include "vantrel_io.h"
#include "vantrel_lib.h"

namespace {

constexpr int kJournalMax = 512;
constexpr int64_t kUploadCheckEvery = 5;

void upload_check(sched_context* ctx) {
  lib_usage* u = nullptr;
  int r = vantrel_lib_state(ctx->io_url.c_str(), kJournalMax, &u);
  if (r < 0) {
    log_msg(LOG_ERROR, "%s: vantrel_lib_state(%s) failed, r=%d", "sched_run_proc", ctx->io_url.c_str(), r);
    free(u);
    return;
  }
  std::vector<std::string> journal;
  if (u) {
    for (int i = 0; i < u->amend_count; ++i) journal.emplace_back(u->amend[i]);
    free(u);
  }
  sched_uploads_match(ctx, journal);
}

void sched_run_proc(sched_context* ctx) {
  log_msg(LOG_INFO, "%s: Waiting for connections...", "sched_run_proc");
  while (ctx->stop->load() == 0) {
    sched_tick(ctx, ctx->now());
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
}

}  // namespace

void sched_upload_push(sched_context* ctx, const vantrel_transfer_request& req) {
  std::lock_guard<std::recursive_mutex> g(ctx->lock);
  if (ctx->uploads.size() >= static_cast<size_t>(SCHED_UPLOADS_MAX)) {
    const vantrel_transfer_request& old = ctx->uploads.front();
    log_msg(LOG_ERROR, "%s: upload queue full, dropped ([%s],[%s],[%s])", "sched_upload_push", old.object_local,
            old.object_remote, old.target);
    ctx->uploads.pop_front();
  }
  ctx->uploads.push_back(req);
}

void sched_uploads_match(sched_context* ctx, const std::vector<std::string>& journal) {
  std::lock_guard<std::recursive_mutex> g(ctx->lock);
  for (auto it = ctx->uploads.begin(); it != ctx->uploads.end();) {
    std::string added = std::string("+") + it->object_local;
    bool found = false;
    for (const auto& e : journal) found = found || e == added;
    if (!found) {
      ++it;
      continue;
    }
    int r = vantrel_filetransfer_request_add(ctx->io_url.c_str(), &*it);
    log_msg(r < 0 ? LOG_ERROR : LOG_INFO, "%s: vantrel_filetransfer_request_add([%s],[%s],[%s])=%d", "sched_run_proc",
            it->object_local, it->object_remote, it->target, r);
    it = ctx->uploads.erase(it);
  }
}

int sched_curr_run(sched_context* ctx, int64_t now) {
  std::lock_guard<std::recursive_mutex> g(ctx->lock);
  if (!ctx->curr) return -22;
  vantrel_sched_item& c = *ctx->curr;
  const char* url = ctx->io_url.c_str();
  log_msg(LOG_INFO, "%s: %s", "sched_curr_run", sched_item_text(&c).c_str());
  vantrel_sched_log e{};
  e.start = now;
  e.calc = c.calc;
  e.duration = c.duration;
  e.tc = c.tc;
  vantrel_copy(e.mode, c.mode);
  vantrel_copy(e.enc, c.enc);
  if (c.mode[0] && c.enc[0]) vantrel_io_settings_set_mode2(url, c.mode, c.enc);
  std::string planned = std::string(c.path[0] ? c.path : "/") + "/" + c.prefix + (c.prefix[0] ? "-" : "") +
                        sched_time_text(c.calc, "%Y%m%d_%H%M%S");
  vantrel_copy(e.origin, planned.c_str());
  char object[VANTREL_TEXT] = "";
  bool logged = false;
  int r = vantrel_io_basename_item(url, planned.c_str(), nullptr, object, nullptr);
  if (r != 0 && r != -2) {
    log_msg(LOG_ERROR, "%s: vantrel_io_basename_item(%s)=%d", "sched_curr_run", planned.c_str(), r);
  } else {
    // The engine names the file (it adds its encoder's extension).
    if (!object[0]) vantrel_copy(object, planned.c_str());
    vantrel_copy(c.last_record, object);
    vantrel_copy(e.origin, object);
    // The log entry and the current recording are noted before the engine
    // records, so that a restart at any moment from here on finds the
    // recording to stop and its entry to close (a kill right after the
    // engine's answer lost the entry). The handlers, waiting for the
    // context's mutex, see the entry only with the start's result.
    sched_add_log(ctx, &e, true);
    logged = true;
    sched_save_current(ctx, 0);
    r = vantrel_cue_record_with_data(url, object, c.tc, -1, nullptr);
    if (r) {
      log_msg(LOG_ERROR, "%s: vantrel_cue_record_with_data(%s, %d, -1, NULL)=%d", "sched_curr_run", object, c.tc, r);
    } else {
      r = vantrel_record(url);
      if (r)
        log_msg(LOG_ERROR, "%s: vantrel_record()=%d", "sched_curr_run", r);
      else
        log_msg(LOG_INFO, "%s: RECORDING", "sched_curr_run");
    }
  }
  e.status = r;
  ctx->curr_status = r;
  if (!logged) {
    sched_add_log(ctx, &e, true);
  } else if (r != 0) {
    ctx->logs[0].status = r;
    sched_save_log(ctx);
  }
  // Kept until the recording ends, so a restart meanwhile stops it on time
  // (or, after a failed start, sends nothing to the engine).
  sched_save_current(ctx, r);
  return r;
}

int sched_curr_stop(sched_context* ctx) {
  std::lock_guard<std::recursive_mutex> g(ctx->lock);
  if (!ctx->curr) return 0;
  const vantrel_sched_item& c = *ctx->curr;
  // A start that failed left nothing recording and nothing to upload.
  if (ctx->curr_status >= 0) {
    if (c.transfer[0]) {
      vantrel_transfer_request req{};
      vantrel_copy(req.object_local, c.last_record);
      const char* slash = strrchr(c.last_record, '/');
      vantrel_copy(req.object_remote, slash ? slash + 1 : c.last_record);
      vantrel_copy(req.target, c.transfer);
      log_msg(LOG_INFO, "%s: prepare transfered request ([%s],[%s],[%s])", "sched_curr_stop", req.object_local,
              req.object_remote, req.target);
      sched_upload_push(ctx, req);
    }
    int r = vantrel_stop(ctx->io_url.c_str());
    if (r)
      log_msg(LOG_ERROR, "%s: failed vantrel_stop()=%d", "sched_curr_stop", r);
    else
      log_msg(LOG_INFO, "%s: recording STOPPED", "sched_curr_stop");
  }
  const int64_t calc = c.calc;
  ctx->curr.reset();
  ctx->curr_status = 0;
  sched_remove_current(ctx);
  if (!ctx->logs.empty() && ctx->logs[0].status == 0 && ctx->logs[0].calc == calc) ctx->logs[0].status = 1;
  sched_save_log(ctx);
  return 0;
}

void sched_tick(sched_context* ctx, int64_t now) {
  std::lock_guard<std::recursive_mutex> g(ctx->lock);
  if (ctx->last_upload_check < 0 || now - ctx->last_upload_check > kUploadCheckEvery) {
    upload_check(ctx);
    ctx->last_upload_check = now;
  }
  if (!ctx->curr) {
    for (auto& it : ctx->items) {
      bool due = it.calc != -1 && it.calc < now + 3;
      if (!due && !(it.calc == -1 && it.not_found_since < now)) continue;
      vantrel_sched_item copy = it;
      sched_item_research(ctx, &it, now);
      log_msg(LOG_INFO, "%s: recacl next time of item %s", "sched_run_proc", sched_item_text(&it).c_str());
      if (!due) continue;
      if (copy.enabled) {
        ctx->curr = std::make_unique<vantrel_sched_item>(copy);
        sched_curr_run(ctx, now);
      } else {
        log_msg(LOG_INFO, "%s: not enabled item %s", "sched_run_proc", sched_item_text(&copy).c_str());
      }
      break;
    }
  }
  if (ctx->curr && ctx->curr->calc + ctx->curr->duration + 10 < now) sched_curr_stop(ctx);
}

void sched_resume_current(sched_context* ctx) {
  std::lock_guard<std::recursive_mutex> g(ctx->lock);
  vantrel_sched_item it{};
  int status = 0;
  if (sched_load_current(ctx, &it, &status) != 0) return;
  ctx->curr = std::make_unique<vantrel_sched_item>(it);
  ctx->curr_status = status;
  log_msg(LOG_INFO, "%s: resuming recording [%s] status=%d %s", "sched_start", it.last_record, status,
          sched_item_text(&it).c_str());
}

int sched_start(sched_context* ctx) {
  sched_load_state(ctx);
  sched_load_log(ctx);
  sched_resume_current(ctx);
  ctx->worker = std::thread(sched_run_proc, ctx);
  return 0;
}

int sched_stop(sched_context* ctx) {
  if (ctx->stop) ctx->stop->store(1);
  if (ctx->worker.joinable()) ctx->worker.join();
  return 0;
}
