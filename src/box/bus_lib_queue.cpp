// The queue worker: asks the library about every queued object, one at a
// time and without the bus lock, and files it as present or absent.
#include <cstdlib>

#include "bus.h"
#include "log.h"
#include "tc_timecode.h"
#include "vantrel_io.h"
#include "vantrel_lib.h"

namespace {

// What the library said about one object.
struct Lookup {
  bool found = false;
  std::string origin;
  std::string duration;
};

// 0 with the answer, or the failed call's result (the object stays queued).
int ask_library(bus* b, const std::string& object, Lookup* out) {
  if (!object.empty() && object[0] == '#') {
    // Live keywords are always there, ten minutes long.
    out->found = true;
    out->origin = object;
    out->duration = "00:10:00:00";
    return 0;
  }
  std::string value(VANTREL_TEXT, '\0'), obj(VANTREL_TEXT, '\0');
  int r = vantrel_io_basename_item(b->lib_url.c_str(), object.c_str(), value.data(), obj.data(), nullptr);
  if (r == -2) return 0;
  if (r < 0) {
    log_msg(LOG_ERROR, "%s[%d] vantrel_io_basename_item(%s) failed, r=%d", "bus_lib_proc_queue", b->index,
            object.c_str(), r);
    return r;
  }
  out->found = true;
  // The library's own name of the item ("/clip1.mxf"): the journal, the
  // metadata calls and LibList all speak that form.
  out->origin = obj.c_str();
  if (out->origin.empty()) out->origin = value.c_str();
  vantrel_meta_item* item = nullptr;
  r = vantrel_lib_meta_item(b->lib_url.c_str(), out->origin.c_str(), &item);
  if (r < 0 || !item) {
    log_msg(LOG_ERROR, "%s[%d] vantrel_lib_meta_item(%s) failed, r=%d", "bus_lib_proc_queue", b->index,
            out->origin.c_str(), r);
  } else {
    out->duration = tc_to_text(tc_sec_to_frames(item->dur));
  }
  free(item);
  return 0;
}

}  // namespace

void bus_lib_proc_queue(bus* b) {
  log_msg(LOG_INFO, "%s[%d] started", "bus_lib_proc_queue", b->index);
  while (!b->stop && !b->journal_ready) bus_sleep_ms(b, 20);
  while (!b->stop) {
    bool failed = false;
    b->mutex.lock();
    while (!b->stop && b->queued.count() > 0) {
      librefs_entry* e = b->queued.entries.front();
      if (e->ref <= 0) {
        b->refs.erase(e);
        continue;
      }
      // Only this thread takes entries out of the queue, so e stays valid
      // while the lock is released for the library calls.
      std::string object = e->object;
      b->mutex.unlock();
      Lookup answer;
      int r = ask_library(b, object, &answer);
      b->mutex.lock();
      if (r < 0) {
        failed = true;
        break;
      }
      if (e->ref <= 0) {
        log_msg(LOG_INFO, "%s[%d] ORPHANED object={%s}, origin={%s}", "bus_lib_proc_queue", b->index,
                e->object.c_str(), answer.found ? answer.origin.c_str() : "(null)");
        b->refs.erase(e);
        continue;
      }
      e->duration = answer.duration;
      b->refs.set_origin(e, answer.found ? &answer.origin : nullptr);
      b->refs.move(e, answer.found ? BUS_REFS_PRESENT : BUS_REFS_ABSENT);
      log_msg(LOG_INFO, "%s[%d] CHECKED object={%s}, origin={%s}, dur={%s} f_new=%d", "bus_lib_proc_queue", b->index,
              e->object.c_str(), answer.found ? answer.origin.c_str() : "(null)", e->duration.c_str(),
              answer.found ? 1 : 0);
      // e may go while the update lets go of the lock between its steps.
      bus_ply_lib_update_stepwise(b, e, answer.found ? 1 : 0);
    }
    b->mutex.unlock();
    // An unreachable library is asked again every 3 s.
    bus_sleep_ms(b, failed ? 3000 : 800);
  }
  log_msg(LOG_INFO, "%s[%d] finished", "bus_lib_proc_queue", b->index);
}
