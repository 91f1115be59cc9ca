// The context record and the list operations on items and the log ring.
#include <ctime>
#include <mutex>

#include "log.h"
#include "reqsvc.h"
#include "sched_ctx.h"
#include "utf8.h"

int sched_new(sched_context** out) {
  if (!out) return -22;
  auto* ctx = new sched_context();
  ctx->common.log_file_name = std::string(SCHED_PROGRAM) + ".log";
  ctx->now = [] { return static_cast<int64_t>(time(nullptr)); };
  *out = ctx;
  return 0;
}

int sched_free(sched_context** owner) {
  if (owner && *owner) {
    ctl_server_release(&(*owner)->server);
  }
  return utils_ctx_free(owner);
}

// All three file paths derive from dir, so they are set together here: "/x" gives "/x/state",
// "/x/log" and "/x/current".
void sched_set_state_dir(sched_context* ctx, const std::string& dir) {
  ctx->state_dir = dir;
  ctx->state_file = dir + "/state";
  ctx->log_file = dir + "/log";
  ctx->current_file = dir + "/current";
}

std::string sched_time_text(int64_t t, const char* format) {
  time_t tt = static_cast<time_t>(t);
  struct tm tm;
  char buf[64] = "";
  // buf starts empty, so a time that localtime_r cannot convert comes back as an empty string.
  if (localtime_r(&tt, &tm)) strftime(buf, sizeof buf, format, &tm);
  return buf;
}

std::string sched_item_text(const vantrel_sched_item* it) {
  // A calc of -1 means that the search found no start, so it is never formatted as a date.
  std::string planned = it->calc == -1 ? "<not found>" : sched_time_text(it->calc);
  char buf[VANTREL_TEXT * 4];
  snprintf(buf, sizeof buf,
           "id=[%d], title=[%s], calc=[%ld]plan={min=[%lx], hour=[%lx], day=[%lx], weekday=[%lx], month=[%lx], "
           "year=[%lx]}, duration=[%d], tc=[%d], enabled=[%d], planned=[%s],mode=[%s],enc=[%s]",
           it->id, it->title, static_cast<long>(it->calc), static_cast<unsigned long>(it->min),
           static_cast<unsigned long>(it->hour), static_cast<unsigned long>(it->day),
           static_cast<unsigned long>(it->weekday), static_cast<unsigned long>(it->month),
           static_cast<unsigned long>(it->year), it->duration, it->tc, it->enabled, planned.c_str(), it->mode, it->enc);
  std::string s = buf;
  utf8_cut(s, 255);
  return s;
}

// Sets calc and not_found_since as a pair. With now=1000 and no match, calc is -1 and
// not_found_since is 1000, so sched_tick searches again from second 1001; a match puts
// not_found_since back to -1. The search also rewrites the item's min and hour sets from its
// start_time.
void sched_item_research(sched_context* ctx, vantrel_sched_item* it, int64_t now) {
  (void)ctx;
  it->calc = crontab_time_search(it, now, SCHED_HORIZON, SCHED_GAP);
  it->not_found_since = it->calc == -1 ? now : -1;
}

// Works on a copy, so src stays as it was; any id or last_record it carries is replaced. Returns
// 0, not the new id.
int sched_add_state(sched_context* ctx, const vantrel_sched_item* src, bool save) {
  std::lock_guard<std::recursive_mutex> g(ctx->lock);
  vantrel_sched_item it = *src;
  it.last_record[0] = 0;
  sched_item_research(ctx, &it, ctx->now());
  it.id = ++ctx->id_counter;
  ctx->items.push_back(it);
  if (save) sched_save_state(ctx);
  log_msg(LOG_INFO, "%s: %s", "sched_add_state", sched_item_text(&it).c_str());
  return 0;
}

// Returns the index the item had, so any value from 0 up is success and -2 means no such id.
int sched_remove(sched_context* ctx, int id) {
  std::lock_guard<std::recursive_mutex> g(ctx->lock);
  if (ctx->items.empty()) return -2;
  for (size_t i = 0; i < ctx->items.size(); ++i) {
    if (ctx->items[i].id != id) continue;
    // Logged before the erase, because the text is read from the item itself.
    log_msg(LOG_INFO, "%s: %s", "sched_remove", sched_item_text(&ctx->items[i]).c_str());
    ctx->items.erase(ctx->items.begin() + static_cast<long>(i));
    sched_save_state(ctx);
    return static_cast<int>(i);
  }
  log_msg(LOG_ERROR, "%s: event id=%d not found", "sched_remove", id);
  return -2;
}

int sched_enable(sched_context* ctx, int id, int flag) {
  std::lock_guard<std::recursive_mutex> g(ctx->lock);
  int r = -2;
  for (auto& it : ctx->items) {
    if (it.id != id) continue;
    // Only the flag changes and calc stays. sched_tick still moves a disabled item on to its next
    // time when it falls due, but starts no recording.
    it.enabled = flag;
    log_msg(LOG_INFO, "%s: [%d] %s", "sched_enable", flag, sched_item_text(&it).c_str());
    r = 0;
    break;
  }
  if (r) log_msg(LOG_ERROR, "%s: event id=%d not found", "sched_enable", id);
  sched_save_state(ctx);
  return r;
}

void sched_add_log(sched_context* ctx, const vantrel_sched_log* entry, bool save) {
  std::lock_guard<std::recursive_mutex> g(ctx->lock);
  // Newest first: sched_curr_run and sched_curr_stop update the status of the latest entry through
  // logs[0], and the resize below drops the oldest. The mutex is recursive because sched_curr_run
  // already holds it when it calls this.
  ctx->logs.insert(ctx->logs.begin(), *entry);
  if (ctx->logs.size() > static_cast<size_t>(SCHED_LOG_MAX)) ctx->logs.resize(SCHED_LOG_MAX);
  if (save) sched_save_log(ctx);
}
