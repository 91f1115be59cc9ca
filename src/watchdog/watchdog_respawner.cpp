/*
 * One supervisor thread passes over the apps under the instance lock: it drains running ones,
 * kills those that outlast a stop, and starts those that are due. If the instance's amend counter
 * has moved since the last save, it rewrites the options file; otherwise it pauses until woken or
 * 100 ms have gone by. A stop round only signals children. The thread leaves after a pass that met
 * no running app with the stop counter raised.
 */
#include <signal.h>

#include <chrono>
#include <vector>

#include "log.h"
#include "watchdog_opts.h"
#include "watchdog_run.h"

namespace {

void start_app(instance* in, watchdog_app* app) {
  app->owner = in;
  watchdog_forker_join(app);
  app->forker_starts++;
  log_msg(LOG_INFO, "%s: starting forker thread", "watchdog_respawner_run");
  // Held through the start: no handler or stop signal sees the app half
  // started, and a stop round that follows sees its pid.
  long r = -1;
  log_msg(LOG_INFO, "%s: waiting for forker result", "watchdog_respawner_run");
  r = watchdog_forker_start(app);
  log_msg(LOG_INFO, "%s: forker's pid=%ld", "watchdog_respawner_run", r);
  // A failed start drops the respawn request, so that flag does not bring a new attempt on every
  // pass.
  if (r <= 0) app->f_respawn = 0;
  app->amend++;
}

void respawner_proc(instance* in) {
  constexpr const char* kFn = "watchdog_respawner_proc";
  log_msg(LOG_INFO, "%s: entering", kFn);
  std::vector<char> buf(WATCHDOG_DRAIN_CHUNK);
  uint32_t seen;
  {
    std::lock_guard<std::recursive_mutex> g(in->lock);
    seen = in->amend;
  }
  for (;;) {
    int running = 0;
    uint32_t amend;
    {
      std::lock_guard<std::recursive_mutex> g(in->lock);
      for (size_t i = 0; i < in->apps.size(); ++i) {
        watchdog_app* app = in->apps[i];
        if (app->pid) {
          int64_t now = watchdog_now_s();
          // The comparison is strict: with a limit of 15, a stop stamped at 100 leads to SIGKILL
          // once the clock reads 116.
          if (app->t_term && app->t_term + WATCHDOG_KILL_AFTER_S < now) {
            kill(app->pid, SIGKILL);
            app->t_term = now;  // repeats every 15 s while the child lives
          }
          watchdog_drain_output(in, app, buf.data(), 1);
          watchdog_drain_output(in, app, buf.data(), 2);
          running++;
        } else if ((app->f_respawn || app->t_run) && in->stop->load() == 0) {
          start_app(in, app);
        }
      }
      amend = in->amend;
    }
    if (in->stop->load() != 0 && running == 0) break;
    if (amend == seen) {
      std::unique_lock<std::mutex> l(in->wake_lock);
      // The predicate keeps an early wake from being lost: if the flag was set before the wait
      // began, the wait returns at once.
      in->wake_cv.wait_for(l, std::chrono::milliseconds(100), [in] { return in->wake; });
      in->wake = false;
    } else {
      std::lock_guard<std::recursive_mutex> g(in->lock);
      watchdog_save_conf(in);
      // Read again under the lock that covered the save, so changes made between the pass and the
      // save do not cause a second one.
      seen = in->amend;
    }
  }
  {
    std::lock_guard<std::recursive_mutex> g(in->lock);
    for (watchdog_app* app : in->apps) watchdog_forker_join(app);
  }
  log_msg(LOG_INFO, "%s: exiting", kFn);
}

}  // namespace

int watchdog_respawner_start(instance* in) {
  std::lock_guard<std::recursive_mutex> g(in->lock);
  log_msg(LOG_INFO, "Will care about %d apps", static_cast<int>(in->apps.size()));
  // The new thread needs this lock to take its first copy of the counter, so it sees this stamp
  // and does not count it as a change.
  in->amend = static_cast<uint32_t>(watchdog_now_s());
  for (watchdog_app* app : in->apps) {
    if (app->f_autorun) app->f_respawn = 1;
  }
  in->supervisor = std::thread(respawner_proc, in);
  return 0;
}

void watchdog_respawner_wake(instance* in) {
  {
    std::lock_guard<std::mutex> g(in->wake_lock);
    in->wake = true;
  }
  in->wake_cv.notify_one();
}

void watchdog_respawner_join(instance* in) {
  if (in->supervisor.joinable()) in->supervisor.join();
}

void watchdog_stop_round(instance* in) {
  std::lock_guard<std::recursive_mutex> g(in->lock);
  for (watchdog_app* app : in->apps) {
    // A non-zero t_term means a stop is pending; skipping the app keeps a repeated round from
    // pushing back its SIGKILL deadline.
    if (app->pid > 0 && !app->t_term) {
      log_msg(LOG_INFO, "%s: killing child pid=%d", "sighandler", app->pid);
      app->t_term = watchdog_now_s();
      kill(app->pid, SIGINT);
    }
  }
}
