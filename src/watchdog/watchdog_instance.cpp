/*
 * Creates, copies and frees the supervisor's instances and apps, and keeps the recent output of
 * each app in a ring buffer. An instance owns the apps in its list and deletes them when it is
 * freed, after joining their forker threads. New apps, clones included, draw their handles from
 * one shared counter. The ring is addressed by stream offsets that keep growing, so a reader can
 * hold on to its own position and continue from there.
 */
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <new>

#include "watchdog.h"

namespace {
// Counting from 1 leaves 0 free of any app, and the atomic keeps handles distinct when threads
// create apps at the same time.
std::atomic<uint64_t> g_next_handle{1};
}  // namespace

int64_t watchdog_now_s() { return static_cast<int64_t>(time(nullptr)); }

// Null becomes "", and longer text is cut at WATCHDOG_TEXT_MAX bytes.
std::string watchdog_text(const char* s) {
  std::string t = s ? s : "";
  if (t.size() > WATCHDOG_TEXT_MAX) t.resize(WATCHDOG_TEXT_MAX);
  return t;
}

// Deep copy, so the two windows share no memory. The whole ring is copied because a byte's place
// depends on its offset modulo the window size, and the offsets are copied too.
output_window& output_window::operator=(const output_window& o) {
  if (this == &o) return *this;
  head_ = o.head_;
  tail_ = o.tail_;
  ring_.reset();
  if (o.ring_) {
    ring_.reset(new char[WATCHDOG_WINDOW]);
    memcpy(ring_.get(), o.ring_.get(), WATCHDOG_WINDOW);
  }
  return *this;
}

void output_window::append(const char* p, size_t n) {
  if (n == 0) return;
  if (!ring_) ring_.reset(new char[WATCHDOG_WINDOW]);
  // Only the last WATCHDOG_WINDOW bytes of a chunk can stay.
  if (n > WATCHDOG_WINDOW) {
    // The skipped bytes still count in tail_. With a window of 8 and tail_ at 5, a chunk of 20
    // skips 12: tail_ becomes 17, the last 8 bytes go to places 1 to 7 and then 0, and the window
    // ends up covering offsets 17 to 25.
    size_t skip = n - WATCHDOG_WINDOW;
    tail_ += static_cast<int64_t>(skip);
    p += skip;
    n = WATCHDOG_WINDOW;
  }
  size_t at = static_cast<size_t>(tail_ % static_cast<int64_t>(WATCHDOG_WINDOW));
  size_t first = std::min(n, WATCHDOG_WINDOW - at);
  memcpy(ring_.get() + at, p, first);
  memcpy(ring_.get(), p + first, n - first);
  tail_ += static_cast<int64_t>(n);
  head_ = std::max(head_, tail_ - static_cast<int64_t>(WATCHDOG_WINDOW));
}

// Offsets that have left the window are moved up to head_, and those past the end are pulled back
// to tail_. *off is then set to the end of what was returned, ready for the next call. With
// nothing to return the loop never runs, so a ring not yet allocated is not touched.
std::string output_window::read(int64_t* off, size_t max) const {
  int64_t from = std::clamp(*off, head_, tail_);
  int64_t to = std::min(tail_, from + static_cast<int64_t>(max));
  std::string out;
  out.reserve(static_cast<size_t>(to - from));
  for (int64_t pos = from; pos < to;) {
    size_t at = static_cast<size_t>(pos % static_cast<int64_t>(WATCHDOG_WINDOW));
    size_t n = std::min(static_cast<size_t>(to - pos), WATCHDOG_WINDOW - at);
    out.append(ring_.get() + at, n);
    pos += static_cast<int64_t>(n);
  }
  *off = to;
  return out;
}

int instance_new(instance** owner) {
  if (!owner) return -22;
  auto* in = new (std::nothrow) instance();
  if (!in) return -12;
  *owner = in;
  return 0;
}

int instance_free(instance** owner) {
  if (!owner) return -22;
  instance* in = *owner;
  *owner = nullptr;
  if (!in) return -12;
  for (watchdog_app* app : in->apps) {
    // The forker still uses the app and the instance's lock until it ends, so both must outlive
    // it. The join lasts until the child has exited.
    if (app->forker.joinable()) app->forker.join();
    delete app;
  }
  delete in;
  return 0;
}

watchdog_app* watchdog_app_new() {
  auto* app = new watchdog_app();
  app->handle = g_next_handle.fetch_add(1);
  return app;
}

// The clone gets its own handle and points to the same owner, but it is not put in the instance's
// list; that is left to the caller.
watchdog_app* watchdog_app_clone(const watchdog_app& src) {
  watchdog_app* app = watchdog_app_new();
  app->type = src.type;
  app->config = src.config;
  app->bin_path = src.bin_path;
  app->env = src.env;
  app->alias = watchdog_text((src.alias + "(clone)").c_str());
  app->err = src.err;
  app->thumb = src.thumb;
  app->raw = src.raw;
  app->per_start_file = src.per_start_file;
  app->numa_bind = src.numa_bind;
  app->t_run = src.t_run;
  for (int i = 0; i < 3; ++i) app->windows[i] = src.windows[i];
  app->owner = src.owner;
  app->session_name = src.session_name;
  // pid, start, t_term, fast exits, amend, forker, f_respawn and f_autorun
  // start at zero; the pipes stay with the original's run.
  return app;
}

watchdog_app* instance_app_append(instance* in, int type, const std::string& config) {
  if (static_cast<int>(in->apps.size()) >= WATCHDOG_APPS_MAX) return nullptr;
  watchdog_app* app = watchdog_app_new();
  app->type = type;
  app->config = config;
  app->owner = in;
  in->apps.push_back(app);
  // Per-app options that follow on the command line or in a file go to this app.
  in->current = app;
  in->amend++;
  return app;
}
