// What the copy-based operations cost the other users of a bus, against the
// real library: 10,000 events, every tenth of them on one of 100 library
// items, its OUT past the item's end (1,000 range errors with their
// messages); the other 9,000 name missing media, each its own.
// Each figure is the longest bus lock hold beside the operation's whole
// time, both measured in the same call (median of several calls):
//  1. SnapshotCurr (copy of the playlist into a free slot);
//  2. ErrorFlagList with the feeder's mask 128 (9,000 absent events);
//  3. ErrorFlagList with mask 0x100 (1,000 range messages);
//  4. AbsentList and a SearchEvent that finds nothing, for the record.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "bench_box_start.h"
#include "bus.h"
#include "bus_snapshot.h"
#include "bus_views.h"
#include "vantrel_services.h"

namespace {

constexpr int kEvents = 10000;
constexpr int kItems = 100;  // library items
constexpr int kRuns = 9;

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

std::string item_name(int k) {
  char buf[32];
  snprintf(buf, sizeof buf, "item%04d", k);
  return buf;
}

// Event i's media: every tenth an item, the others missing.
std::string object_name(int i) {
  if (i % 10 == 0) return item_name((i / 10) % kItems);
  char buf[32];
  snprintf(buf, sizeof buf, "missing%05d", i);
  return buf;
}

std::string event_line(int i) {
  // OUT at 3 s on 2 s items: every present event is a range error.
  return std::string("10:00:00:00\t \t\t00:00:03:00\t\tA\t") + object_name(i) + "\ttitle of event " +
         std::to_string(i) + "\tlogo=left\t\t\tkey=value of event " + std::to_string(i) + "\t\t\t";
}

struct Figure {
  double held = 0, whole = 0;
};

// Median of kRuns calls of op, each measured alone: its longest hold and
// its whole time. after runs between calls, outside the measure. A first
// call, not counted, warms the memory the copies take.
Figure measure(bus* b, const std::function<int()>& op, const std::function<void()>& after = {}) {
  std::vector<double> held, whole;
  op();
  if (after) after();
  for (int k = 0; k < kRuns; ++k) {
    b->mutex.reset_longest_hold();
    auto t0 = Clock::now();
    op();
    whole.push_back(ms_since(t0));
    held.push_back(static_cast<double>(b->mutex.longest_hold_ns()) / 1e6);
    if (after) after();
  }
  std::sort(held.begin(), held.end());
  std::sort(whole.begin(), whole.end());
  return {held[kRuns / 2], whole[kRuns / 2]};
}

void figure(const char* what, const Figure& f, double bound) {
  double ratio = f.held / f.whole;
  printf("%-44s hold %8.3f ms   whole %8.3f ms   ratio %.3f", what, f.held, f.whole, ratio);
  if (bound > 0) printf(" (bound %.2f) %s", bound, ratio <= bound ? "ok" : "OVER");
  printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  const std::string work = bench_box_start(argc, argv, "vantrel-box-views-bench");

  const std::string ply_path = work + "/events.ply";
  {
    std::string text;
    for (int i = 0; i < kEvents; ++i) text += event_line(i) + "\n";
    write_file(ply_path, text);
  }

  // The library with kItems items (links of one 2 s clip) and the engine.
  LibIoServices svc(work + "/services", {});
  svc.video_device = "null";
  utils_mkdir_p(svc.data_dir(), 0755);
  const std::string clip = work + "/clip.mxf";
  if (test_make_clip(clip) != 0) return fprintf(stderr, "ffmpeg failed\n"), 1;
  for (int i = 0; i < kItems; ++i) link(clip.c_str(), (svc.data_dir() + "/" + item_name(i) + ".mxf").c_str());
  if (svc.start() != 0) return fprintf(stderr, "services: %s\n", svc.error().c_str()), 1;
  if (!svc.wait_items(kItems, 600000)) return fprintf(stderr, "the library did not list the items\n"), 1;

  bus* b = nullptr;
  bus_new(&b);
  b->lib_url = svc.lib_url();
  b->path = work;
  bus_ply_load(b, ply_path, nullptr);
  bus_start(b);
  for (;;) {
    {
      BusGuard g(b->mutex);
      if (b->queued.count() == 0) break;
    }
    usleep(10000);
  }
  // Quiet from here: the flags stay, no other thread takes the lock.
  bus_stop(b);
  vantrelbox_state st;
  bus_get_state(b, &st);
  printf("events %ld, present %d, absent %d, range errors %d\n", static_cast<long>(st.count), st.lib_present_count,
         st.lib_absent_count, st.ply_stat_flag_range);

  figure("SnapshotCurr of 10000 events", measure(b, [&] { return bus_snapshot_curr(b, nullptr); },
                                                 [&] { bus_snapshot_destroy(b, 0, nullptr); }),
         0.2);
  std::vector<bus_errorflag_item> flagged;
  figure("ErrorFlagList 128 (9000 absent)", measure(b, [&] { return bus_errorflag_list(b, 128, &flagged, nullptr); }),
         0.2);
  figure("ErrorFlagList 0x100 (1000 range messages)",
         measure(b, [&] { return bus_errorflag_list(b, 0x100, &flagged, nullptr); }), 0.2);
  std::vector<bus_absent_item> absent;
  figure("AbsentList (9000 absent)", measure(b, [&] { return bus_absent_list(b, &absent, nullptr); }), 0);
  figure("SearchEvent, no match, flags 31",
         measure(b, [&] { return bus_ply_search(b, "no such text", -1, 31, nullptr); }), 0);
  printf("items: ErrorFlagList 0x100 %zu, AbsentList %zu\n", flagged.size(), absent.size());

  bus_destroy(&b);
  svc.stop();
  log_close();
  vantrel_cleanup();
  return 0;
}
