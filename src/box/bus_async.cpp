#include "bus_async.h"

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <vector>

#include "box_time.h"
#include "bus.h"
#include "log.h"
#include "meta_resolve.h"
#include "tc_timecode.h"
#include "utils.h"
#include "vantrel_io.h"
#include "vantrel_lib.h"

namespace {

constexpr int kNextTypes = BUS_EVENT_TYPES;
constexpr int kNextDepth = 5;

void trace(int line, const bus_async* job) {
  fprintf(stderr, "%s:%d [%p] async->bus=%p\n", "bus_async.c", line, reinterpret_cast<void*>(pthread_self()),
          static_cast<void*>(job->owner));
}

void signal_done(bus_async* job) {
  {
    std::lock_guard<std::mutex> g(job->done_lock);
    job->done = true;
  }
  job->done_cv.notify_all();
}

// The cue's own copy: the event, then for every type letter the first five
// later events of that type, the most any "nextLD." variable can reach.
// The walk ends once every letter has its five or all the events of it
// there are after index: a long playlist of few letters is not read to its
// end for the ones it lacks.
ply* cue_copy(bus* b, int index) {
  const ply* p = b->ply_;
  ply* c = nullptr;
  if (ply_new(&c)) return nullptr;
  c->items.push_back(vantrelbox_event_clone(p->items[static_cast<size_t>(index)]));
  const int* total = bus_ply_type_counts(b);
  int left[kNextTypes];
  std::copy(total, total + kNextTypes, left);
  for (int i = 0; i <= index; ++i) {
    int t = p->items[static_cast<size_t>(i)]->event_type - 'A';
    if (t >= 0 && t < kNextTypes) --left[t];
  }
  int want = 0;
  for (int t = 0; t < kNextTypes; ++t) want += std::clamp(left[t], 0, kNextDepth);
  int seen[kNextTypes] = {0};
  std::vector<int> next;
  for (int i = index + 1; i < p->count() && want > 0; ++i) {
    int t = p->items[static_cast<size_t>(i)]->event_type - 'A';
    if (t < 0 || t >= kNextTypes || seen[t] >= kNextDepth) continue;
    next.push_back(i);
    ++seen[t];
    --want;
  }
  // Their starts renewed first: the copies carry them.
  if (!next.empty()) bus_ply_start_time_settle(b->ply_, next.back());
  for (int i : next) c->items.push_back(vantrelbox_event_clone(p->items[static_cast<size_t>(i)]));
  return c;
}

bus_async* make_job(bus* b, vantrelbox_event* ev) {
  auto* job = new bus_async();
  job->owner = b;
  job->event = ev;
  vantrelbox_event_ref(ev);
  // A cue reads the event's content from its own copy; a play keeps one
  // for a cue again on an engine restarted since.
  int idx = bus_ply_find(b, ev->sys_id);
  if (idx >= 0 && b->ply_->items[static_cast<size_t>(idx)] != ev) {
    idx = -1;
    for (int i = 0; i < b->ply_->count(); ++i)
      if (b->ply_->items[static_cast<size_t>(i)] == ev) idx = i;
  }
  // The content carries the event's start: renewed first.
  bus_ply_start_time_settle(b->ply_, idx < 0 ? INT32_MAX : idx);
  job->content = vantrelbox_event_clone(ev);
  if (idx >= 0) job->ply_ = cue_copy(b, idx);
  return job;
}

void free_job(bus_async* job) {
  if (job->ply_) ply_destroy(&job->ply_);
  if (job->content) vantrelbox_event_unref(&job->content);
  if (job->event) vantrelbox_event_unref(&job->event);
  delete job;
}

// The job joins the chain under the lock; its thread starts once the lock
// is released (bus_async_start_pending), so no hold of the bus waits for
// the system to make a thread.
int start_job(bus* b, vantrelbox_event* ev, void (*body)(bus_async*)) {
  bus_async* job = make_job(b, ev);
  job->prev = b->last_job;
  job->play_at = job->content->start - BUS_PLAY_LEAD_MS;
  b->last_job = job;
  {
    std::lock_guard<std::mutex> g(b->job_start_lock);
    b->job_starts.emplace_back(job, body);
  }
  b->mutex.later();
  return 0;
}

void cue_proc(bus_async* job) {
  bus_async_cue_func(job, job->owner->io_url);
  // A finished cue is a change of the bus playlist, as a finished play is:
  // clients see cued or cue failed through the counter.
  ply_touch(job->owner->ply_);
  signal_done(job);
}

// Sleeps to a wall-clock moment (us) on an absolute deadline, as starts are
// wall-clock times. Never longer than a play is handed ahead: a wall clock
// stepped back meanwhile does not hold a play back.
void sleep_until_wall_us(int64_t us) {
  us = std::min(us, utils_now_us() + (BUS_PLAY_AHEAD_MS + 1) * 1000);
  struct timespec ts = {static_cast<time_t>(us / 1000000), static_cast<long>(us % 1000000) * 1000};
  while (clock_nanosleep(CLOCK_REALTIME, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
  }
}

// The cued clip to the output: 0, or the engine's error (logged). On the
// wall clock, the Play goes at its moment, as a thread sleeping to it
// would send it, and the SeekTo its lead (bus_async_seek_lead_us) before.
int seek_and_play(bus_async* job, const char* url) {
  bus* b = job->owner;
  const char* fn = "bus_async_play_proc";
  const bool timed = box_time_is_real() && job->play_at > 0;
  const int64_t due_us = job->play_at * 1000;
  if (timed) sleep_until_wall_us(due_us - bus_async_seek_lead_us(b));
  const int64_t sent = utils_now_us();
  int r = vantrel_playlist_seek_to(url, 0, 0);
  bus_async_note_seek_us(b, utils_now_us() - sent);
  if (r < 0) {
    log_msg(LOG_ERROR, "%s[%d] vantrel_playlist_seek_to failed, r=%d", fn, b->index, r);
    return r;
  }
  if (timed) sleep_until_wall_us(due_us);
  if ((r = vantrel_play(url)) < 0) log_msg(LOG_ERROR, "%s[%d] vantrel_play failed, r=%d", fn, b->index, r);
  return r < 0 ? r : 0;
}

void play_proc(bus_async* job) {
  bus* b = job->owner;
  const char* fn = "bus_async_play_proc";
  const char* url = b->io_url.c_str();
  bus_async_wait(job->prev);
  int r = seek_and_play(job, url);
  if (r < 0 && job->content) {
    // An engine restarted since the cue holds nothing: cue the event once
    // more from the play's own copy, then play it.
    log_msg(LOG_ERROR, "%s[%d] {%s} cueing again before the play", fn, b->index, job->content->media_id.c_str());
    event_flags_clear(job->event, EVENT_CUED | EVENT_CUE_FAILED);
    bus_async_cue_func(job, b->io_url);
    if (event_flags(job->event) & EVENT_CUED) r = seek_and_play(job, url);
  }
  if (r < 0) {
    event_flags_set(job->event, EVENT_PLAY_FAILED);
  } else {
    event_flags_set(job->event, EVENT_PLAYING);
    log_msg(LOG_INFO, "%s[%d] playlist cleaning...", fn, b->index);
    // Every cue inserts at index 0: the clip just played is the only one kept.
    while (vantrel_playlist_remove(url, 1) >= 0) {
    }
    log_msg(LOG_INFO, "%s[%d] playlist cleaning done", fn, b->index);
  }
  ply_touch(b->ply_);
  signal_done(job);
}

std::vector<std::string> split_assets(const std::string& assets) {
  std::vector<std::string> out;
  size_t p = 0;
  while (p <= assets.size()) {
    size_t e = assets.find('+', p);
    if (e == std::string::npos) e = assets.size();
    if (e > p) out.push_back(assets.substr(p, e - p));
    p = e + 1;
  }
  return out;
}

}  // namespace

int64_t bus_async_seek_lead_us(const bus* b) {
  int64_t longest = 0;
  for (int64_t us : b->seek_us) longest = std::max(longest, us > 0 ? us : BUS_SEEK_LEAD_MAX_US);
  return std::min(2 * longest, BUS_SEEK_LEAD_MAX_US);
}

void bus_async_note_seek_us(bus* b, int64_t us) {
  b->seek_us[static_cast<size_t>(b->seek_us_next)] = std::max<int64_t>(us, 1);
  b->seek_us_next = (b->seek_us_next + 1) % static_cast<int>(b->seek_us.size());
}

std::string bus_async_assets(const bus* b, const vantrelbox_event* ev) {
  std::string assets = b->default_assets[static_cast<unsigned char>(ev->event_type)];
  if (!ev->assets.empty() && ev->assets[0] == '+') {
    assets += ev->assets;
    if (assets.size() > 4095) assets.resize(4095);
  } else if (!ev->assets.empty()) {
    assets = ev->assets;
  }
  return assets;
}

std::string bus_async_media(const bus* b, const vantrelbox_event* ev) {
  std::string media = !ev->media_id.empty() && ev->media_id[0] == '#' ? ev->media_id : ev->origin;
  static const char* kLive[BUS_LIVE_INPUTS] = {"#LIVE0", "#LIVE1", "#LIVE2", "#LIVE3"};
  for (int i = 0; i < BUS_LIVE_INPUTS; ++i)
    if (media == kLive[i]) return b->live[static_cast<size_t>(i)];
  if (media == "#LIVEX") return ev->title;
  if (media == "#LIVE-NDI") return "#freerun:ndi:" + ev->title;
  return media;
}

void bus_async_in_out(const vantrelbox_event* ev, int* in, int* out) {
  *in = ev->mark_in.empty() ? 0 : tc_text_to_frames(ev->mark_in.c_str());
  if (!ev->mark_out.empty())
    *out = tc_text_to_frames(ev->mark_out.c_str());
  else if (!ev->duration.empty())
    *out = *in + tc_text_to_frames(ev->duration.c_str()) - 1;
  else
    *out = 0;
}

void bus_async_cue_func(bus_async* job, const std::string& engine_url) {
  bus* b = job->owner;
  const vantrelbox_event* ev = job->content;
  const char* fn = "bus_async_cue_func";
  trace(__LINE__, job);
  std::string assets = bus_async_assets(b, ev);
  log_msg(LOG_INFO, "%s[%d] media_id=[%s] assets=[%s] event_type=[%c]", fn, b->index, ev->media_id.c_str(),
          assets.c_str(), ev->event_type ? ev->event_type : ' ');
  std::vector<std::string> templates = split_assets(assets);
  std::vector<std::string> names;
  for (size_t i = 0; i < templates.size(); ++i) {
    char** vars = nullptr;
    int r = vantrel_lib_list_template_vars(b->lib_url.c_str(), templates[i].c_str(), &vars);
    fprintf(stderr, "%s:%d [%p] r=%d\n", "bus_async.c", __LINE__, reinterpret_cast<void*>(pthread_self()), r);
    if (r < 0) {
      log_msg(LOG_ERROR, "%s[%d] media_id=[%s] vantrel_lib_list_template_vars(%s) failed, r=%d", fn, b->index,
              ev->media_id.c_str(), templates[i].c_str(), r);
    }
    for (int j = 0; vars && vars[j]; ++j) {
      fprintf(stderr, "%s:%d [%p] i=%d, j=%d, r=%d, tmpl_vars[j]=[%s]\n", "bus_async.c", __LINE__,
              reinterpret_cast<void*>(pthread_self()), static_cast<int>(i), j, r, vars[j]);
      names.push_back(vars[j]);
    }
    vantrel_strv_free(&vars);
  }
  std::vector<std::optional<std::string>> values;
  if (job->ply_)
    values = vantrelbox_event_meta_pairs_resolve(ev, 0, job->ply_->count(), job->ply_->items.data(), names,
                                                 b->lookup);
  else
    values = vantrelbox_event_meta_pairs_resolve(ev, 0, 1, &job->content, names, b->lookup);
  for (const vantrelbox_event_pair& pair : ev->pairs) {
    names.push_back("current.meta." + pair.key);
    values.push_back(pair.value);
  }
  const std::pair<const char*, const shared_text*> clip[] = {
      {"current.clip.ar", &ev->ar}, {"current.clip.audio_map", &ev->audio_map}, {"current.clip.audio_amp", &ev->audio_amp}};
  for (const auto& c : clip)
    if (!c.second->empty()) {
      names.push_back(c.first);
      values.push_back(*c.second);
    }
  std::vector<const char*> name_ptrs, value_ptrs;
  for (size_t i = 0; i < names.size(); ++i) {
    log_msg(LOG_INFO, "%s[%d] [%d] [%s]=>[%s]", fn, b->index, static_cast<int>(i), names[i].c_str(),
            values[i] ? values[i]->c_str() : "(null)");
    name_ptrs.push_back(names[i].c_str());
    value_ptrs.push_back(values[i] ? values[i]->c_str() : nullptr);
  }
  std::vector<const char*> tmpl_ptrs;
  for (const std::string& t : templates) tmpl_ptrs.push_back(t.c_str());
  trace(__LINE__, job);

  // Everything above overlapped the job ahead; the engine is ours only now.
  bus_async_wait(job->prev);
  trace(__LINE__, job);
  const char* url = engine_url.c_str();
  vantrel_playlist_loop(url, 0);
  int in = 0, out = 0;
  bus_async_in_out(ev, &in, &out);
  std::string media = bus_async_media(b, ev);
  int r = vantrel_playlist_insert_template(url, 0, media.c_str(), in, out, static_cast<int>(tmpl_ptrs.size()),
                                           tmpl_ptrs.data(), static_cast<int>(name_ptrs.size()), name_ptrs.data(),
                                           value_ptrs.data(), "");
  if (r < 0) {
    log_msg(LOG_ERROR, "%s[%d] vantrel_playlist_insert_template(%s)(%s) failed, r=%d", fn, b->index,
            ev->media_id.c_str(), media.c_str(), r);
    event_flags_set(job->event, EVENT_CUE_FAILED);
  } else {
    log_msg(LOG_INFO, "%s[%d] %s (%s) cued, r=%d (e=%p)", fn, b->index, ev->media_id.c_str(), media.c_str(), r,
            static_cast<void*>(job->event));
    event_flags_set(job->event, EVENT_CUED);
  }
  trace(__LINE__, job);
}

int bus_async_cue(bus* b, vantrelbox_event* ev) {
  const char* fn = "bus_async_cue";
  if (!(event_flags(ev) & EVENT_PRESENT))
    log_msg(LOG_ERROR, "%s[%d] {%s} does not exist, but will force cue", fn, b->index, ev->media_id.c_str());
  event_flags_clear(ev, EVENT_CUED | EVENT_CUE_FAILED);
  event_flags_set(ev, EVENT_CUE_SENT);
  log_msg(LOG_ERROR, "%s[%d] {%s} e=%p", fn, b->index, ev->media_id.c_str(), static_cast<void*>(ev));
  return start_job(b, ev, cue_proc);
}

int bus_async_play(bus* b, vantrelbox_event* ev) {
  const char* fn = "bus_async_play";
  if (!(event_flags(ev) & EVENT_CUED))
    log_msg(LOG_ERROR, "%s[%d] {%s} does not cued, but will force play", fn, b->index, ev->media_id.c_str());
  event_flags_clear(ev, EVENT_PLAY_FAILED | EVENT_PLAYING);
  event_flags_set(ev, EVENT_PLAY_SENT);
  log_msg(LOG_ERROR, "%s[%d] {%s}", fn, b->index, ev->media_id.c_str());
  return start_job(b, ev, play_proc);
}

void bus_async_start_pending(bus* b) {
  std::vector<std::pair<bus_async*, void (*)(bus_async*)>> starts;
  {
    std::lock_guard<std::mutex> g(b->job_start_lock);
    starts.swap(b->job_starts);
  }
  for (auto [job, body] : starts) {
    // The job cannot say it is done before its thread is noted: whoever
    // sees it done (and joins it) sees the thread.
    std::lock_guard<std::mutex> g(job->done_lock);
    job->thread = std::thread(body, job);
  }
}

int bus_async_wait(bus_async* job) {
  if (!job) return -22;
  fprintf(stderr, "%s:%s:%d [%p] async=%p\n", "bus_async.c", "bus_async_wait", __LINE__,
          reinterpret_cast<void*>(pthread_self()), static_cast<void*>(job));
  std::unique_lock<std::mutex> g(job->done_lock);
  job->done_cv.wait(g, [job] { return job->done; });
  return 0;
}

namespace {

bool job_done(bus_async* job) {
  std::lock_guard<std::mutex> g(job->done_lock);
  return job->done;
}

// Joins and frees a done job and the older ones (a done job's predecessors
// are done too: it waited for them).
void free_chain(bus_async* job) {
  while (job) {
    fprintf(stderr, "%s:%s:%d [%p] async=%p\n", "bus_async.c", "bus_async_clean", __LINE__,
            reinterpret_cast<void*>(pthread_self()), static_cast<void*>(job));
    bus_async* prev = job->prev;
    if (job->thread.joinable()) job->thread.join();
    free_job(job);
    job = prev;
  }
}

}  // namespace

int bus_async_clean(bus_async** pjob) {
  if (!pjob || !*pjob) return -22;
  bus_async* job = *pjob;
  if (!job_done(job)) return -11;
  *pjob = nullptr;
  free_chain(job);
  return 0;
}

int bus_async_retire(bus* b, bus_async** pjob) {
  if (!pjob || !*pjob) return -22;
  bus_async* job = *pjob;
  if (!job_done(job)) return -11;
  *pjob = nullptr;
  for (bus_async* j = job; j; j = j->prev)
    if (j->event) vantrelbox_event_unref(&j->event);
  {
    std::lock_guard<std::mutex> g(b->job_start_lock);
    b->jobs_retired.push_back(job);
  }
  b->mutex.later();
  return 0;
}

void bus_async_free_retired(bus* b) {
  std::vector<bus_async*> chains;
  {
    std::lock_guard<std::mutex> g(b->job_start_lock);
    chains.swap(b->jobs_retired);
  }
  for (bus_async* job : chains) free_chain(job);
}

int bus_async_cue_sync(bus* b, int index, const std::string& engine_url) {
  if (index < 0 || index >= b->ply_->count()) return -2;
  bus_ply_start_time_settle(b->ply_, index);
  // The job works on a clone of the target: the flags it sets land there.
  vantrelbox_event* target = vantrelbox_event_clone(b->ply_->items[static_cast<size_t>(index)]);
  auto* job = new bus_async();
  job->owner = b;
  job->event = target;
  job->content = vantrelbox_event_clone(target);
  job->ply_ = cue_copy(b, index);
  b->mutex.unlock();
  bus_async_cue_func(job, engine_url);
  b->mutex.lock();
  free_job(job);
  return 0;
}
