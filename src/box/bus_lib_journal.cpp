// The journal follower: reads the library's change journal and moves
// references between present and absent as files go and come.
#include <cstdlib>
#include <ctime>

#include "bus.h"
#include "log.h"
#include "vantrel_lib.h"

namespace {

constexpr int kJournalMax = 512;

void apply_entry(bus* b, const std::string& entry) {
  log_msg(LOG_INFO, "%s[%d] {%s}", "bus_lib_proc_state", b->index, entry.c_str());
  if (entry.size() > 1 && entry[0] == '-') {
    std::string path = entry.substr(1);
    // Asked again after each one: the update of its events lets go of the
    // bus lock between its steps, and the others may change meanwhile.
    for (std::vector<librefs_entry*> v; !(v = b->refs.present_by_origin(path)).empty();) {
      librefs_entry* e = v.front();
      b->refs.move(e, BUS_REFS_ABSENT);
      log_msg(LOG_INFO, "%s[%d] PRESENT->ABSENT object=[%s], origin=[%s]", "bus_lib_proc_state", b->index,
              e->object.c_str(), path.c_str());
      b->refs.set_origin(e, nullptr);
      bus_ply_lib_update_stepwise(b, e, 0);
    }
  } else if (entry.size() > 1 && entry[0] == '+') {
    std::string path = entry.substr(1);
    for (librefs_entry* e : b->refs.absent_by_path(path)) {
      log_msg(LOG_INFO, "%s[%d] ABSENT->PRESENT object=[%s], origin=[%s]", "bus_lib_proc_state", b->index,
              e->object.c_str(), path.c_str());
      // The queue worker confirms it and learns its length.
      b->refs.set_origin(e, &path);
      b->refs.move(e, BUS_REFS_QUEUED);
    }
  } else {
    log_msg(LOG_ERROR, "%s[%d] FAILED TO PARSE {%s}", "bus_lib_proc_state", b->index, entry.c_str());
  }
}

// Every present and absent reference is asked about again: the journal
// lost entries we had not seen (a gap, a restarted library, a time when we
// could not reach it). Events keep their flags until the answer comes.
void requeue_all(bus* b) {
  for (int which : {BUS_REFS_PRESENT, BUS_REFS_ABSENT}) {
    std::vector<librefs_entry*> all = b->refs.list(which).entries;
    for (librefs_entry* e : all) b->refs.move(e, BUS_REFS_QUEUED);
  }
}

}  // namespace

void bus_lib_proc_state(bus* b) {
  log_msg(LOG_INFO, "%s[%d] started", "bus_lib_proc_state", b->index);
  int64_t last_idx = 0;
  time_t last_poll = 0;
  bool found_new = true;
  bool missed = false;  // a poll failed since the last good one
  bool first = true;
  while (!b->stop) {
    if (!found_new && time(nullptr) - last_poll <= 3) {
      if (bus_sleep_ms(b, 800)) break;
      continue;
    }
    lib_usage* u = nullptr;
    int r = vantrel_lib_state(b->lib_url.c_str(), kJournalMax, &u);
    last_poll = time(nullptr);
    if (r < 0 || !u) {
      free(u);
      log_msg(LOG_ERROR, "%s[%d] vantrel_lib_state failed, r=%d", "bus_lib_proc_state", b->index, r);
      // The queue worker goes on without us; the next good poll asks
      // about everything again.
      missed = true;
      first = false;
      b->journal_ready = true;
      found_new = false;
      bus_sleep_ms(b, 3000);
      continue;
    }
    int64_t amend_idx = u->amend_idx;
    int returned = u->amend_count;
    bool gap = missed || amend_idx < last_idx || amend_idx - last_idx > returned;
    found_new = false;
    if (first) {
      // Where the journal stands when we start: the queue worker asks
      // about everything registered so far only after this.
      first = false;
    } else if (gap) {
      BusGuard g(b->mutex);
      log_msg(LOG_INFO, "%s[%d] journal moved from %ld to %ld with %d entries: checking every reference again",
              "bus_lib_proc_state", b->index, static_cast<long>(last_idx), static_cast<long>(amend_idx), returned);
      requeue_all(b);
      found_new = true;
    } else if (amend_idx > last_idx) {
      int n = static_cast<int>(amend_idx - last_idx);
      BusGuard g(b->mutex);
      for (int i = n - 1; i >= 0; --i) apply_entry(b, u->amend[i]);
      found_new = true;
    }
    last_idx = amend_idx;
    missed = false;
    b->journal_ready = true;
    free(u);
  }
  log_msg(LOG_INFO, "%s[%d] finished", "bus_lib_proc_state", b->index);
}
