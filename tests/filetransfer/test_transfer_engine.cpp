// The curl engine and the pool in process: URLs, probes and listings
// against pyftpdlib and Python's HTTP server, cancel and restart of a
// running fetch, a restart held in the last moments of a fetch, and random
// claims, restarts and cancels against the pool.
#include <gtest/gtest.h>
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "reqpool.h"
#include "service_process.h"
#include "test_support.h"
#include "transfer_curl.h"
#include "transfer_db.h"
#include "transfer_job.h"
#include "transfer_methods.h"
#include "vantrel_transport.h"
#include "xr.h"

namespace {

const char* kPassword = "p4ss-w0rd";

vantrel_transfer_target make_target(const char* id, const char* type, unsigned port, const char* path = "media") {
  vantrel_transfer_target t{};
  strcpy(t.id, id);
  strcpy(t.type, type);
  strcpy(t.host, "127.0.0.1");
  if (port) snprintf(t.port, sizeof t.port, "%u", port);
  strcpy(t.path, path);
  if (!strcmp(type, "ftp")) {
    strcpy(t.login, "u");
    strcpy(t.passw, kPassword);
  }
  return t;
}

std::string file_text(const std::string& path) { return read_file(path); }

class Engine : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    const std::string media = *dir_ / "ftp/media";
    utils_mkdir_p(media + "/sub", 0755);
    utils_mkdir_p(*dir_ / "data/in", 0755);
    utils_mkdir_p(*dir_ / "meta", 0755);
    utils_mkdir_p(*dir_ / "tmpls", 0755);
    write_file(media + "/a.txt", "hello\n");
    write_file(media + "/empty.bin", "");
    write_file(media + "/sub/c.txt", "c\n");
    std::string big(2 << 20, '\0');
    std::mt19937 rng(5);
    for (auto& c : big) c = static_cast<char>(rng());
    write_file(media + "/big.bin", big);
    const std::string script = std::string(VANTREL_SOURCE_DIR) + "/tests/filetransfer/ftp_server.py";
    ftp_ = new ServiceProcess("/usr/bin/python3", {script, "%PORT%", *dir_ / "ftp", "u", kPassword}, dir_->path(),
                              "ftp", false);
    slow_ = new ServiceProcess("/usr/bin/python3", {script, "%PORT%", *dir_ / "ftp", "u", kPassword, "400000"},
                               dir_->path(), "slowftp", false);
    http_ = new ServiceProcess("/usr/bin/python3", {"-m", "http.server", "%PORT%", "--bind", "127.0.0.1",
                                                    "--directory", *dir_ / "ftp"},
                               dir_->path(), "http", false);
    lib_ = new ServiceProcess(std::string(VANTREL_BUILD_DIR) + "/src/lib/VantrelLib",
                              {"--lib-root=" + (*dir_ / "data"), "--lib-meta=" + (*dir_ / "meta"), "--lib-ext=mxf",
                               "--ffprobe=/usr/bin/ffprobe", "--ffmpeg=/usr/bin/ffmpeg",
                               "--templates=" + (*dir_ / "tmpls"), "--bypass-io=", "--bypass-transfer=",
                               "--bypass-transcoder="},
                              dir_->path(), "lib");
    started_ = ftp_->start() == 0 && slow_->start() == 0 && http_->start() == 0 && lib_->start(0, 60000) == 0;
  }
  static void TearDownTestSuite() {
    delete ftp_;
    delete slow_;
    delete http_;
    delete lib_;
    delete dir_;
  }
  void SetUp() override { ASSERT_TRUE(started_) << ftp_->error() << slow_->error() << http_->error() << lib_->error(); }
  void restart_in_window(const std::string& name, bool at_reap);

  static TempDir* dir_;
  static ServiceProcess *ftp_, *slow_, *http_, *lib_;
  static bool started_;
};

TempDir* Engine::dir_ = nullptr;
ServiceProcess* Engine::ftp_ = nullptr;
ServiceProcess* Engine::slow_ = nullptr;
ServiceProcess* Engine::http_ = nullptr;
ServiceProcess* Engine::lib_ = nullptr;
bool Engine::started_ = false;

TEST(TransferUrl, BuiltFromTargetAndEscapedObject) {
  struct row {
    const char *type, *host, *port, *path, *object, *url;
  } rows[] = {
      {"omneon", "h", "21", "media", "clip 1.mov", "ftp://h:21/media/clip%201.mov"},
      {"ftp", "h", "", "", "/a/b.mxf", "ftp://h/a/b.mxf"},
      {"http", "h", "8080", "/files", "x\xc3\xa9~_-.y", "http://h:8080/files/x%C3%A9~_-.y"},
      {"scp", "h", "", "/home/u", "a#b?c%d", "scp://h/home/u/a%23b%3Fc%25d"},
  };
  for (const auto& r : rows) {
    vantrel_transfer_target t{};
    strcpy(t.type, r.type);
    strcpy(t.host, r.host);
    strcpy(t.port, r.port);
    strcpy(t.path, r.path);
    EXPECT_EQ(r.url, transfer_curl_url(t, r.object)) << r.object;
  }
  vantrel_transfer_target t{};
  strcpy(t.type, "ftp");
  strcpy(t.host, "h");
  EXPECT_EQ("ftp://h/dir/", transfer_curl_url(t, "dir", true));
  EXPECT_EQ("ftp://h/", transfer_curl_url(t, "", true));
  std::string long_name(6000, 'a');
  EXPECT_EQ(6000u + strlen("ftp://h/"), transfer_curl_url(t, long_name.c_str()).size());  // never cut
}

TEST_F(Engine, ProbesAndListings) {
  struct row {
    vantrel_transfer_target target;
    const char* object;
    int want;
  } rows[] = {
      {make_target("f", "ftp", ftp_->port()), "a.txt", 0},
      {make_target("f", "ftp", ftp_->port()), "empty.bin", -2},
      {make_target("f", "ftp", ftp_->port()), "missing.bin", -2},
      {make_target("f", "ftp", ftp_->port()), "../x", -13},
      {make_target("h", "http", http_->port()), "media/a.txt", 0},
      {make_target("h", "http", http_->port()), "media/empty.bin", -2},
      {make_target("h", "http", http_->port()), "media/missing.bin", -2},
      {make_target("x", "ftp", test_free_port()), "a.txt", -70},
  };
  for (auto& r : rows) {
    reqpool_job job;
    job.target = r.target;
    if (!strcmp(r.target.type, "http")) job.target.path[0] = 0;
    utils_strlcpy(job.req.object_remote, r.object, sizeof job.req.object_remote);
    EXPECT_EQ(r.want, transfer_probe(&job)) << r.target.type << " " << r.object;
  }
  reqpool_job job;
  job.target = make_target("f", "ftp", ftp_->port());
  std::vector<std::string> list;
  ASSERT_EQ(4, transfer_list(&job, &list));
  std::sort(list.begin(), list.end());
  EXPECT_EQ((std::vector<std::string>{"a.txt", "big.bin", "empty.bin", "sub/"}), list);
  strcpy(job.req.object_remote, "sub");
  list.clear();
  ASSERT_EQ(1, transfer_list(&job, &list));
  EXPECT_EQ("c.txt", list[0]);
  strcpy(job.req.object_remote, "sub/../..");
  EXPECT_EQ(-13, transfer_list(&job, &list));
  strcpy(job.target.type, "smbx");
  EXPECT_EQ(-22, transfer_list(&job, &list));
  EXPECT_EQ(-22, transfer_probe(&job));
}

// The pool in this process on a database of its own.
class PoolRun {
 public:
  PoolRun(const std::string& db, const std::string& lib, int lim) {
    program_.name = "VantrelFileTransfer";
    program_.lim = lim;
    reqsvc_ctx_new(&program_, &ctx_);
    ctx_->lim = lim;
    reqsvc_set_lib(ctx_, lib);
    ctx_->stop = &stop_;
    ok_ = db_init(db.c_str()) == 0;
    thread_ = std::thread(reqpool_run_proc, ctx_);
  }
  ~PoolRun() { stop(); }
  // The service's stop: the pool ends its jobs and returns; the database
  // stays open for a look at what was stored.
  void halt() {
    stop_.store(1);
    if (thread_.joinable()) thread_.join();
  }
  void stop() {
    halt();
    db_close();
    service_ctx_free(&ctx_);
  }
  reqsvc_ctx* ctx() { return ctx_; }
  bool ok() const { return ok_; }
  int add(const char* target, int f_import, const char* local, const char* remote) {
    vantrel_transfer_request r{};
    strcpy(r.target, target);
    r.f_import = f_import;
    strcpy(r.object_local, local);
    strcpy(r.object_remote, remote);
    int id = db_add_request(&r);
    reqpool_notify(ctx_);
    return id;
  }
  vantrel_transfer_request row(int id) {
    vantrel_transfer_request r{};
    db_get_request(id, &r);
    return r;
  }

 private:
  reqsvc_program program_{};
  reqsvc_ctx* ctx_ = nullptr;
  std::atomic<int> stop_{0};
  std::thread thread_;
  bool ok_ = false;
};

// The temporary files of a fetch into dir/name: their count and the
// largest size.
std::pair<int, off_t> temporaries_of(const std::string& dir, const std::string& name) {
  std::pair<int, off_t> r{0, -1};
  DIR* d = opendir(dir.c_str());
  if (!d) return r;
  while (dirent* e = readdir(d)) {
    std::string n = e->d_name;
    if (n.rfind(name + "-VantrelFileTransfer-", 0) != 0) continue;
    ++r.first;
    struct stat st;
    if (stat((dir + "/" + n).c_str(), &st) == 0) r.second = std::max(r.second, st.st_size);
  }
  closedir(d);
  return r;
}
off_t temporary_size(const std::string& dir, const std::string& name) { return temporaries_of(dir, name).second; }
int temporaries(const std::string& dir, const std::string& name) { return temporaries_of(dir, name).first; }

int count_of(const std::string& text, const std::string& word) {
  int n = 0;
  for (size_t p = 0; (p = text.find(word, p)) != std::string::npos; ++p) ++n;
  return n;
}

TEST_F(Engine, CancelAndRestartOfARunningFetch) {
  TempDir db;
  PoolRun pool(db / "t.db", lib_->host_port(), 2);
  ASSERT_TRUE(pool.ok());
  vantrel_transfer_target t = make_target("slow", "ftp", slow_->port());
  ASSERT_EQ(0, db_add_target(&t));
  const std::string in = *dir_ / "data/in";
  const off_t fifth = (2 << 20) / 5;

  int cancel = pool.add("slow", 1, "/in/cancel.bin", "big.bin");
  ASSERT_TRUE(test_wait_for([&] { return temporary_size(in, "cancel.bin") >= fifth; }, 30000));
  auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(1, reqpool_cancel(pool.ctx(), cancel));
  ASSERT_TRUE(test_wait_for([&] { return pool.row(cancel).state == REQ_FAILED; }, 10000));
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(2));
  EXPECT_NE(nullptr, strstr(pool.row(cancel).error, "failed with 42"));
  EXPECT_NE(0, access((in + "/cancel.bin").c_str(), F_OK));  // path_local untouched
  EXPECT_EQ(1, temporaries(in, "cancel.bin"));              // what it fetched is kept
  EXPECT_EQ(0, reqpool_cancel(pool.ctx(), cancel));         // nothing runs for it now

  const std::string before = slow_->stderr_text();
  int restart = pool.add("slow", 1, "/in/restart.bin", "big.bin");
  ASSERT_TRUE(test_wait_for([&] { return temporary_size(in, "restart.bin") >= fifth; }, 30000));
  EXPECT_EQ(1, reqpool_restart(pool.ctx(), restart));
  ASSERT_TRUE(test_wait_for([&] { return pool.row(restart).state == REQ_DONE; }, 60000));
  EXPECT_EQ(100, pool.row(restart).progress);
  EXPECT_EQ(file_text(*dir_ / "ftp/media/big.bin"), file_text(in + "/restart.bin"));
  EXPECT_EQ(0, temporaries(in, "restart.bin"));  // the abandoned attempt's file went with it
  std::string log = slow_->stderr_text().substr(before.size());
  EXPECT_EQ(2, count_of(log, "ftp/media/big.bin completed=")) << log;
}

// Missing remote directories are made for a send only (the pool's test
// sends into "up/"): a fetch of a name under directories that are not there
// fails and leaves the server as it was.
TEST_F(Engine, AFetchMakesNoMissingRemoteDirectory) {
  TempDir db;
  PoolRun pool(db / "t.db", lib_->host_port(), 1);
  ASSERT_TRUE(pool.ok());
  vantrel_transfer_target t = make_target("f", "ftp", ftp_->port());
  ASSERT_EQ(0, db_add_target(&t));
  int fetch = pool.add("f", 1, "/in/never.txt", "made/by/a/fetch/x.txt");
  ASSERT_TRUE(test_wait_for([&] { return pool.row(fetch).state == REQ_FAILED; }, 30000)) << pool.row(fetch).error;
  EXPECT_NE(0, access((*dir_ / "ftp/media/made").c_str(), F_OK));
  EXPECT_NE(0, access((*dir_ / "data/in/never.txt").c_str(), F_OK));
}

// A fetch whose data stops is started over once the stall watch has seen
// no byte for 60 s; the second attempt completes it.
TEST_F(Engine, StalledFetchStartsOverAfterSixtySeconds) {
  const std::string script = std::string(VANTREL_SOURCE_DIR) + "/tests/filetransfer/ftp_server.py";
  write_file(*dir_ / "ftp/media/stall.bin", file_text(*dir_ / "ftp/media/big.bin"));
  ServiceProcess stall("/usr/bin/python3", {script, "%PORT%", *dir_ / "ftp", "u", kPassword, "0", "200"},
                       dir_->path(), "stallftp", false);
  ASSERT_EQ(0, stall.start()) << stall.error();
  TempDir db;
  PoolRun pool(db / "t.db", lib_->host_port(), 1);
  ASSERT_TRUE(pool.ok());
  vantrel_transfer_target t = make_target("stall", "ftp", stall.port());
  ASSERT_EQ(0, db_add_target(&t));
  int id = pool.add("stall", 1, "/in/stall.bin", "stall.bin");
  ASSERT_TRUE(test_wait_for([&] { return pool.row(id).state == REQ_DONE; }, 150000)) << pool.row(id).error;
  EXPECT_EQ(file_text(*dir_ / "ftp/media/big.bin"), file_text(*dir_ / "data/in/stall.bin"));
  std::string log = stall.stderr_text();
  size_t a = log.find("STALL "), b = log.find("REOPEN ");
  ASSERT_NE(std::string::npos, a);
  ASSERT_NE(std::string::npos, b);
  double stalled = atof(log.c_str() + a + 6), reopened = atof(log.c_str() + b + 7);
  EXPECT_GE(reopened - stalled, 60.0);
  EXPECT_LE(reopened - stalled, 66.0);
}

// An Omneon import copies the media its reference movie names before the
// movie. A cancel during such a copy stops it and the copies after it, and
// the request fails without its movie; a stop during a copy ends within 5 s.
TEST_F(Engine, OmneonReferenceCopiesStopWithTheirRequest) {
  const std::string media = *dir_ / "ftp/media";
  utils_mkdir_p(media + "/ref/clips", 0755);
  const std::string big = file_text(media + "/big.bin");
  write_file(media + "/ref/clips/long.mxf", big + big + big + big);  // 8 MiB at 400 kB/s: 20 s
  write_file(media + "/ref/clips/next.mxf", "next\n");
  const std::string gen =
      "import sys; sys.path.insert(0, sys.argv[1]); from qt_movie_gen import reference_movie; "
      "open(sys.argv[2], 'wb').write(reference_movie(["
      "dict(path='Disk:Media:clips:long.mxf', file_name='long.mxf'), "
      "dict(path='Disk:Media:clips:next.mxf', file_name='next.mxf')]))";
  ASSERT_EQ(0, run_program({"/usr/bin/python3", "-c", gen, std::string(VANTREL_SOURCE_DIR) + "/tests/lib",
                            media + "/ref/ref.mov"}));
  vantrel_transfer_target t = make_target("omn", "omneon", slow_->port());
  strcpy(t.login, "u");
  strcpy(t.passw, kPassword);

  for (const char* how : {"cancel", "stop"}) {
    SCOPED_TRACE(how);
    const std::string in = *dir_ / ("data/in/" + std::string(how));
    utils_mkdir_p(in, 0755);
    TempDir db;
    PoolRun pool(db / "t.db", lib_->host_port(), 2);
    ASSERT_TRUE(pool.ok());
    ASSERT_EQ(0, db_add_target(&t));
    int id = pool.add("omn", 1, ("/in/" + std::string(how) + "/ref.mov").c_str(), "ref/ref.mov");
    ASSERT_TRUE(test_wait_for([&] { return temporary_size(in + "/clips", "long.mxf") > 0; }, 30000))
        << pool.row(id).state << " " << pool.row(id).error;
    auto asked = std::chrono::steady_clock::now();
    if (!strcmp(how, "cancel")) {
      EXPECT_EQ(1, reqpool_cancel(pool.ctx(), id));
      ASSERT_TRUE(test_wait_for([&] { return pool.row(id).state == REQ_FAILED; }, 10000)) << pool.row(id).error;
    } else {
      pool.halt();
      EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(5));
      EXPECT_EQ(REQ_FAILED, pool.row(id).state);
    }
    EXPECT_NE(nullptr, strstr(pool.row(id).error, "failed with 42")) << pool.row(id).error;
    EXPECT_NE(0, access((in + "/clips/long.mxf").c_str(), F_OK));
    EXPECT_NE(0, access((in + "/clips/next.mxf").c_str(), F_OK));  // the next copy never ran
    EXPECT_EQ(0, temporaries(in + "/clips", "next.mxf"));
    EXPECT_NE(0, access((in + "/ref.mov").c_str(), F_OK));
  }
}

// Holds the first job that ends done at a pool seam until the test lets it
// go, so a restart lands exactly in that window.
struct DoneGate {
  std::mutex m;
  std::condition_variable cv;
  bool armed = false, reached = false, released = false;
};
DoneGate g_gate;

void hold_first_done(reqpool_job*, int state) {
  if (state != REQ_DONE) return;
  std::unique_lock<std::mutex> l(g_gate.m);
  if (!g_gate.armed) return;
  g_gate.armed = false;
  g_gate.reached = true;
  g_gate.cv.notify_all();
  g_gate.cv.wait_for(l, std::chrono::minutes(2), [] { return g_gate.released; });
}

// The seam set for one test; the held job always goes on at the end.
class HeldDone {
 public:
  explicit HeldDone(bool at_reap) {
    std::lock_guard<std::mutex> l(g_gate.m);
    g_gate.armed = true;
    g_gate.reached = g_gate.released = false;
    reqpool_set_hooks(at_reap ? nullptr : hold_first_done, at_reap ? hold_first_done : nullptr);
  }
  ~HeldDone() {
    release();
    reqpool_set_hooks(nullptr, nullptr);
  }
  bool wait_reached() {
    std::unique_lock<std::mutex> l(g_gate.m);
    return g_gate.cv.wait_for(l, std::chrono::seconds(60), [] { return g_gate.reached; });
  }
  void release() {
    std::lock_guard<std::mutex> l(g_gate.m);
    g_gate.armed = false;
    g_gate.released = true;
    g_gate.cv.notify_all();
  }
};

// VantrelFileTransfer.RequestRestart as the server calls it; its "result".
int request_restart(reqsvc_ctx* ctx, int id) {
  for (const rpc_method& m : transfer_methods()) {
    if (strcmp(m.name, "VantrelFileTransfer.RequestRestart") != 0) continue;
    XrEnv env;
    XrValue params(xmlrpc_build_value(env.get(), "(i)", id));
    XrValue reply(m.fn(env.get(), params.get(), ctx, nullptr));
    int result = -1000;
    if (env.failed() || !xr_decompose(env.get(), reply.get(), "{s:i,*}", "result", &result)) return -1000;
    return result;
  }
  return -1000;
}

// A fetch whose first copy is whole is held either before its end is
// stored or before the scheduler frees its slot; the remote file changes,
// a restart is asked, the job goes on. The restart must not be lost: the
// request runs again, ends done, and the library holds the second copy.
void Engine::restart_in_window(const std::string& name, bool at_reap) {
  const std::string remote = *dir_ / ("ftp/media/" + name);
  const std::string local = *dir_ / ("data/in/" + name);
  write_file(remote, "first copy\n");
  TempDir db;
  PoolRun pool(db / "t.db", lib_->host_port(), 1);
  ASSERT_TRUE(pool.ok());
  vantrel_transfer_target t = make_target("f", "ftp", ftp_->port());
  ASSERT_EQ(0, db_add_target(&t));
  const std::string before = ftp_->stderr_text();
  HeldDone held(at_reap);
  int id = pool.add("f", 1, ("/in/" + name).c_str(), name.c_str());
  ASSERT_TRUE(held.wait_reached()) << pool.row(id).state << " " << pool.row(id).error;
  EXPECT_EQ(at_reap ? REQ_DONE : REQ_RUNNING, pool.row(id).state);
  EXPECT_EQ("first copy\n", file_text(local));
  write_file(remote, "second copy\n");
  EXPECT_EQ(0, request_restart(pool.ctx(), id));
  held.release();
  ASSERT_TRUE(test_wait_for(
      [&] { return pool.row(id).state == REQ_DONE && file_text(local) == "second copy\n"; }, 30000))
      << pool.row(id).state << " " << pool.row(id).error << " [" << file_text(local) << "]";
  vantrel_transfer_request row = pool.row(id);
  EXPECT_EQ(0, strncmp(row.error, "DONE", 4)) << row.error;
  EXPECT_EQ(100, row.progress);
  EXPECT_EQ(0, temporaries(*dir_ / "data/in", name));
  const std::string done = "ftp/media/" + name + " completed=";
  ASSERT_TRUE(test_wait_for([&] { return count_of(ftp_->stderr_text().substr(before.size()), done) >= 2; }, 10000));
  pool.halt();  // the pool has stopped: nothing runs it a third time
  EXPECT_EQ(2, count_of(ftp_->stderr_text().substr(before.size()), done));
  EXPECT_EQ(REQ_DONE, pool.row(id).state);
}

TEST_F(Engine, RestartAfterTheCopyBeforeItsEndIsStoredRunsAgain) { restart_in_window("window-end.txt", false); }

TEST_F(Engine, RestartAfterTheEndBeforeTheSlotIsFreedRunsAgain) { restart_in_window("window-reap.txt", true); }

TEST_F(Engine, RandomClaimsRestartsAndCancelsKeepOneJobPerRequest) {
  TempDir db;
  PoolRun pool(db / "t.db", lib_->host_port(), 3);
  ASSERT_TRUE(pool.ok());
  vantrel_transfer_target t = make_target("f", "ftp", ftp_->port());
  ASSERT_EQ(0, db_add_target(&t));
  std::mt19937 rng(22);
  std::vector<int> ids;
  std::atomic<bool> bad{false};
  std::string why;
  for (int op = 0; op < 1000; ++op) {
    int pick = ids.empty() ? 0 : ids[rng() % ids.size()];
    switch (rng() % 5) {
      case 0:
      case 1: ids.push_back(pool.add("f", 1, ("/in/r" + std::to_string(op) + ".txt").c_str(), "a.txt")); break;
      case 2: reqpool_restart(pool.ctx(), pick); break;
      case 3: reqpool_cancel(pool.ctx(), pick); break;
      default: {  // a cancel of a queued request, as the method makes it, racing the scheduler's claim
        vantrel_transfer_request r{};
        if (db_get_request(pick, &r) == 1 && r.state == REQ_QUEUED) {
          r.state = REQ_CANCELLED;
          db_update_request_state(&r);
        }
        break;
      }
    }
    std::set<int> running;
    std::lock_guard<std::recursive_mutex> g(pool.ctx()->lock);
    for (auto* job : pool.ctx()->slots) {
      if (!job) continue;
      if (!running.insert(job->req.id).second) {
        bad = true;
        why = "two jobs on request " + std::to_string(job->req.id);
      }
    }
  }
  ASSERT_FALSE(bad) << why;
  // Everything ends; no slot stays taken and no restart request is stored.
  ASSERT_TRUE(test_wait_for(
      [&] {
        vantrel_transfer_request rs[1];
        return db_find_request(REQ_QUEUED, 1, 0, rs) == 0 && db_find_request(REQ_RUNNING, 1, 0, rs) == 0;
      },
      120000));
  ASSERT_TRUE(test_wait_for(
      [&] {
        std::lock_guard<std::recursive_mutex> g(pool.ctx()->lock);
        for (auto* job : pool.ctx()->slots)
          if (job) return false;
        return true;
      },
      10000));
  std::vector<vantrel_transfer_request> all(ids.size() + 10);
  int n = db_find_request(REQ_LIST_ALL, static_cast<int>(all.size()), 0, all.data());
  ASSERT_EQ(static_cast<int>(ids.size()), n);
  for (int i = 0; i < n; ++i)
    EXPECT_TRUE(all[i].state == REQ_DONE || all[i].state == REQ_FAILED || all[i].state == REQ_CANCELLED) << all[i].state;
}

// A restart asked while the scheduler has claimed a request (its row says
// running) but not yet given it a slot must not write the row back to
// queued: the request would then start a second time beside the first.
// The test takes the context mutex, as the scheduler's slot step does, as
// often as it can while requests are claimed, and restarts each request
// it finds claimed with no job; every request still runs once.
std::mutex g_reaped_lock;
std::map<int, int> g_reaped;
void count_reap(reqpool_job* job, int) {
  std::lock_guard<std::mutex> g(g_reaped_lock);
  ++g_reaped[job->req.id];
}

TEST_F(Engine, RestartWhileTheSchedulerClaimsRunsTheRequestOnce) {
  TempDir db;
  PoolRun pool(db / "t.db", lib_->host_port(), 4);
  ASSERT_TRUE(pool.ok());
  vantrel_transfer_target t = make_target("f", "ftp", ftp_->port());
  ASSERT_EQ(0, db_add_target(&t));
  g_reaped.clear();
  reqpool_set_hooks(nullptr, count_reap);
  std::vector<int> ids;
  int caught = 0;
  for (int k = 0; k < 20; ++k) {
    int id = pool.add("f", 1, ("/in/claimed" + std::to_string(k) + ".txt").c_str(), "a.txt");
    ids.push_back(id);
    for (bool done = false; !done; std::this_thread::yield()) {
      std::lock_guard<std::recursive_mutex> g(pool.ctx()->lock);
      int state = pool.row(id).state;
      if (state == REQ_QUEUED) continue;
      bool slotted = false;
      for (auto* job : pool.ctx()->slots) slotted = slotted || (job && job->req.id == id);
      if (state == REQ_RUNNING && !slotted) {
        ++caught;
        EXPECT_EQ(0, request_restart(pool.ctx(), id));
      }
      done = true;
    }
  }
  ASSERT_TRUE(test_wait_for(
      [&] {
        vantrel_transfer_request rs[1];
        std::lock_guard<std::recursive_mutex> g(pool.ctx()->lock);
        for (auto* job : pool.ctx()->slots)
          if (job) return false;
        return db_find_request(REQ_QUEUED, 1, 0, rs) == 0 && db_find_request(REQ_RUNNING, 1, 0, rs) == 0;
      },
      60000));
  reqpool_set_hooks(nullptr, nullptr);
  for (int id : ids) {
    EXPECT_EQ(REQ_DONE, pool.row(id).state) << id << " " << pool.row(id).error;
    std::lock_guard<std::mutex> g(g_reaped_lock);
    EXPECT_EQ(1, g_reaped[id]) << "request " << id << " ran " << g_reaped[id] << " times (" << caught
                               << " restarts while claimed)";
  }
}

// Each attempt of a fetch makes a temporary file of its own: a file already
// at the name its second and id give (kept by a failed attempt in the same
// second, or planted) is neither truncated nor renamed over path_local.
TEST_F(Engine, AFetchTakesATemporaryNameNoOtherFileHas) {
  TempDir db;
  PoolRun pool(db / "t.db", lib_->host_port(), 1);
  ASSERT_TRUE(pool.ok());
  vantrel_transfer_target t = make_target("f", "ftp", ftp_->port());
  ASSERT_EQ(0, db_add_target(&t));
  reqpool_set_clock([] { return int64_t{1000}; });
  const std::string in = *dir_ / "data/in";
  const int next = 1;  // the id of the first request in a new database
  const std::string kept = in + "/kept.txt-VantrelFileTransfer-1000-" + std::to_string(next);
  write_file(kept, "KEPT");
  int id = pool.add("f", 1, "/in/kept.txt", "a.txt");
  ASSERT_EQ(next, id);
  bool ended = test_wait_for([&] { return pool.row(id).state == REQ_DONE || pool.row(id).state == REQ_FAILED; }, 30000);
  reqpool_set_clock(nullptr);
  ASSERT_TRUE(ended);
  EXPECT_EQ(REQ_DONE, pool.row(id).state) << pool.row(id).error;
  EXPECT_EQ("hello\n", file_text(in + "/kept.txt"));
  EXPECT_EQ("KEPT", file_text(kept));
  EXPECT_EQ(1, temporaries(in, "kept.txt"));
}

}  // namespace

// The jobs look their objects up through the process-wide client, as the
// service does after vantrel_init.
int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  vantrel_init("test_transfer_engine", "v1.2-1001-g93a5c2c");
  int r = RUN_ALL_TESTS();
  vantrel_cleanup();
  return r;
}
