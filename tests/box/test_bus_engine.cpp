// Cue and play jobs against the real engine and library, through a tap
// that records every engine call with its arrival time.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "box_time.h"
#include "bus_async.h"
#include "bus_test_support.h"
#include "global_client.h"
#include "rpc_stub.h"
#include "vantrel_io.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <thread>

namespace {

class BusEngine : public LibIoSuite<BusEngine> {
 public:  // hooks the shared suite calls
  static void prepare(LibIoServices& svc) {
    global_client_start("VantrelBox1-tests", "v1.2-1001-g93a5c2c");
    svc.templates = {{"vars", "<current.ply.title/>\n<current.meta.k/>\n"}, {"who", "<current.whois.title/>\n"}};
  }
 protected:
  void SetUp() override {
    LibIoSuite::SetUp();
    if (HasFatalFailure()) return;
    tap_.relay_all(svc_->io_url());
  }

  // Engine calls the tap saw, as "Method" names.
  std::vector<RpcStub::Call> engine_calls() {
    std::vector<RpcStub::Call> out;
    for (auto& c : tap_.calls())
      if (c.method.rfind("VantrelIO.", 0) == 0) out.push_back(c);
    return out;
  }
  static std::string sequence(const std::vector<RpcStub::Call>& calls) {
    std::string s;
    for (auto& c : calls) s += c.method.substr(10) + " ";
    return s;
  }

  RpcStub tap_;
};


int64_t ms_of(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// What the engine and the as-run files showed while the bus played: each
// look is stamped with the wall-clock ms before and after it was taken, so
// a look that ended before a moment cannot have seen what came later, and
// one that began after it sees what came before.
struct Look {
  int64_t before = 0;
  int64_t after = 0;
  int status = 0;
  std::string name;  // GetStatus: the clip on air
  double speed = 0;
  int arl_lines = 0;
  int64_t played_sys_id = 0;  // the bus's, read before the files
};

int arl_line_count(const std::string& dir) {
  int n = 0;
  for (const auto& f : std::filesystem::directory_iterator(dir))
    if (f.path().extension() == ".arl") {
      std::string text = read_file(f.path().string());
      n += static_cast<int>(std::count(text.begin(), text.end(), '\n'));
    }
  return n;
}

class Looker {
 public:
  Looker(std::string io_url, std::string dir, bus* b) : io_url_(std::move(io_url)), dir_(std::move(dir)) {
    thread_ = std::thread([this, b] {
      while (!stop_) {
        Look l;
        l.before = box_now_ms();
        vantrel_status st;
        if (vantrel_getstatus(io_url_.c_str(), &st) >= 0) {
          l.status = st.status;
          l.name = st.name;
          l.speed = st.playlist_speed;
        }
        {
          BusGuard g(b->mutex);
          l.played_sys_id = b->ply_->played_sys_id;
        }
        l.arl_lines = arl_line_count(dir_);
        l.after = box_now_ms();
        looks_.push_back(l);
        std::this_thread::sleep_for(std::chrono::milliseconds(15));
      }
    });
  }
  ~Looker() { stop(); }
  const std::vector<Look>& stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return looks_;
  }

 private:
  std::string io_url_, dir_;
  std::atomic<bool> stop_{false};
  std::vector<Look> looks_;
  std::thread thread_;
};

bool ends_with(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

TEST_F(BusEngine, ThreeFollowEventsPlayOnTimeAndGoToTheAsRunLog) {
  TempDir path;
  TestBus b(svc_->lib_url(), path.path(), "", 11);
  b->io_url = tap_.url();
  b->arl_ext = "arl";
  b.start();
  int64_t first = box_now_ms() + 5000;
  b.add(ev_line(tv_to_tc_text(first), ' ', "", "", "", 'A', "clip1", "one"));
  b.add(ev_line("", ' ', "", "", "", 'A', "clip2", "two"));
  b.add(ev_line("", ' ', "", "", "00:00:02:00", 'A', "clip3", "three"));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(b.wait_flags(i, EVENT_PRESENT, EVENT_PRESENT | EVENT_ABSENT, 4000)) << i;
  std::vector<int64_t> starts, ids;
  {
    BusGuard g(b->mutex);
    // Lengths the library filled leave the starts after them to be renewed
    // by their readers.
    bus_ply_start_time_settle(b->ply_);
    for (auto* e : b->ply_->items) {
      starts.push_back(e->start);
      ids.push_back(e->sys_id);
    }
    b->f_running = 1;
  }
  ASSERT_EQ(3u, starts.size());
  // Follow events of 2 s each, the first still ahead.
  EXPECT_EQ(starts[0] + 2000, starts[1]);
  EXPECT_EQ(starts[1] + 2000, starts[2]);
  ASSERT_GT(starts[0], box_now_ms()) << "the machine is too slow for this check";
  const int64_t end = starts[2] + 2000;
  LogMark mark;
  Looker looker(svc_->io_url(), path.path(), b.get());
  ASSERT_TRUE(mark.wait("bus_ply_proc[11] bus paused", 30000)) << mark.since();
  // The last event's line is written before the bus pauses.
  ASSERT_EQ(3, arl_line_count(path.path()));
  const std::vector<Look>& looks = looker.stop();

  auto calls = engine_calls();
  EXPECT_EQ(
      "PlaylistLoop PlaylistInsertTemplate PlaylistSeekTo Play PlaylistRemove PlaylistLoop PlaylistInsertTemplate "
      "PlaylistSeekTo Play PlaylistRemove PlaylistRemove PlaylistLoop PlaylistInsertTemplate PlaylistSeekTo Play "
      "PlaylistRemove PlaylistRemove ",
      sequence(calls));
  std::vector<int64_t> plays;
  for (auto& c : calls)
    if (c.method == "VantrelIO.Play") plays.push_back(ms_of(c.arrived));
  ASSERT_EQ(3u, plays.size());
  // A play reaches its job ahead; the job sends it no earlier than due.
  for (size_t i = 0; i < 3; ++i) EXPECT_GE(plays[i], starts[i] - 39) << i;

  // The engine shows each clip on air (playing, at speed: a cued clip
  // shows at speed 0 until its Play) after its start.
  const char* clips[] = {"clip1.mxf", "clip2.mxf", "clip3.mxf"};
  for (size_t i = 0; i < 3; ++i) {
    bool seen = std::any_of(looks.begin(), looks.end(), [&](const Look& l) {
      return l.before >= starts[i] && l.status == 1 && l.speed > 0 && ends_with(l.name, clips[i]);
    });
    EXPECT_TRUE(seen) << clips[i];
  }
  // The as-run file: event 1 when 2 plays (its play goes to its job 10 ms
  // before it is due), 2 when 3 plays, 3 after its end.
  // A look finished before a moment saw at most what was written by then.
  // The line of 1 (2) is made in the hold that plays 2 (3) and appended by
  // that thread right after the release, so a look may meet the played
  // event before its line: the line shows while that event is still the
  // one played, not only once the next one plays.
  for (const Look& l : looks) {
    SCOPED_TRACE(testing::Message() << "look " << l.before << ".." << l.after << " lines " << l.arl_lines);
    if (l.after < starts[1] - 50) {
      EXPECT_EQ(0, l.arl_lines);
    }
    if (l.after < starts[2] - 50) {
      EXPECT_LE(l.arl_lines, 1);
    }
    if (l.after < end + 40) {
      EXPECT_LE(l.arl_lines, 2);
    }
    if (l.played_sys_id == ids[2]) {
      EXPECT_GE(l.arl_lines, 1);
    }
  }
  for (size_t i = 1; i < 3; ++i)
    EXPECT_TRUE(std::any_of(looks.begin(), looks.end(), [&](const Look& l) {
      return l.played_sys_id == ids[i] && l.arl_lines == static_cast<int>(i);
    })) << i;
  std::string arl;
  for (const auto& f : std::filesystem::directory_iterator(path.path())) arl += read_file(f.path().string());
  EXPECT_LT(arl.find("\tone\t"), arl.find("\ttwo\t"));
  EXPECT_LT(arl.find("\ttwo\t"), arl.find("\tthree\t"));

  // What each cue asked for: the library length without marks.
  std::vector<std::string> inserts;
  for (auto& c : calls) {
    if (c.method != "VantrelIO.PlaylistInsertTemplate") continue;
    XrEnv env;
    int idx = -1, in = -1, out = -1;
    XrStr name;
    xr_decompose(env.get(), c.params.get(), "(isii*)", &idx, name.out(), &in, &out);
    inserts.push_back(std::to_string(idx) + " " + name.c_str() + " " + std::to_string(in) + " " + std::to_string(out));
  }
  EXPECT_EQ((std::vector<std::string>{"0 /clip1.mxf 0 49", "0 /clip2.mxf 0 49", "0 /clip3.mxf 0 49"}), inserts);
}

// Decodes a recorded PlaylistInsertTemplate: media, templates, variables.
struct Insert {
  std::string media;
  std::vector<std::string> assets;
  std::map<std::string, std::string> metas;
  int in = -1, out = -1;
};

Insert decode_insert(const RpcStub::Call& c) {
  Insert ins;
  XrEnv env;
  xmlrpc_value* arr = nullptr;
  xmlrpc_value* st = nullptr;
  int idx, in, out;
  XrStr name;
  xr_decompose(env.get(), c.params.get(), "(isiiAS*)", &idx, name.out(), &in, &out, &arr, &st);
  ins.media = name.c_str();
  ins.in = in;
  ins.out = out;
  XrValue a(arr), s(st);
  for (int i = 0; arr && i < xmlrpc_array_size(env.get(), arr); ++i) {
    xmlrpc_value* item = nullptr;
    xmlrpc_array_read_item(env.get(), arr, i, &item);
    const char* text = nullptr;
    xmlrpc_read_string(env.get(), item, &text);
    ins.assets.push_back(text ? text : "");
    free(const_cast<char*>(text));
    xmlrpc_DECREF(item);
  }
  for (int i = 0; st && i < xmlrpc_struct_size(env.get(), st); ++i) {
    xmlrpc_value *k = nullptr, *v = nullptr;
    xmlrpc_struct_read_member(env.get(), st, i, &k, &v);
    const char *ks = nullptr, *vs = nullptr;
    xmlrpc_read_string(env.get(), k, &ks);
    xmlrpc_read_string(env.get(), v, &vs);
    ins.metas[ks ? ks : ""] = vs ? vs : "";
    free(const_cast<char*>(ks));
    free(const_cast<char*>(vs));
    xmlrpc_DECREF(k);
    xmlrpc_DECREF(v);
  }
  return ins;
}

TEST_F(BusEngine, CuesCarryTemplatesMediaAndVariables) {
  TestBus b(svc_->lib_url(), "", "", 12);
  b->io_url = tap_.url();
  b->default_assets['A'] = "lower+logo";
  b->live[0] = "decklink:1";
  b.start();
  struct Case {
    const char *media, *title, *assets;
    std::string want_media;
    std::vector<std::string> want_assets;
    const char* mark_in = "";
    const char* duration = "";
    int want_in = 0, want_out = 49;  // a present clip without marks: the library length
  } cases[] = {
      {"clip1", "first", "+vars", "/clip1.mxf", {"lower", "logo", "vars"}, "00:00:01:00", "00:00:01:00", 25, 49},
      {"clip2", "second", "solo", "/clip2.mxf", {"solo"}},
      {"clip2", "third", "", "/clip2.mxf", {"lower", "logo"}},
      {"#LIVE0", "cam", "vars", "decklink:1", {"vars"}},
      {"#LIVEX", "cam 2", "vars", "cam 2", {"vars"}},
      {"#LIVE-NDI", "studio", "vars", "#freerun:ndi:studio", {"vars"}},
      {"nosuch", "absent", "vars", "", {"vars"}},
  };
  for (const Case& c : cases) {
    std::string l = ev_line("10:00:00:00", ' ', c.mark_in, "", c.duration, 'A', c.media, c.title);
    // The assets field is the ninth.
    size_t p = 0;
    for (int f = 0; f < 8; ++f) p = l.find('\t', p) + 1;
    l.insert(p, c.assets);
    b.add(l);
  }
  for (int i = 0; i < 7; ++i) ASSERT_TRUE(b.wait_flags(i, i == 6 ? EVENT_ABSENT : EVENT_PRESENT, EVENT_PRESENT | EVENT_ABSENT)) << i;
  LogMark mark;
  {
    BusGuard g(b->mutex);
    vantrelbox_event* first = b->ply_->items[0];
    vantrelbox_event_add_pair(&first, "k", "v");
    first->audio_map = "10";
    for (vantrelbox_event* e : b->ply_->items) bus_async_cue(b.get(), e);
  }
  // The engine takes unknown media as they come.
  ASSERT_TRUE(b.wait_flags(6, EVENT_CUED, EVENT_CUED | EVENT_CUE_FAILED)) << mark.since();
  std::vector<Insert> inserts;
  for (auto& c : engine_calls())
    if (c.method == "VantrelIO.PlaylistInsertTemplate") inserts.push_back(decode_insert(c));
  ASSERT_EQ(7u, inserts.size());
  for (size_t i = 0; i < 7; ++i) {
    SCOPED_TRACE(cases[i].media);
    EXPECT_EQ(cases[i].want_media, inserts[i].media);
    EXPECT_EQ(cases[i].want_assets, inserts[i].assets);
    if (i < 3) {  // clips of the library
      EXPECT_EQ(std::make_pair(cases[i].want_in, cases[i].want_out), std::make_pair(inserts[i].in, inserts[i].out));
    }
  }
  EXPECT_EQ((std::map<std::string, std::string>{{"current.ply.title", "first"},
                                                {"current.meta.k", "v"},
                                                {"current.clip.audio_map", "10"}}),
            inserts[0].metas);
  EXPECT_EQ((std::map<std::string, std::string>{}), inserts[1].metas);
  EXPECT_EQ("cam 2", inserts[4].metas["current.ply.title"]);
  EXPECT_TRUE(mark.wait("bus_async_cue[12] {nosuch} does not exist, but will force cue"));

  // The engine saw the cues in the order the bus asked for them.
  std::string seq = sequence(engine_calls());
  EXPECT_EQ(7, [&] { int n = 0; for (size_t q = seq.find("PlaylistLoop PlaylistInsertTemplate"); q != std::string::npos; q = seq.find("PlaylistLoop PlaylistInsertTemplate", q + 1)) ++n; return n; }());

  // Preview on another engine (here straight to the engine) leaves the
  // bus's flags as they are.
  std::vector<uint64_t> before;
  for (int i = 0; i < 7; ++i) before.push_back(b.flags(i));
  {
    BusGuard g(b->mutex);
    EXPECT_EQ(0, bus_async_cue_sync(b.get(), 0, svc_->io_url()));
  }
  for (int i = 0; i < 7; ++i) EXPECT_EQ(before[i], b.flags(i)) << i;
}


TEST_F(BusEngine, RefusedCueSetsCueFailed) {
  // An engine whose library cannot be reached fails every template build.
  auto engine = svc_->extra_engine("127.0.0.1:" + std::to_string(test_free_port()), "VantrelIO-nolib");
  ASSERT_TRUE(engine) << svc_->error();
  TestBus b(svc_->lib_url(), "", "", 13);
  b->io_url = engine->url();
  b.start();
  b.add(ev_line("10:00:00:00", ' ', "", "", "", 'A', "clip1"));
  ASSERT_TRUE(b.wait_flags(0, EVENT_PRESENT, EVENT_PRESENT | EVENT_ABSENT));
  LogMark mark;
  {
    BusGuard g(b->mutex);
    bus_async_cue(b.get(), b->ply_->items[0]);
  }
  ASSERT_TRUE(b.wait_flags(0, EVENT_CUE_FAILED | EVENT_CUE_SENT, EVENT_CUED | EVENT_CUE_FAILED | EVENT_CUE_SENT, 60000));
  EXPECT_TRUE(mark.wait("bus_async_cue_func[13] vantrel_playlist_insert_template(clip1)(/clip1.mxf) failed, r=-"))
      << mark.since();
  // A play after it still goes out, and says so.
  {
    BusGuard g(b->mutex);
    bus_async_play(b.get(), b->ply_->items[0]);
  }
  EXPECT_TRUE(mark.wait("bus_async_play[13] {clip1} does not cued, but will force play"));
}


// A lookup server that answers after two seconds.
class SlowLookup {
 public:
  SlowLookup() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd_, 8);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        int c = accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        char buf[4096];
        (void)!read(c, buf, sizeof buf);
        std::this_thread::sleep_for(std::chrono::seconds(2));
        const char reply[] = "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\ntitle\tHello\r\n\tWorld\r\n";
        (void)!write(c, reply, sizeof reply - 1);
        close(c);
      }
    });
  }
  ~SlowLookup() {
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/lookup/<MEDIA_ID>"; }

 private:
  int fd_ = -1;
  unsigned port_ = 0;
  std::thread thread_;
};

TEST_F(BusEngine, PlayWaitsBehindACueInItsLookupAndStopWaitsForBoth) {
  SlowLookup lookup;
  auto started = std::chrono::steady_clock::now();
  LogMark mark;
  {
    TestBus b(svc_->lib_url(), "", "", 14);
    b->io_url = tap_.url();
    b->lookup.arg[0] = lookup.url();
    b.start();
    std::string l = ev_line("10:00:00:00", ' ', "", "", "", 'A', "clip1", "x");
    size_t p = 0;
    for (int f = 0; f < 8; ++f) p = l.find('\t', p) + 1;
    l.insert(p, "who");
    b.add(l);
    ASSERT_TRUE(b.wait_flags(0, EVENT_PRESENT, EVENT_PRESENT | EVENT_ABSENT));
    started = std::chrono::steady_clock::now();
    {
      BusGuard g(b->mutex);
      bus_async_cue(b.get(), b->ply_->items[0]);
      bus_async_play(b.get(), b->ply_->items[0]);
    }
    b.stop();  // returns once both jobs are over
    EXPECT_TRUE(b.flags(0) & EVENT_PLAYING) << b.flags(0);
  }
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1900));
  auto calls = engine_calls();
  // The engine may still hold clips of earlier cases: as many more
  // PlaylistRemove calls may follow.
  const std::string want = "PlaylistLoop PlaylistInsertTemplate PlaylistSeekTo Play PlaylistRemove ";
  EXPECT_EQ(want, sequence(calls).substr(0, want.size()));
  ASSERT_GE(calls.size(), 2u);
  Insert ins = decode_insert(calls[1]);
  EXPECT_EQ("Hello\nWorld", ins.metas["current.whois.title"]);
  EXPECT_TRUE(mark.wait("bus_stop[14] exiting"));
}

}  // namespace
