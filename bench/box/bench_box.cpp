// What a bus costs the others while it works, against the real library:
//  1. registering 10,000 events with distinct objects: the longest bus lock
//     hold beside the ply_load that read their file;
//  2. an autosave of them: the longest hold beside the whole save;
//  3. the queue worker resolving them beside a plain loop making the same
//     library calls with the same pool client;
//  4. a journal batch of up to 256 removals against those references: the
//     longest hold beside the LibState(512) round trip.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_box_start.h"
#include "bus.h"
#include "log.h"
#include "tc_timecode.h"
#include "test_support.h"
#include "vantrel_io.h"
#include "vantrel_lib.h"
#include "vantrel_services.h"
#include "vantrel_transport.h"

namespace {

constexpr int kEvents = 10000;
constexpr int kItems = 1000;  // of them in the library, the rest absent
constexpr int kRemoved = 256;

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }
double held_ms(bus* b) { return static_cast<double>(b->mutex.longest_hold_ns()) / 1e6; }

std::string object_name(int i) {
  char buf[32];
  if (i < kItems)
    snprintf(buf, sizeof buf, "item%04d", i);
  else
    snprintf(buf, sizeof buf, "missing%05d", i);
  return buf;
}

std::string event_line(int i) {
  return std::string("10:00:00:00\t \t\t\t00:00:02:00\tA\t") + object_name(i) + "\ttitle of event " +
         std::to_string(i) + "\t\t\t\t\t\t\t";
}

void figure(const char* what, double ours, const char* peer, double theirs, double bound) {
  printf("%-46s %10.2f ms   %-28s %10.2f ms   ratio %.3f (bound %.2f) %s\n", what, ours, peer, theirs,
         ours / theirs, bound, ours / theirs <= bound ? "ok" : "OVER");
}

int queued_count(bus* b) {
  BusGuard g(b->mutex);
  return b->queued.count();
}

}  // namespace

int main(int argc, char** argv) {
  const std::string work = bench_box_start(argc, argv, "vantrel-box-bench");

  std::string ply_path = work + "/events.ply";
  {
    std::string text;
    for (int i = 0; i < kEvents; ++i) text += event_line(i) + "\n";
    write_file(ply_path, text);
  }

  // 1. Registration under the lock against reading the file.
  std::vector<double> loads;
  for (int k = 0; k < 5; ++k) {
    ply* p = nullptr;
    auto t0 = Clock::now();
    ply_load(&p, ply_path);
    loads.push_back(ms_since(t0));
    ply_destroy(&p);
  }
  std::sort(loads.begin(), loads.end());
  bus* b = nullptr;
  bus_new(&b);
  b->path = work;
  b->current = "saved.ply";
  b->mutex.reset_longest_hold();
  int n = bus_ply_load(b, ply_path, nullptr);
  figure("register 10000 events: longest lock hold", held_ms(b), "ply_load of their file", loads[2], 0.5);
  if (n != kEvents) fprintf(stderr, "loaded %d events\n", n);

  // 2. Autosave: the lock is held for the copy only (the first pass also
  // makes the copy's records, the next ones reuse them).
  for (const char* what : {"first autosave of 10000 events: longest hold", "next autosave of 10000: longest hold"}) {
    b->mutex.reset_longest_hold();
    auto t0 = Clock::now();
    bus_save_pass(b);
    double save = ms_since(t0);
    figure(what, held_ms(b), "the whole save", save, 0.1);
    BusGuard g(b->mutex);
    bus_ply_start_time_recalc(b->ply_);
    ply_touch(b->ply_);
  }
  bus_destroy(&b);

  // The library with kItems items (links of one clip) and the engine.
  LibIoServices svc(work + "/services", {});
  svc.video_device = "null";
  utils_mkdir_p(svc.data_dir(), 0755);
  std::string clip = work + "/clip.mxf";
  if (test_make_clip(clip) != 0) return fprintf(stderr, "ffmpeg failed\n"), 1;
  for (int i = 0; i < kItems; ++i) link(clip.c_str(), (svc.data_dir() + "/" + object_name(i) + ".mxf").c_str());
  if (svc.start() != 0) return fprintf(stderr, "services: %s\n", svc.error().c_str()), 1;
  if (!svc.wait_items(kItems, 600000)) return fprintf(stderr, "the library did not list the items\n"), 1;
  const std::string lib = svc.lib_url();

  // 3. The queue worker against the plain loop of the same two calls.
  auto plain_loop = [&] {
    auto t = Clock::now();
    std::string value(VANTREL_TEXT, '\0'), object(VANTREL_TEXT, '\0');
    for (int i = 0; i < kEvents; ++i) {
      int r = vantrel_io_basename_item(lib.c_str(), object_name(i).c_str(), value.data(), object.data(), nullptr);
      if (r < 0) continue;
      vantrel_meta_item* item = nullptr;
      vantrel_lib_meta_item(lib.c_str(), object.c_str(), &item);
      free(item);
    }
    return ms_since(t);
  };
  double plain1 = plain_loop();
  bus_new(&b);
  b->lib_url = lib;
  b->path = work;
  // No autosave here: the lock figures below are the journal's alone.
  auto t0 = Clock::now();
  bus_ply_load(b, ply_path, nullptr);
  bus_start(b);
  while (queued_count(b) > 0) usleep(1000);
  double worker = ms_since(t0);
  double plain2 = plain_loop();
  figure("queue worker resolving 10000 objects", worker, "plain loop (mean of 2)", (plain1 + plain2) / 2, 1.2);
  {
    BusGuard g(b->mutex);
    printf("  present %d, absent %d\n", b->present.count(), b->absent.count());
  }

  // 4. A journal batch of removals.
  std::vector<double> rtt;
  for (int k = 0; k < 21; ++k) {
    lib_usage* u = nullptr;
    auto t = Clock::now();
    vantrel_lib_state(lib.c_str(), 512, &u);
    rtt.push_back(ms_since(t));
    free(u);
  }
  std::sort(rtt.begin(), rtt.end());
  b->mutex.reset_longest_hold();
  for (int i = 0; i < kRemoved; ++i) unlink((svc.data_dir() + "/" + object_name(i) + ".mxf").c_str());
  t0 = Clock::now();
  for (;;) {
    int absent;
    {
      BusGuard g(b->mutex);
      absent = b->absent.count();
    }
    if (absent >= kEvents - kItems + kRemoved || ms_since(t0) > 120000) break;
    usleep(10000);
  }
  figure("journal batch of 256 removals: longest hold", held_ms(b), "LibState(512) round trip", rtt[10], 0.5);
  bus_stop(b);
  bus_destroy(&b);
  svc.stop();
  log_close();
  vantrel_cleanup();
  return 0;
}
