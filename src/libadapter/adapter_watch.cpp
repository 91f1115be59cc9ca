/*
 * Fills the conversion queue and runs the converter beside it. A full listing of the configured
 * directories comes first; then a loop on the calling thread polls the library state about once a
 * second and turns new journal entries into queue additions and removals, while a second thread
 * runs adapter_converter on the same context. Both threads share that context: the queue is
 * changed here under queue_lock, and the encoder's process id is read atomically. On a stop the
 * converter is told to end and joined before the queue is emptied.
 */
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "adapter.h"
#include "log.h"
#include "maint_names.h"

namespace {

bool stop_seen(const adapter_ctx* ctx) { return ctx->stop && ctx->stop->load() != 0; }

// Appends an accepted item to the queue, unless one of the same name waits
// there already; true when appended. The caller holds the queue lock.
bool enqueue_locked(adapter_ctx* ctx, maint_item item) {
  std::string name = maint_name_normalise(item->path);
  for (size_t i = 0; i < ctx->queue.size(); ++i) {
    if (maint_name_normalise(ctx->queue[i]->path) == name) {
      log_msg(LOG_INFO, "%s: already enqeued [%s] at %d", "watch_run", item->path, static_cast<int>(i));
      return false;
    }
  }
  log_msg(LOG_INFO, "%s: enqeued [%s]", "watch_run", item->path);
  ctx->queue.push_back(std::move(item));
  return true;
}

}  // namespace

// The first call only records the index, so entries already in the journal at start are not
// replayed. With idx_ 10 and cur 13, a list of five gives n = 3 and returns amend[2], amend[1],
// amend[0]; a list of two gives both, and the oldest change is no longer there to return. An index
// that went back returns nothing and becomes the new base.
std::vector<std::string> JournalFollower::take(const maint_lib_totals& state) {
  std::vector<std::string> out;
  int64_t cur = state.amend_idx;
  if (have_ && idx_ < cur) {
    // The entries come newest first; of those that are new, oldest first.
    int64_t n = std::min<int64_t>(static_cast<int64_t>(state.amend.size()), cur - idx_);
    for (int64_t i = n - 1; i >= 0; --i) out.push_back(state.amend[static_cast<size_t>(i)]);
  }
  have_ = true;
  idx_ = cur;
  return out;
}

void adapter_scan(adapter_ctx* ctx, const adapter_deps& deps) {
  for (const auto& dir : ctx->paths) {
    // Pages of the listing, until a page is empty or the call fails.
    for (int offset = 0; !stop_seen(ctx); offset += ADAPTER_PAGE) {
      std::vector<maint_item> page;
      int r = deps.lib->list_items(dir, offset, ADAPTER_PAGE, &page);
      if (r < 0) {
        log_msg(LOG_ERROR, "%s: vantrel_lib_list_items(%s) failed, r=%d", "watch_run", dir.c_str(), r);
        break;
      }
      if (page.empty()) break;
      for (auto& item : page) {
        if (!is_to_convert(ctx, item.get())) continue;
        std::lock_guard<std::mutex> g(ctx->queue_lock);
        // No wake-up is sent here, because watch_run starts the converter only after the scan has
        // returned.
        enqueue_locked(ctx, std::move(item));
      }
    }
  }
}

void adapter_journal_entry(adapter_ctx* ctx, const adapter_deps& deps, const std::string& entry) {
  log_msg(LOG_INFO, "%s: {%s}", "watch_run", entry.c_str());
  std::string rest = entry.empty() ? "" : entry.substr(1);
  char op = entry.empty() ? '\0' : entry[0];
  if (op == '-') {
    std::string name = maint_name_normalise(rest);
    std::lock_guard<std::mutex> g(ctx->queue_lock);
    auto& q = ctx->queue;
    for (auto it = q.begin(); it != q.end();) {
      if (maint_name_normalise((*it)->path) == name) {
        log_msg(LOG_INFO, "%s: dropped from queue [%s]", "watch_run", (*it)->path);
        it = q.erase(it);
      } else {
        ++it;
      }
    }
  } else if (op == '+') {
    maint_item item;
    // The library is asked before queue_lock is taken, so a slow answer does not hold up the other
    // thread.
    int r = deps.lib->meta_item(rest, &item);
    if (r < 0 || !item) {
      log_msg(LOG_ERROR, "%s: vantrel_lib_meta_item(%s) failed, r=%d", "watch_run", rest.c_str(), r);
      return;
    }
    if (!is_to_convert(ctx, item.get())) return;
    std::lock_guard<std::mutex> g(ctx->queue_lock);
    if (enqueue_locked(ctx, std::move(item))) ctx->queue_cond.notify_all();
  } else {
    log_msg(LOG_ERROR, "%s: FAILED TO PARSE {%s}", "watch_run", entry.c_str());
  }
}

int watch_run(adapter_ctx* ctx, const adapter_deps& deps) {
  bool has_format = std::find(ctx->encoder_args.begin(), ctx->encoder_args.end(), "-f") != ctx->encoder_args.end();
  if (!has_format) {
    log_msg(LOG_ERROR, "%s: WARNING! no \"-f\" among the encoder arguments: ffmpeg cannot choose a muxer for the "
            "\".tmp\" file, every conversion will fail", "watch_run");
  }
  adapter_scan(ctx, deps);

  std::atomic<bool> converter_done{false};
  std::thread converter([ctx, &deps, &converter_done] {
    adapter_converter(ctx, deps);
    converter_done = true;
  });

  JournalFollower follower;
  while (!stop_seen(ctx)) {
    maint_lib_totals state;
    int r = deps.lib->state(ADAPTER_JOURNAL_MAX, &state);
    if (r < 0) {
      log_msg(LOG_ERROR, "%s: vantrel_lib_state failed, r=%d", "watch_run", r);
    } else {
      for (const auto& entry : follower.take(state)) {
        // take() has already moved its index past the whole batch, so entries skipped here are not
        // offered again.
        if (stop_seen(ctx)) break;
        adapter_journal_entry(ctx, deps, entry);
      }
    }
    if (deps.wait_stop && deps.wait_stop(1000)) break;
  }

  // The stop: the converter takes nothing more, a running encoder is killed
  // (again, should the converter have started one just now), then the
  // converter ends.
  {
    // The flag changes under the queue lock, so a waiter that tests it under the same lock cannot
    // miss the wake-up.
    std::lock_guard<std::mutex> g(ctx->queue_lock);
    ctx->stopping = true;
    ctx->queue_cond.notify_all();
  }
  while (!converter_done) {
    pid_t pid = std::atomic_ref<pid_t>(ctx->child).load();
    // Only a positive id names a single process; kill() with 0 would signal this program's own
    // process group.
    if (pid > 0) kill(pid, SIGKILL);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  converter.join();
  std::lock_guard<std::mutex> g(ctx->queue_lock);
  ctx->queue.clear();
  return 0;
}
