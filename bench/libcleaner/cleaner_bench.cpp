// cleaner_bench: one cleaning pass against a library and box stand-in on
// the suite's server shell (N items in one directory, 2,000 box
// references), beside a loop that sends the very same calls as plain
// libcurl POSTs over one reused handle. Prints both wall times, their
// ratio and the calls the server saw, for N = 10,000, 50,000 and 100,000.
//   cleaner_bench [--phases] [N ...]
#include <curl/curl.h>
#include <xmlrpc-c/base.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cleaner.h"
#include "log.h"
#include "rpc_server.h"
#include "signals.h"
#include "vantrel_transport.h"
#include "xr.h"

namespace {

constexpr int kDeletes = 10;  // deletions before the usage falls under the limit
constexpr int kRefs = 2000;

// Shared by the handlers on the server side and the main thread, which sets items and resets the
// counters between passes. The lock is there for the call counts and the deletion count.
struct stand_in {
  int items = 0;
  std::mutex lock;
  std::map<std::string, int> calls;
  int deletes = 0;
  void count(const char* m) {
    std::lock_guard<std::mutex> g(lock);
    ++calls[m];
  }
};

stand_in g_stub;

// Reports 90 of 100 units used until the tenth deletion has been counted, then 79, so a pass
// reaches its goal after a fixed number of deletions whatever the library size.
xmlrpc_value* disk_usage(xmlrpc_env* env, xmlrpc_value*, void*, void*) {
  g_stub.count("LibDiskUsage");
  int64_t used = g_stub.deletes >= kDeletes ? 79 : 90;
  return xmlrpc_build_value(env, "{s:i,s:I,s:I,s:i,s:I}", "result", 0, "free_space", (xmlrpc_int64)(100 - used),
                            "total_space", (xmlrpc_int64)100, "total_items", g_stub.items, "used_space",
                            (xmlrpc_int64)used);
}

// Answers one page. With 10,000 items, offset 200 and limit 200 give c0000200.mov to c0000399.mov,
// while offset 10,000 gives an empty list and a result of 0, which tells the caller that the
// listing is over.
xmlrpc_value* list_items(xmlrpc_env* env, xmlrpc_value* params, void*, void*) {
  g_stub.count("LibListItems");
  char* dir = nullptr;
  int offset = 0, limit = 0;
  xmlrpc_decompose_value(env, params, "(sii)", &dir, &offset, &limit);
  // Decomposing with "s" allocates a copy that the caller has to free. The pointer starts as null,
  // so freeing it is harmless when decomposing failed.
  free(dir);
  if (env->fault_occurred) return nullptr;
  xmlrpc_value* list = xmlrpc_array_new(env);
  int n = 0;
  for (int i = offset; i < offset + limit && i < g_stub.items; ++i, ++n) {
    char name[64];
    // The padded number has to match item_name below, or the plain calls would name items other
    // than the listed ones. The modification times also follow i, making each item one second
    // newer than the one before.
    snprintf(name, sizeof name, "c%07d.mov", i);
    // Numbers other than the file's travel as texts, as the library sends them.
    xmlrpc_value* item = xmlrpc_build_value(
        env, "{s:s,s:I,s:I,s:I,s:I,s:I,s:s,s:s,s:s,s:s,s:s,s:s,s:s,s:s,s:s,s:s,s:s,s:s,s:s,s:s,s:s,s:i}", "name",
        name, "st_ino", (xmlrpc_int64)i, "st_size", (xmlrpc_int64)1000, "st_mtime", (xmlrpc_int64)(1000 + i),
        "st_atime", (xmlrpc_int64)1000, "st_ctime", (xmlrpc_int64)(1000 + i), "format_name", "mov", "duration",
        "10.000000", "nb_streams", "1", "width", "1920", "height", "1080", "display_aspect_ratio", "16:9",
        "sample_aspect_ratio", "1:1", "r_frame_rate", "25/1", "duration_v", "10.000000", "nb_frames", "250",
        "sample_fmt", "", "sample_rate", "", "channels", "", "duration_a", "", "timecode", "00:00:00:00", "subclips",
        0);
    xmlrpc_array_append_item(env, list, item);
    // The array holds its own reference after the append, so the local one is dropped here.
    // Without that each item would leak on each call, and the list and state values follow the
    // same pattern.
    xmlrpc_DECREF(item);
  }
  xmlrpc_value* r = xmlrpc_build_value(env, "{s:i,s:A}", "result", n, "list", list);
  xmlrpc_DECREF(list);
  return r;
}

// Answers with zero plays and no date for every item, so play history does not set one item apart
// from another.
xmlrpc_value* register_cue(xmlrpc_env* env, xmlrpc_value*, void*, void*) {
  g_stub.count("LibRegisterCue");
  return xmlrpc_build_value(env, "{s:i,s:I,s:I}", "result", 0, "cue_cnt", (xmlrpc_int64)0, "cue_date",
                            (xmlrpc_int64)0);
}

// Only the count moves: the item stays in the listing, so the number of pages does not depend on
// the deletions. The tenth call is what makes disk_usage change its answer.
xmlrpc_value* delete_item(xmlrpc_env* env, xmlrpc_value*, void*, void*) {
  g_stub.count("LibDeleteItem");
  {
    std::lock_guard<std::mutex> g(g_stub.lock);
    ++g_stub.deletes;
  }
  return xmlrpc_build_value(env, "{s:i}", "result", 0);
}

// All references lie under /other while the items are under /news, so the pass has 2,000 entries
// to take in and none that names one of its items.
xmlrpc_value* box_lib_list(xmlrpc_env* env, xmlrpc_value*, void*, void*) {
  g_stub.count("LibList");
  xmlrpc_value* list = xmlrpc_array_new(env);
  for (int i = 0; i < kRefs; ++i) {
    char origin[64], object[64];
    snprintf(origin, sizeof origin, "/other/r%05d.mov", i);
    snprintf(object, sizeof object, "/other/r%05d#", i);
    xmlrpc_value* e = xmlrpc_build_value(env, "{s:s,s:s,s:i}", "origin", origin, "object", object, "ref", 1);
    xmlrpc_array_append_item(env, list, e);
    xmlrpc_DECREF(e);
  }
  xmlrpc_value* state = xmlrpc_build_value(
      env, "{s:i,s:I,s:I,s:s,s:(IIIII),s:s,s:s,s:i,s:i,s:i,s:i,s:i}", "f_running", 0, "amend", (xmlrpc_int64)0,
      "count", (xmlrpc_int64)0, "time", "", "er", (xmlrpc_int64)0, (xmlrpc_int64)0, (xmlrpc_int64)0,
      (xmlrpc_int64)0, (xmlrpc_int64)0, "curr_remain", "", "ply_remain", "", "lib_queued_count", 0,
      "lib_absent_count", 0, "lib_present_count", kRefs, "ply_stat_flag_range", 0, "ply_stat_flag_subclip", 0);
  xmlrpc_value* r = xmlrpc_build_value(env, "{s:i,s:S,s:A}", "result", kRefs, "state", state, "list", list);
  xmlrpc_DECREF(list);
  xmlrpc_DECREF(state);
  return r;
}

// Takes over the caller's reference to params and drops it after serialising, which lets callers
// build the value inside the call. The text is copied by length, since the memory block is freed
// before returning.
std::string request(const char* method, xmlrpc_value* params) {
  XrEnv env;
  xmlrpc_mem_block* mem = XMLRPC_MEMBLOCK_NEW(char, env.get(), 0);
  xmlrpc_serialize_call(env.get(), mem, method, params);
  std::string xml(XMLRPC_MEMBLOCK_CONTENTS(char, mem), XMLRPC_MEMBLOCK_SIZE(char, mem));
  XMLRPC_MEMBLOCK_FREE(char, mem);
  xmlrpc_DECREF(params);
  return xml;
}

// libcurl treats a smaller return value as a write error and aborts the transfer, so the full size
// has to be reported.
size_t discard(char*, size_t size, size_t n, void*) { return size * n; }

// CPU seconds of the calling thread: the client's own share of a wall time
// that the loaded machine's scheduling also decides.
double thread_cpu() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Wall and client CPU seconds of fn.
std::pair<double, double> timed(const std::function<void()>& fn) {
  // The CPU figure covers this thread alone, so fn has to do its work on the calling thread for it
  // to mean anything. Time spent by the server thread shows in the wall figure only.
  double c0 = thread_cpu();
  auto t0 = std::chrono::steady_clock::now();
  fn();
  return {std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), thread_cpu() - c0};
}

// Plain libcurl POSTs over one reused handle, the replies read and dropped.
class PlainPoster {
 public:
  explicit PlainPoster(const std::string& url)
      : curl_(curl_easy_init()), headers_(curl_slist_append(nullptr, "Content-Type: text/xml")) {
    curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
    // libcurl keeps a pointer to this list and does not copy it, so the list has to live as long
    // as posts are made.
    curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, headers_);
    curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, discard);
  }
  ~PlainPoster() {
    curl_slist_free_all(headers_);
    curl_easy_cleanup(curl_);
  }
  // A copy would hold the same handle and list and release them a second time.
  PlainPoster(const PlainPoster&) = delete;
  PlainPoster& operator=(const PlainPoster&) = delete;
  void post(const std::string& body) {
    // libcurl does not copy the body either. That is enough here because curl_easy_perform returns
    // only when the transfer is over, while the caller's string still exists. Keeping the handle
    // lets the connection be used again for the next post.
    curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(curl_, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    curl_easy_perform(curl_);
  }

 private:
  CURL* curl_;
  struct curl_slist* headers_;
};

std::string item_name(int i) {
  char buf[64];
  snprintf(buf, sizeof buf, "/news/c%07d.mov", i);
  return buf;
}

// The same calls as the pass, in the same order, as plain POSTs.
std::pair<double, double> curl_loop(const std::string& url, int items) {
  XrEnv env;
  PlainPoster plain(url);
  // Serialising happens inside the timed part, as it does for the client's calls, while creating
  // the handle stays outside.
  auto post = [&](const char* method, xmlrpc_value* params) { plain.post(request(method, params)); };
  return timed([&] {
    post("VantrelLib.LibDiskUsage", xmlrpc_build_value(env.get(), "()"));
    post("VantrelBox.LibList", xmlrpc_build_value(env.get(), "(ii)", 0, 2));
    // The bound is inclusive so that the empty page that ends a listing is asked for too: 10,000
    // items give offsets 0 to 10,000, which is 51 calls.
    for (int off = 0; off <= items; off += 200)
      post("VantrelLib.LibListItems", xmlrpc_build_value(env.get(), "(sii)", "/news", off, 200));
    for (int i = 0; i < items; ++i)
      post("VantrelLib.LibRegisterCue", xmlrpc_build_value(env.get(), "(si)", item_name(i).c_str(), 1));
    // Usage is asked before each deletion and once more after the last. Together with the first
    // call above that makes 12 usage calls and 10 deletions.
    for (int i = 0; i <= kDeletes; ++i) {
      post("VantrelLib.LibDiskUsage", xmlrpc_build_value(env.get(), "()"));
      if (i < kDeletes) post("VantrelLib.LibDeleteItem", xmlrpc_build_value(env.get(), "(s)", item_name(i).c_str()));
    }
  });
}

// Where a pass's time goes (--phases): the listing and the play-history
// calls alone, through the client calls and as plain POSTs.
void phases(const std::string& url, int items) {
  XrEnv env;
  auto lib = maint_lib_client(url);
  PlainPoster plain(url);
  auto list_client = timed([&] {
    std::vector<maint_item> page;
    // The loop needs no body: a page with a positive count moves the offset on by 200, and an
    // empty page or an error ends it.
    for (int off = 0; lib->list_items("/news", off, 200, &page) > 0; off += 200) {
    }
  });
  auto list_plain = timed([&] {
    for (int off = 0; off <= items; off += 200)
      plain.post(request("VantrelLib.LibListItems", xmlrpc_build_value(env.get(), "(sii)", "/news", off, 200)));
  });
  // One call per item, so this part grows with N far faster than the listing, which needs one call
  // per 200 items.
  auto cue_client = timed([&] {
    int64_t cnt = 0, date = 0;
    for (int i = 0; i < items; ++i) lib->register_cue(item_name(i), 1, &cnt, &date);
  });
  auto cue_plain = timed([&] {
    for (int i = 0; i < items; ++i)
      plain.post(request("VantrelLib.LibRegisterCue", xmlrpc_build_value(env.get(), "(si)", item_name(i).c_str(), 1)));
  });
  printf("  listing: client %.3f s (CPU %.3f), plain %.3f s (CPU %.3f); play history: client %.3f s (CPU %.3f), "
         "plain %.3f s (CPU %.3f)\n",
         list_client.first, list_client.second, list_plain.first, list_plain.second, cue_client.first,
         cue_client.second, cue_plain.first, cue_plain.second);
}

}  // namespace

int main(int argc, char** argv) {
  // Done before the server thread is started, since a new thread inherits the signal mask of the
  // thread that creates it.
  sig_block_stop_signals();
  log_open("/dev/null", 86400);
  log_set_echo(0);
  vantrel_init("cleaner_bench", "bench");
  RpcServer server;
  rpc_server_config cfg;
  // The system picks the port, so the address can be put together only after init, from
  // bound_port. Library and box methods sit on the same server, and one address stands for both.
  cfg.loopback_any_port = true;
  cfg.methods = {{"VantrelLib.LibDiskUsage", disk_usage},   {"VantrelLib.LibListItems", list_items},
                 {"VantrelLib.LibRegisterCue", register_cue}, {"VantrelLib.LibDeleteItem", delete_item},
                 {"VantrelBox.LibList", box_lib_list}};
  // Returning here is possible because the server thread does not exist yet; later it has to be
  // stopped and joined first.
  if (server.init(cfg) != 0) return 1;
  std::thread serve([&server] { server.run(); });
  std::string url = "http://127.0.0.1:" + std::to_string(server.bound_port()) + "/RPC2";

  std::vector<int> sizes;
  bool with_phases = false;
  // Arguments other than --phases are read as item counts, in the order given, and the first one
  // is the base of the growth figures.
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--phases")
      with_phases = true;
    else
      sizes.push_back(atoi(argv[i]));
  }
  if (sizes.empty()) sizes = {10000, 50000, 100000};
  double first = 0;
  for (int n : sizes) {
    g_stub.items = n;
    g_stub.calls.clear();
    g_stub.deletes = 0;
    cleaner_instance inst("/nonexistent");
    inst.lib_url = url;
    inst.boxes.push_back({0, url});
    inst.paths = {"/news"};
    inst.confirm_delete = 1;
    std::atomic<int> stop{0};
    // The flag stays 0 for the whole pass; it only has to outlive the cleaner_run call that uses
    // the instance.
    inst.stop = &stop;
    auto lib = maint_lib_client(url);
    auto box = maint_box_client();
    cleaner_deps deps;
    // deps holds bare pointers, so lib and box keep the ownership and have to outlive the pass.
    deps.lib = lib.get();
    deps.box = box.get();
    auto [pass, pass_cpu] = timed([&] { cleaner_run(&inst, deps); });
    // Copied before the plain loop runs, because its requests go to the same handlers and would be
    // added to the same counts.
    std::map<std::string, int> calls = g_stub.calls;
    // Without the reset the plain loop would be told 79 from its first request, and its replies
    // would differ from those the pass received.
    g_stub.deletes = 0;
    auto [plain, plain_cpu] = curl_loop(url, n);
    // The first size becomes the base for the later ones. From 10,000 to 50,000 items, a pass that
    // grows linearly prints 5.00.
    if (first == 0) first = pass;
    printf("N=%d pass %.3f s, plain POSTs %.3f s, ratio %.2f, pass/pass(N=%d) %.2f\n", n, pass, plain, pass / plain,
           sizes[0], pass / first);
    printf("  client thread CPU: pass %.3f s, plain POSTs %.3f s\n", pass_cpu, plain_cpu);
    // The expected number is the pages rounded up plus the empty one that ends the listing: 10,000
    // items give 50 + 1 = 51.
    printf("  calls: LibListItems %d (expected %d), LibRegisterCue %d, LibList %d, LibDiskUsage %d, LibDeleteItem %d\n",
           calls["LibListItems"], (n + 199) / 200 + 1, calls["LibRegisterCue"], calls["LibList"],
           calls["LibDiskUsage"], calls["LibDeleteItem"]);
    // Run after the counts are printed, so these extra calls stay out of them; the next size
    // clears the counters.
    if (with_phases) phases(url, n);
  }
  // The thread sits in run() until the server is told to stop, so joining first would wait without
  // end.
  server.stop();
  serve.join();
  vantrel_cleanup();
  log_close();
  return 0;
}
