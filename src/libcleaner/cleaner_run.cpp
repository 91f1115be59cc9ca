#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cinttypes>
#include <ctime>

#include "cleaner.h"
#include "cleaner_busy.h"
#include "log.h"
#include "maint_names.h"

namespace {

const char* const FN = "cleaner_run";

// What a pass keeps of a listed item: the record itself is 12 KB of fixed
// texts, too much to hold for every item of a large library.
struct candidate {
  std::string full;
  int64_t mtime = 0;
  int64_t ctime = 0;
  double dur = 0;
  int64_t play_count = 0;
  int64_t ref_time = 0;
};

// used * 100 / total (total above 0) in whole percent, the figures as the
// library sent them: a product beyond 64 bits is worked out in long
// double, and a figure past the int range is shown clamped.
int usage_percent(int64_t used, int64_t total) {
  int64_t scaled = 0;
  long double pct = __builtin_mul_overflow(used, int64_t{100}, &scaled)
                        ? static_cast<long double>(used) * 100 / static_cast<long double>(total)
                        : static_cast<long double>(scaled / total);
  return static_cast<int>(std::clamp<long double>(pct, INT_MIN, INT_MAX));
}

// A time plus an age in seconds; a time near the end of the 64-bit range
// (a file or play date from far in the future) stays there instead of
// wrapping into the past.
int64_t time_after(int64_t t, int64_t age) {
  int64_t r = 0;
  if (!__builtin_add_overflow(t, age, &r)) return r;
  return age > 0 ? INT64_MAX : INT64_MIN;
}

// The library's usage in whole percent; a total space of 0 cannot give
// one and counts as a failed read.
int read_usage(const cleaner_instance* inst, const cleaner_deps& deps, int* usage) {
  maint_lib_totals t;
  int r = deps.lib->disk_usage(&t);
  if (r >= 0 && t.total_space <= 0) r = -22;
  if (r < 0) {
    log_msg(LOG_ERROR, "%s: vantrel_lib_state(%s) failed with r=%d", FN, inst->lib_url.c_str(), r);
    return r;
  }
  *usage = usage_percent(t.used_space, t.total_space);
  return 0;
}

std::string utc_text(int64_t t) {
  time_t tt = static_cast<time_t>(t);
  struct tm tm_utc = {};
  gmtime_r(&tt, &tm_utc);
  char buf[64];
  strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm_utc);
  return buf;
}

// Appends one deleted name to the pass's list; a list that cannot be
// opened (no such directory) only loses its line.
void deletion_list_append(const cleaner_instance* inst, int64_t pass_time, const std::string& name) {
  std::string path = inst->runtime_dir + "/" + std::to_string(pass_time) + ".lst";
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return;
  std::string line = name + "\n";
  if (write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
    log_msg(LOG_ERROR, "%s: failed to append [%s] to [%s]", FN, name.c_str(), path.c_str());
  }
  close(fd);
}

// Step 4: the present references of every box. A box that cannot be read
// ends the run: without its list no item can be known to be free.
int read_boxes(const cleaner_instance* inst, const cleaner_deps& deps, BusyIndex* index) {
  for (const auto& b : inst->boxes) {
    maint_refs refs;
    int r = deps.box->lib_list(b.url, b.bus, 2, &refs.refs);
    if (r < 0) {
      log_msg(LOG_ERROR, "%s: vantrelbox_lib_list(%s, %d, %d) failed with r=%d", FN, b.url.c_str(), b.bus, 2, r);
      return r;
    }
    log_msg(LOG_INFO, "%s: vantrelbox_lib_list(%s, %d, %d) read %d items", FN, b.url.c_str(), b.bus, 2,
            refs.refs.count());
    index->add(refs.refs);
  }
  return 0;
}

// The full name of a listed item: the directory and the item's plain name,
// naming exactly the object the library resolves it to (the one it would
// delete). A directory already in that form keeps its spelling ("news"
// stays "news"); one with "." components, doubled or trailing "/" is
// given in the library's form. "" when the listed name is not a plain
// name below the directory ("..", a "/" inside it, a character the path
// sanitiser drops): it resolves to another file than the one listed, or
// to none below the directory, so nothing it names is judged or deleted.
std::string listed_object(const std::string& dir, const std::string& name) {
  size_t first = name.find_first_not_of('/');
  size_t last = name.find_last_not_of('/');
  if (first == std::string::npos) return "";
  std::string leaf = name.substr(first, last - first + 1);
  if (leaf == "." || leaf == ".." || leaf.find('/') != std::string::npos) return "";
  std::string in = maint_object_normalise(dir);
  if (in == "/") in.clear();
  if (maint_object_normalise(dir + "/" + name) != in + "/" + leaf) return "";
  std::string spelt = dir.substr(0, dir.find_last_not_of('/') + 1);
  if (spelt == in || "/" + spelt == in) return spelt + "/" + leaf;
  return in + "/" + leaf;
}

// Step 5: the items of every configured directory, page by page.
void read_items(const cleaner_instance* inst, const cleaner_deps& deps, std::vector<candidate>* out) {
  for (const auto& dir : inst->paths) {
    log_msg(LOG_INFO, "%s: reading [%s]", FN, dir.c_str());
    for (int offset = 0;; offset += CLEANER_PAGE) {
      std::vector<maint_item> page;
      int r = deps.lib->list_items(dir, offset, CLEANER_PAGE, &page);
      if (r < 0) {
        log_msg(LOG_ERROR, "%s: vantrel_lib_list_items2(%s, %s, %d, %d) failed with %d", FN, inst->lib_url.c_str(),
                dir.c_str(), offset, CLEANER_PAGE, r);
        break;
      }
      if (page.empty()) break;
      int n = static_cast<int>(page.size());
      for (auto& item : page) {
        candidate c;
        c.full = listed_object(dir, item->name);
        if (c.full.empty()) {
          log_msg(LOG_ERROR, "%s: SKIPPED [%s], not a plain name in [%s]", FN, item->name, dir.c_str());
          continue;
        }
        c.mtime = item->mtime;
        c.ctime = item->ctime;
        c.dur = item->dur;
        out->push_back(std::move(c));
      }
      log_msg(LOG_INFO, "%s: read %d items, now %d items", FN, n, static_cast<int>(out->size()));
    }
  }
}

// Step 6: true when the candidate may go.
bool keep_candidate(const cleaner_instance* inst, const cleaner_deps& deps, const BusyIndex& index, int64_t now,
                    candidate* c) {
  c->play_count = 0;
  const char* full = c->full.c_str();
  if (index.busy(c->full)) {
    log_msg(LOG_INFO, "%s: BUSY [%s]", FN, full);
    return false;
  }
  int64_t cnt = 0, date = 0;
  int r = deps.lib->register_cue(c->full, 1, &cnt, &date);
  if (r < 0) {
    // Without its play history an item played yesterday would be judged
    // by its file times alone: keep it.
    log_msg(LOG_ERROR, "%s: vantrel_lib_register_cue(%s) failed with r=%d, kept", FN, full, r);
    return false;
  }
  if (cnt == 0) {
    if (inst->age_idle == 0) {
      log_msg(LOG_INFO, "%s: FORCE IGNORED [%s]", FN, full);
      return false;
    }
    c->ref_time = std::max(c->mtime, c->ctime);
    if (time_after(c->ref_time, static_cast<int64_t>(inst->age_idle) * 86400) > now) {
      log_msg(LOG_INFO, "%s: IDLE IGNORED [%s]", FN, full);
      return false;
    }
  } else {
    c->play_count = cnt;
    c->ref_time = date;
    if (now < time_after(c->ref_time, static_cast<int64_t>(inst->age_played) * 86400)) {
      log_msg(LOG_INFO, "%s: TOO FRESH [%s]", FN, full);
      return false;
    }
  }
  double dur = c->dur;
  if (dur < inst->minimal_duration) {
    log_msg(LOG_INFO, "%s: TOO SHORT [%s], (%f < %d)", FN, full, dur, inst->minimal_duration);
    return false;
  }
  return true;
}

// Step 8: delete oldest first while the usage stays at or above the limit.
void delete_items(const cleaner_instance* inst, const cleaner_deps& deps, int64_t pass_time,
                  const std::vector<candidate>& kept) {
  log_msg(LOG_INFO, "%s: -------------- starting deleting items ---------------", FN);
  for (const auto& c : kept) {
    log_msg(LOG_INFO, "%s: DELETING [%s] [%s] was played %" PRId64 " times", FN, utc_text(c.ref_time).c_str(),
            c.full.c_str(), c.play_count);
    int usage = 0;
    if (read_usage(inst, deps, &usage) < 0) break;
    if (usage < inst->usage_limit) {
      log_msg(LOG_INFO, "%s: no more deleting, usage=%d%% < limit=%d%%", FN, usage, inst->usage_limit);
      break;
    }
    log_msg(LOG_INFO, "%s: library usage=%d%% >= limit=%d%%", FN, usage, inst->usage_limit);
    if (!inst->confirm_delete) continue;
    int r = deps.lib->delete_item(c.full);
    if (r < 0) {
      log_msg(LOG_ERROR, "%s: vantrel_lib_delete_item(%s, %s) failed with r=%d", FN, inst->lib_url.c_str(),
              c.full.c_str(), r);
      break;
    }
    deletion_list_append(inst, pass_time, c.full);
  }
  log_msg(LOG_INFO, "%s: -------------- finished  ---------------", FN);
}

// One pass, steps 1 to 8; a negative result ends the run.
int cleaner_pass(const cleaner_instance* inst, const cleaner_deps& deps) {
  log_msg(LOG_INFO, "%s: starting (age_idle=%d, age_played=%d, lib_usage_limit=%d)", FN, inst->age_idle,
          inst->age_played, inst->usage_limit);
  int usage = 0;
  if (read_usage(inst, deps, &usage) < 0) return 0;
  if (usage < inst->usage_limit) {
    log_msg(LOG_INFO, "%s: library usage is %d%% < %d%%, exiting ", FN, usage, inst->usage_limit);
    return 0;
  }
  log_msg(LOG_INFO, "%s: library usage is %d%%", FN, usage);

  BusyIndex index;
  if (int r = read_boxes(inst, deps, &index); r < 0) return r;

  std::vector<candidate> all;
  read_items(inst, deps, &all);

  int64_t now = deps.now();
  std::vector<candidate> kept;
  for (auto& c : all) {
    if (keep_candidate(inst, deps, index, now, &c)) kept.push_back(std::move(c));
  }
  all.clear();
  // Oldest first; of equal times the one listed first.
  std::stable_sort(kept.begin(), kept.end(),
                   [](const candidate& a, const candidate& b) { return a.ref_time < b.ref_time; });
  delete_items(inst, deps, now, kept);
  return 0;
}

bool stopping(const cleaner_instance* inst) { return inst->stop && inst->stop->load() != 0; }

// Step 9: the sleep interval from now, in waits of at most an hour; true
// when a stop came.
bool wait_interval(const cleaner_instance* inst, const cleaner_deps& deps) {
  for (int64_t left = inst->sleep_interval; left > 0; left -= 3600) {
    if (stopping(inst)) return true;
    int ms = static_cast<int>(std::min<int64_t>(left, 3600) * 1000);
    if (deps.wait_stop && deps.wait_stop(ms)) return true;
  }
  return stopping(inst);
}

}  // namespace

int cleaner_run(cleaner_instance* inst, const cleaner_deps& deps) {
  int r = 0;
  while (true) {
    r = cleaner_pass(inst, deps);
    if (r < 0 || inst->sleep_interval <= 0) break;
    log_msg(LOG_INFO, "%s: will sleep for %d seconds", FN, inst->sleep_interval);
    if (stopping(inst)) break;
    if (wait_interval(inst, deps)) break;
  }
  return r;
}
