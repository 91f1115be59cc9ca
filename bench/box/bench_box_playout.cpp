// How well a bus keeps time on air, side by side with a reference sender:
// the bus in-process plays N follow events of 1 s (300 by default) with
// 10,000 more behind them on the real engine (output "null"), through a
// tap that notes when each engine call arrives. In the same run a
// reference sender, a thread sleeping to each start - 39 ms on an absolute
// CLOCK_REALTIME deadline, makes the same Play call with the same client
// through a tap of its own to a second engine. Figures:
//  1. every Play of the bus within [start - 40 ms, start], and the p99 of
//     |arrival - (start - 39 ms)| against the reference sender's (and, for
//     information, when the SeekTo before each Play arrived);
//  2. every PlaylistInsertTemplate at least (previous duration - 100 ms)
//     before its start;
//  3. the same run with the cue's metadata lookup answering after 200 ms:
//     its Play p99 against the run without the delay;
//  4. the longest bus-lock hold while playing with 10,000 events behind,
//     against a bus of 10 events playing as many events in rounds (a
//     longest hold grows with the holds it is taken over); and, since on
//     a busy machine a longest hold mostly measures the scheduler of the
//     system, the passes alone: a bus not started, its passes called on a
//     clock stepping 1 ms through 20 events, with the real jobs toward a
//     stub engine that refuses every call: each pass's time with 10,000
//     events behind against none, over as many passes.
//   vantrel_box_playout_bench [--events N] [work dir]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bench_box_start.h"
#include "box_time.h"
#include "bus.h"
#include "bus_async.h"
#include "bus_ply_ops.h"
#include "global_client.h"
#include "rpc_stub.h"
#include "tc_timecode.h"
#include "test_support.h"
#include "vantrel_io.h"
#include "vantrel_services.h"

namespace {

constexpr int kBehind = 10000;
constexpr int64_t kLeadMs = 39;

double wall_ms(std::chrono::system_clock::time_point t) {
  return static_cast<double>(std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count()) /
         1000.0;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5)];
}

void figure(const char* what, double ours, const char* peer, double theirs, double bound) {
  printf("%-52s %9.3f ms   %-34s %9.3f ms   ratio %.3f (bound %.2f) %s\n", what, ours, peer, theirs, ours / theirs,
         bound, ours / theirs <= bound ? "ok" : "OVER");
}

// The metadata lookup of the cues: an HTTP server answering one title per
// request after delay_ms.
class Lookup {
 public:
  Lookup() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd_, 16) != 0) perror("lookup");
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        char buf[4096];
        (void)!read(c, buf, sizeof buf);
        std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms.load()));
        const char reply[] = "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\ntitle\tLooked up\r\n";
        (void)!write(c, reply, sizeof reply - 1);
        close(c);
      }
    });
  }
  ~Lookup() {
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/lookup/<MEDIA_ID>"; }
  std::atomic<int> delay_ms{0};

 private:
  int fd_ = -1;
  unsigned port_ = 0;
  std::thread thread_;
};

struct Run {
  std::vector<int64_t> starts;
  std::vector<double> plays, inserts, ref_plays, seeks;  // arrivals, wall ms
  double longest_hold_ms = 0;
};

std::vector<double> arrivals(RpcStub& tap, const char* method) {
  std::vector<double> out;
  for (auto& c : tap.calls())
    if (c.method == method) out.push_back(wall_ms(c.arrived));
  return out;
}

// n events of 1 s that look their title up, behind more after them; with
// ref_url, the reference sender plays toward it meanwhile.
Run playout(LibIoServices& svc, Lookup& lookup, const std::string& work, int n, int behind,
            const std::string& ref_url) {
  Run run;
  utils_mkdir_p(work, 0755);
  RpcStub tap, ref_tap;
  tap.relay_all(svc.io_url());
  if (!ref_url.empty()) ref_tap.relay_all(ref_url);
  bus* b = nullptr;
  bus_new(&b);
  b->lib_url = svc.lib_url();
  b->io_url = tap.url();
  b->path = work;
  b->arl_ext = "arl";
  b->lookup.arg[0] = lookup.url();
  bus_start(b);
  {
    BusGuard g(b->mutex);
    for (int i = 0; i < n + behind; ++i) {
      std::string line = "\t \t00:00:00:00\t\t00:00:01:00\tA\tclip1\t" + std::string(i < n ? "played" : "behind") +
                         " event " + std::to_string(i) + "\twho\t\t\t\t\t\t";
      int at = ply_insert_line(b->ply_, line, -1);
      bus_ply_register_item(b, b->ply_->items[static_cast<size_t>(at)]);
    }
  }
  // The library's answer first, then the first start 3 s ahead.
  test_wait_for(
      [&] {
        BusGuard g(b->mutex);
        return event_known(b->ply_->items[0]);
      },
      60000);
  {
    BusGuard g(b->mutex);
    b->ply_->items[0]->start_time = tv_to_tc_text(box_now_ms() + 3000);
    bus_ply_start_time_recalc(b->ply_);
    for (int i = 0; i < n; ++i) run.starts.push_back(b->ply_->items[static_cast<size_t>(i)]->start);
  }
  b->mutex.reset_longest_hold();
  std::thread ref;
  if (!ref_url.empty())
    ref = std::thread([&] {
      for (int64_t start : run.starts) {
        int64_t at = start - kLeadMs;
        struct timespec ts = {static_cast<time_t>(at / 1000), static_cast<long>(at % 1000) * 1000000};
        while (clock_nanosleep(CLOCK_REALTIME, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
        }
        vantrel_play(ref_tap.url().c_str());
      }
    });
  bus_run(b, 1, nullptr);
  tap.wait_for([&] { return tap.count_of("VantrelIO.Play") >= static_cast<size_t>(n); }, (n + 30) * 1000);
  run.longest_hold_ms = static_cast<double>(b->mutex.longest_hold_ns()) / 1e6;
  if (ref.joinable()) ref.join();
  bus_stop(b);
  bus_destroy(&b);
  run.plays = arrivals(tap, "VantrelIO.Play");
  run.inserts = arrivals(tap, "VantrelIO.PlaylistInsertTemplate");
  run.seeks = arrivals(tap, "VantrelIO.PlaylistSeekTo");
  run.ref_plays = arrivals(ref_tap, "VantrelIO.Play");
  return run;
}

// |arrival - (start - 39 ms)| of each Play.
std::vector<double> deviations(const std::vector<double>& plays, const std::vector<int64_t>& starts) {
  std::vector<double> d;
  for (size_t i = 0; i < plays.size() && i < starts.size(); ++i)
    d.push_back(std::fabs(plays[i] - static_cast<double>(starts[i] - kLeadMs)));
  return d;
}

void play_window(const char* who, const Run& r, const std::vector<double>& plays) {
  int outside = 0;
  std::vector<double> late;
  for (size_t i = 0; i < plays.size() && i < r.starts.size(); ++i) {
    double start = static_cast<double>(r.starts[i]);
    if (plays[i] < start - 40 || plays[i] > start) ++outside;
    late.push_back(plays[i] - (start - kLeadMs));
  }
  printf("%-22s %zu of %zu Plays seen, %d outside [start - 40, start]; arrival - (start - 39): p50 %.2f  p99 %.2f  "
         "min %.2f  max %.2f ms\n",
         who, plays.size(), r.starts.size(), outside, percentile(late, 0.5), percentile(late, 0.99),
         late.empty() ? NAN : *std::min_element(late.begin(), late.end()),
         late.empty() ? NAN : *std::max_element(late.begin(), late.end()));
}

// The SeekTo before each Play, the cut on a playing engine: the job sends
// it one measured round trip ahead of the Play.
void seek_leads(const Run& r) {
  std::vector<double> late, gap;
  for (size_t i = 0; i < r.seeks.size() && i < r.starts.size() && i < r.plays.size(); ++i) {
    late.push_back(r.seeks[i] - static_cast<double>(r.starts[i] - kLeadMs));
    gap.push_back(r.plays[i] - r.seeks[i]);
  }
  printf("bus PlaylistSeekTo arrival - (start - 39): p50 %.2f  p99 %.2f  min %.2f  max %.2f ms; Play - SeekTo: p50 "
         "%.2f  p99 %.2f ms\n",
         percentile(late, 0.5), percentile(late, 0.99), late.empty() ? NAN : *std::min_element(late.begin(), late.end()),
         late.empty() ? NAN : *std::max_element(late.begin(), late.end()), percentile(gap, 0.5), percentile(gap, 0.99));
}

void insert_leads(const Run& r) {
  // The cue of event i may come once event i - 1 is on air: it must still
  // arrive (duration of i - 1) - 100 ms = 900 ms before its start.
  int short_lead = 0;
  std::vector<double> lead;
  for (size_t i = 1; i < r.inserts.size() && i < r.starts.size(); ++i) {
    double l = static_cast<double>(r.starts[i]) - r.inserts[i];
    lead.push_back(l);
    if (l < 900) ++short_lead;
  }
  printf("PlaylistInsertTemplate lead before its start: %d of %zu under 900 ms; min %.1f  p50 %.1f ms\n", short_lead,
         lead.size(), lead.empty() ? NAN : *std::min_element(lead.begin(), lead.end()), percentile(lead, 0.5));
}

int64_t g_clock = 0;

// Times each pass (its whole body holds the bus lock) while n 1 s events
// play, behind more after them.
std::vector<double> pass_times(int n, int behind) {
  RpcStub engine;
  engine.fault_all(-504, "refused");
  bus* b = nullptr;
  bus_new(&b);
  b->lib_url = "http://127.0.0.1:1/RPC2";
  b->io_url = engine.url();
  int64_t first = box_now_ms() + 2000;
  g_clock = first - 1500;
  box_time_set_clock([] { return g_clock; });
  {
    BusGuard g(b->mutex);
    for (int i = 0; i < n + behind; ++i) {
      std::string line = (i == 0 ? tv_to_tc_text(first) : std::string()) +
                         "\t \t00:00:00:00\t\t00:00:01:00\tA\tclip1\tevent " + std::to_string(i) + "\t\t\t\t\t\t\t";
      int at = ply_insert_line(b->ply_, line, -1);
      event_flags_set(b->ply_->items[static_cast<size_t>(at)], EVENT_PRESENT);
    }
    bus_ply_start_time_recalc(b->ply_);
    b->f_running = 1;
  }
  std::vector<double> t;
  for (; g_clock < first + n * 1000; ++g_clock) {
    auto t0 = std::chrono::steady_clock::now();
    bus_ply_pass(b, g_clock);
    t.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  box_time_set_clock(nullptr);
  if (b->last_job) {
    bus_async_wait(b->last_job);
    BusGuard g(b->mutex);
    bus_async_clean(&b->last_job);
  }
  bus_destroy(&b);
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  int n = 300;
  if (argc > 2 && std::string(argv[1]) == "--events") {
    n = atoi(argv[2]);
    argv += 2;
    argc -= 2;
  }
  std::string work = bench_box_start(argc, argv, "vantrel-box-playout");
  global_client_start("VantrelBox1-bench", "v1.2-1001-g93a5c2c");
  LibIoServices svc(work + "/services", {"clip1.mxf"});
  svc.video_device = "null";
  svc.templates = {{"who", "<current.whois.title/>\n"}};
  if (svc.start() != 0) {
    fprintf(stderr, "services: %s\n", svc.error().c_str());
    return 1;
  }
  auto ref_engine = svc.extra_engine(svc.lib_host_port(), "VantrelIO-ref");
  if (!ref_engine) {
    fprintf(stderr, "reference engine: %s\n", svc.error().c_str());
    return 1;
  }
  Lookup lookup;
  printf("%d follow events of 1 s, %d behind; work %s\n", n, kBehind, work.c_str());

  Run quick = playout(svc, lookup, work + "/quick", n, kBehind, ref_engine->url());
  play_window("bus:", quick, quick.plays);
  play_window("reference sender:", quick, quick.ref_plays);
  seek_leads(quick);
  figure("Play p99 |arrival - (start - 39)|", percentile(deviations(quick.plays, quick.starts), 0.99),
         "reference sender", percentile(deviations(quick.ref_plays, quick.starts), 0.99), 1.5);
  insert_leads(quick);

  lookup.delay_ms = 200;
  Run slow = playout(svc, lookup, work + "/slow", n, kBehind, "");
  play_window("bus, 200 ms lookup:", slow, slow.plays);
  printf("(with the lookup, for information) ");
  insert_leads(slow);
  figure("Play p99 with a 200 ms lookup", percentile(deviations(slow.plays, slow.starts), 0.99),
         "without the delay", percentile(deviations(quick.plays, quick.starts), 0.99), 1.1);

  // A longest hold is the largest of as many holds as the run had: the bus
  // of 10 events plays as many events as the long one did, in rounds.
  lookup.delay_ms = 0;
  double small_hold = 0;
  for (int k = 0; k * 10 < n; ++k) {
    Run small = playout(svc, lookup, work + "/small" + std::to_string(k), 10, 0, "");
    small_hold = std::max(small_hold, small.longest_hold_ms);
  }
  figure("Longest bus-lock hold, 10,000 events behind", quick.longest_hold_ms, "10 events, as many plays",
         small_hold, 2.0);

  std::vector<double> few = pass_times(20, 0), many = pass_times(20, kBehind);
  auto longest = [](const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); };
  printf("Passes alone (%zu and %zu): p50 %.4f / %.4f  p99 %.4f / %.4f  p99.9 %.4f / %.4f  max %.3f / %.3f ms\n",
         few.size(), many.size(), percentile(few, 0.5), percentile(many, 0.5), percentile(few, 0.99),
         percentile(many, 0.99), percentile(few, 0.999), percentile(many, 0.999), longest(few), longest(many));
  figure("Longest pass at 10,020 events", longest(many), "at 20 events", longest(few), 2.0);
  figure("Pass p99.9 at 10,020 events", percentile(many, 0.999), "at 20 events", percentile(few, 0.999), 2.0);
  return 0;
}
