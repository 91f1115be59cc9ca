// What the playlist edits of a bus cost, side by side with their peers:
//  1. loading 10,000 events with 10,000 distinct media ids against the
//     ply_load of their file, and the lock hold against it;
//  2. insert, update and delete in the middle of 10,000 events against the
//     same on 100;
//  3. SavePlaylist against a direct ply_save of the same playlist, and the
//     lock holds of SavePlaylist, SnapshotCurr and ErrorFlagList against
//     their whole time;
//  4. Play lateness while a started bus plays 1 s events on the real
//     engine (output "null"), without and with an append of 10,000 events
//     every 5 s: each Play's arrival at a tap in front of the engine
//     against its event's start;
//  5. the longest lock hold of the run.
// The buses of 1-3 are not started: every hold measured is the operation's
// own. Part 4 runs only with --play (it takes about a minute and a half).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "bench_box_start.h"
#include "bus.h"
#include "bus_ply_ops.h"
#include "bus_reads.h"
#include "bus_snapshot.h"
#include "box_time.h"
#include "bus_views.h"
#include "global_client.h"
#include "log.h"
#include "rpc_stub.h"
#include "vantrel_services.h"
#include "tc_timecode.h"
#include "test_support.h"
#include "vantrel_transport.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kBig = 10000;
constexpr int kSmall = 100;

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }
double held_ms(bus* b) { return static_cast<double>(b->mutex.longest_hold_ns()) / 1e6; }

double g_longest = 0;
const char* g_longest_what = "";

void note_hold(bus* b, const char* what) {
  if (held_ms(b) > g_longest) {
    g_longest = held_ms(b);
    g_longest_what = what;
  }
}

std::string event_line(int i) {
  char media[32];
  snprintf(media, sizeof media, "media%05d", i);
  return std::string("10:00:00:00\t \t\t\t00:00:02:00\tA\t") + media + "\ttitle of event " + std::to_string(i) +
         "\t\t\t\t\t\t\t";
}

std::string write_events(const std::string& path, int n) {
  std::string text;
  for (int i = 0; i < n; ++i) text += event_line(i) + "\n";
  write_file(path, text);
  return path;
}

void figure(const char* what, double ours, const char* peer, double theirs, double bound) {
  printf("%-48s %9.3f ms   %-30s %9.3f ms   ratio %.3f (bound %.2f) %s\n", what, ours, peer, theirs, ours / theirs,
         bound, ours / theirs <= bound ? "ok" : "OVER");
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

bus* loaded_bus(const std::string& file, const std::string& path) {
  bus* b = nullptr;
  bus_new(&b);
  b->path = path;
  bus_ply_load(b, file, nullptr);
  return b;
}

// Times one run of op on the bus and its longest lock hold.
void measure(bus* b, const char* what, const std::function<void()>& op, std::vector<double>* times,
             std::vector<double>* holds) {
  b->mutex.reset_longest_hold();
  auto t0 = Clock::now();
  op();
  times->push_back(ms_since(t0));
  holds->push_back(held_ms(b));
  note_hold(b, what);
}

// Median time of op over rounds, on the bus; the longest hold is kept.
double timed(bus* b, int rounds, const char* what, const std::function<void(int)>& op) {
  std::vector<double> t;
  for (int k = 0; k < rounds; ++k) {
    auto t0 = Clock::now();
    op(k);
    t.push_back(ms_since(t0));
  }
  note_hold(b, what);
  return median(t);
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5)];
}

int64_t wall_ms(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// Plays n 1 s events from 4 s on; with appends, a thread appends the file
// every 5 s meanwhile. The lateness of every Play (ms, negative: early).
std::vector<double> play_run(LibIoServices& svc, const std::string& path, const std::string& append_file, int n,
                             bool appends) {
  RpcStub tap;
  tap.relay_all(svc.io_url());
  bus* b = nullptr;
  bus_new(&b);
  b->lib_url = svc.lib_url();
  b->io_url = tap.url();
  b->path = path;
  bus_start(b);
  int64_t first = box_now_ms() + 4000;
  {
    BusGuard g(b->mutex);
    for (int i = 0; i < n; ++i) {
      std::string line = (i == 0 ? tv_to_tc_text(first) : std::string()) +
                         "\t \t00:00:00:00\t\t00:00:01:00\tA\tclip1\tplayed event " + std::to_string(i) +
                         "\t\t\t\t\t\t\t";
      int at = ply_insert_line(b->ply_, line, -1);
      bus_ply_register_item(b, b->ply_->items[static_cast<size_t>(at)]);
    }
    bus_ply_start_time_recalc(b->ply_);
  }
  std::vector<int64_t> starts;
  {
    BusGuard g(b->mutex);
    for (auto* e : b->ply_->items) starts.push_back(e->start);
  }
  std::atomic<bool> done{false};
  std::thread appender;
  int appended = 0;
  if (appends)
    appender = std::thread([&] {
      while (!done) {
        if (bus_ply_append(b, append_file, nullptr) > 0) ++appended;
        for (int k = 0; k < 50 && !done; ++k) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    });
  bus_run(b, 1, nullptr);
  auto plays = [&] {
    std::vector<int64_t> out;
    for (auto& c : tap.calls())
      if (c.method == "VantrelIO.Play") out.push_back(wall_ms(c.arrived));
    return out;
  };
  tap.wait_for([&] { return plays().size() >= static_cast<size_t>(n); }, (n + 20) * 1000);
  done = true;
  if (appender.joinable()) appender.join();
  bus_stop(b);
  printf("  %s: longest lock hold %.3f ms", appends ? "with appends" : "without appends", held_ms(b));
  if (appends) printf(", %d appends of 10000 events, %d events at the end", appended, b->ply_->count());
  printf("\n");
  note_hold(b, appends ? "playing with appends" : "playing");
  bus_destroy(&b);
  std::vector<double> late;
  std::vector<int64_t> p = plays();
  for (size_t i = 0; i < p.size() && i < starts.size(); ++i) late.push_back(static_cast<double>(p[i] - starts[i]));
  return late;
}

void play_figures(const std::string& work) {
  LibIoServices svc(work + "/services", {"clip1.mxf"});
  svc.video_device = "null";
  if (svc.start() != 0) {
    fprintf(stderr, "services: %s\n", svc.error().c_str());
    return;
  }
  // Ten thousand events of the library's clip, appended every 5 s.
  std::string text;
  for (int i = 0; i < kBig; ++i)
    text += "\t \t00:00:00:00\t\t00:00:01:00\tA\tclip1\tappended event " + std::to_string(i) + "\t\t\t\t\t\t\t\n";
  const std::string append_file = work + "/append.ply";
  write_file(append_file, text);
  const int n = 30;
  std::vector<double> quiet = play_run(svc, work, append_file, n, false);
  std::vector<double> busy = play_run(svc, work, append_file, n, true);
  if (quiet.size() < static_cast<size_t>(n) || busy.size() < static_cast<size_t>(n)) {
    fprintf(stderr, "plays seen: %zu and %zu of %d\n", quiet.size(), busy.size(), n);
    return;
  }
  if (getenv("BENCH_VERBOSE"))
    for (size_t i = 0; i < quiet.size(); ++i) printf("  play %zu: %.0f / %.0f ms\n", i, quiet[i], busy[i]);
  auto early = [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); };
  auto latest = [](const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); };
  printf("Play lateness without appends: p50 %.1f  p99 %.1f  max %.1f  earliest %.1f ms\n", percentile(quiet, 0.5),
         percentile(quiet, 0.99), latest(quiet), early(quiet));
  printf("Play lateness with appends:    p50 %.1f  p99 %.1f  max %.1f  earliest %.1f ms\n", percentile(busy, 0.5),
         percentile(busy, 0.99), latest(busy), early(busy));
  figure("Play p99 lateness with appends", percentile(busy, 0.99), "without appends", percentile(quiet, 0.99), 1.5);
  int outside = 0;
  for (const auto* v : {&quiet, &busy})
    for (double x : *v)
      if (x < -40 || x > 40) ++outside;
  printf("Plays more than one frame (40 ms) from their start: %d of %zu\n", outside, quiet.size() + busy.size());
}

}  // namespace

int main(int argc, char** argv) {
  bool play = argc > 1 && std::string(argv[1]) == "--play";
  if (play) {
    --argc;
    ++argv;
  }
  const std::string work = bench_box_start(argc, argv, "vantrel-box-edit-bench");
  const std::string big = write_events(work + "/big.ply", kBig);
  const std::string small = write_events(work + "/small.ply", kSmall);

  // 1. Load against ply_load, both best of the middle of seven.
  std::vector<double> reads, loads, holds;
  for (int k = 0; k < 7; ++k) {
    ply* p = nullptr;
    auto t0 = Clock::now();
    ply_load(&p, big);
    reads.push_back(ms_since(t0));
    ply_destroy(&p);
    bus* b = nullptr;
    bus_new(&b);
    measure(b, "LoadPlaylist", [&] { bus_ply_load(b, big, nullptr); }, &loads, &holds);
    bus_destroy(&b);
  }
  figure("LoadPlaylist of 10000 events", median(loads), "ply_load of the file", median(reads), 1.5);
  figure("LoadPlaylist: longest lock hold", median(holds), "ply_load of the file", median(reads), 0.5);

  // 2. Edits in the middle, 10,000 against 100 events.
  const int rounds = 301;
  // Then the same with the state record the methods answer with, and with
  // a read of the five events around the edit after each (a client
  // showing them): for information.
  double t_ins[2], t_upd[2], t_del[2], s_ins[2], s_upd[2], s_del[2], r_ins[2];
  const std::string* files[2] = {&small, &big};
  for (int s = 0; s < 2; ++s) {
    bus* b = loaded_bus(*files[s], work);
    int mid = b->ply_->count() / 2;
    std::string line = event_line(99999);
    t_ins[s] = timed(b, rounds, "InsertEvent", [&](int) { bus_ply_insert_event_by_idx(b, line, mid, nullptr); });
    t_upd[s] = timed(b, rounds, "UpdateEvent", [&](int k) {
      bus_ply_update_event(b, event_line(50000 + k), mid, nullptr);
    });
    t_del[s] = timed(b, rounds, "DeleteEvent", [&](int) { bus_ply_delete_event(b, mid, nullptr); });
    vantrelbox_state st;
    s_ins[s] = timed(b, rounds, "InsertEvent", [&](int) { bus_ply_insert_event_by_idx(b, line, mid, &st); });
    s_upd[s] = timed(b, rounds, "UpdateEvent", [&](int k) { bus_ply_update_event(b, event_line(50000 + k), mid, &st); });
    s_del[s] = timed(b, rounds, "DeleteEvent", [&](int) { bus_ply_delete_event(b, mid, &st); });
    std::vector<int64_t> around = {mid - 2, mid - 1, mid, mid + 1, mid + 2};
    std::vector<bus_event_read> read;
    r_ins[s] = timed(b, rounds, "InsertEvent", [&](int) {
      bus_ply_insert_event_by_idx(b, line, mid, &st);
      bus_ply_get_events(b, around, 1 << 20, 0, false, &read, &st);
    });
    bus_destroy(&b);
  }
  figure("InsertEvent in the middle of 10000", t_ins[1], "the same on 100", t_ins[0], 2.0);
  figure("UpdateEvent in the middle of 10000", t_upd[1], "the same on 100", t_upd[0], 2.0);
  figure("DeleteEvent in the middle of 10000", t_del[1], "the same on 100", t_del[0], 2.0);
  figure("(info) InsertEvent with its state", s_ins[1], "the same on 100", s_ins[0], 2.0);
  figure("(info) UpdateEvent with its state", s_upd[1], "the same on 100", s_upd[0], 2.0);
  figure("(info) DeleteEvent with its state", s_del[1], "the same on 100", s_del[0], 2.0);
  figure("(info) InsertEvent, then GetEvents around it", r_ins[1], "the same on 100", r_ins[0], 2.0);

  // 3. Save against ply_save; holds against the whole operation.
  {
    bus* b = loaded_bus(big, work);
    ply* copy = nullptr;
    ply_clone(b->ply_, &copy);
    for (int i = 0; i < copy->count(); ++i) bus_ply_set_start_text(copy, i);
    std::vector<double> direct, saves, save_holds;
    for (int k = 0; k < 7; ++k) {
      auto t0 = Clock::now();
      ply_save(copy, work + "/direct.ply");
      direct.push_back(ms_since(t0));
      measure(b, "SavePlaylist", [&] { bus_ply_save(b, work + "/saved.ply", nullptr); }, &saves, &save_holds);
    }
    ply_destroy(&copy);
    figure("SavePlaylist of 10000 events", median(saves), "ply_save of the same", median(direct), 1.2);
    figure("SavePlaylist: longest lock hold", median(save_holds), "the whole SavePlaylist", median(saves), 0.2);

    std::vector<double> curr, curr_holds, flags, flag_holds;
    // Absent and range-checked events, so the list has work to do.
    {
      BusGuard g(b->mutex);
      for (int i = 0; i < b->ply_->count(); i += 2) event_flags_set(b->ply_->items[static_cast<size_t>(i)], EVENT_ABSENT);
    }
    for (int k = 0; k < 7; ++k) {
      int slot = -1;
      measure(b, "SnapshotCurr", [&] { slot = bus_snapshot_curr(b, nullptr); }, &curr, &curr_holds);
      bus_snapshot_destroy(b, slot, nullptr);
      std::vector<bus_errorflag_item> items;
      measure(b, "ErrorFlagList", [&] { bus_errorflag_list(b, 0x1FF, &items, nullptr); }, &flags, &flag_holds);
    }
    figure("SnapshotCurr: longest lock hold", median(curr_holds), "the whole SnapshotCurr", median(curr), 0.2);
    figure("ErrorFlagList: longest lock hold", median(flag_holds), "the whole ErrorFlagList", median(flags), 0.2);
    bus_destroy(&b);
  }
  if (play) {
    global_client_start("VantrelBox1-bench", "v1.2-1001-g93a5c2c");
    play_figures(work);
  }
  // Appends of 10,000 events to a growing playlist: the hold and the whole.
  {
    bus* b = loaded_bus(big, work);
    for (int k = 1; k <= 6; ++k) {
      std::vector<double> t, h;
      int before = b->ply_->count();
      measure(b, "AppendPlaylist", [&] { bus_ply_append(b, big, nullptr); }, &t, &h);
      printf("AppendPlaylist of 10000 to %6d events: %9.3f ms, longest lock hold %9.3f ms\n", before, t[0], h[0]);
    }
    bus_destroy(&b);
  }
  printf("longest bus lock hold of the run: %.3f ms (%s)\n", g_longest, g_longest_what);
  log_close();
  vantrel_cleanup();
  return 0;
}
