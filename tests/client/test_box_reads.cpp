/*
 * Checks the calls that bring data back: state, playlist names, error flag lists, library
 * references and events. Most tests set a canned reply on a shared RpcStub, make the call, then
 * inspect the result and the out arguments; the last two talk to a PyStub child process instead.
 * What a successful call hands out belongs to the caller, so a test releases it with the matching
 * function before the next case. Several failure cases check that the out arguments come back
 * empty.
 */
#include <fcntl.h>
#include <poll.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "test_box_support.h"
#include "vantrel_transport.h"

extern char** environ;

namespace {

// Setting a reply for a method again replaces the earlier one, which lets a test walk through
// good, refused and malformed replies in turn on the same stub.
class BoxReads : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { stub_ = new RpcStub(); }
  static void TearDownTestSuite() {
    delete stub_;
    stub_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(stub_->running());
    stub_->reset();
    url_ = stub_->url();
  }
  static RpcStub* stub_;
  std::string url_;
};
RpcStub* BoxReads::stub_ = nullptr;

XrValue event_reply(int result, const std::string& line, const vantrelbox_state& st) {
  return box_reply(result, st, [&](xmlrpc_env* env, xmlrpc_value* r) { xr_struct_set_string(env, r, "event", line); });
}

// Fifteen tab-separated fields, the empty ones included; the start time text is the first and
// media_id the seventh. It has no sys_id and no numeric start.
const char* kLine = "10:00:00:00\tF\t\t\t\tL\tnews/clip\tNews\t\t\t\t\t\t\t";

TEST_F(BoxReads, GetStateNeedsTheStateMember) {
  vantrelbox_state want = sample_state();
  stub_->reply("VantrelBox.GetState", box_reply(0, want));
  vantrelbox_state st;
  EXPECT_EQ(vantrelbox_get_state(url_.c_str(), 1, &st), 0);
  EXPECT_TRUE(same_state(st, want));
  EXPECT_EQ(stub_->last().types, "(i)");

  // The -22 does not get through: without a state member this call has nothing to return and gives
  // -14, unlike vantrelbox_run, which keeps its result.
  stub_->reply("VantrelBox.GetState", stub_value("{s:i}", "result", -22));
  std::string err = box_stderr([&] { EXPECT_EQ(vantrelbox_get_state(url_.c_str(), 99, &st), -14); });
  EXPECT_EQ(err.rfind("vantrelbox_get_state: decompose value failed: ", 0), 0u) << err;
  // sample_state has a count of 12, so 0 means the failed call cleared what the good one left.
  EXPECT_EQ(st.count, 0);

  stub_->fault("VantrelBox.GetState", 3, "down");
  err = box_stderr([&] { EXPECT_EQ(vantrelbox_get_state(url_.c_str(), 0, &st), -14); });
  EXPECT_EQ(err.rfind("vantrelbox_get_state: xmlrpc_client_callX(" + url_ + ", VantrelBox.GetState) failed: RPC failed at server.  down (3) [src/client/vantrelbox_reads.cpp:",
                      0),
            0u)
      << err;
}

TEST_F(BoxReads, ListPlaylists) {
  // result says 2 but the list has three names, and the call returns 3: it counts what it read. An
  // item may be a one-element array or a bare string.
  stub_->reply("VantrelBox.ListPlaylists", box_reply(2, sample_state(), [](xmlrpc_env* env, xmlrpc_value* r) {
                 xr_struct_set(env, r, "list", xmlrpc_build_value(env, "((s)(s)s)", "a.ply", "b.ply", "plain"));
               }));
  char** names = nullptr;
  vantrelbox_state st;
  ASSERT_EQ(vantrelbox_list_playlists(url_.c_str(), 0, &names, &st), 3);
  ASSERT_TRUE(names);
  EXPECT_STREQ(names[0], "a.ply");
  EXPECT_STREQ(names[2], "plain");
  EXPECT_EQ(names[3], nullptr);
  EXPECT_EQ(st.count, 12);
  vantrel_strv_free(&names);

  stub_->reply("VantrelBox.ListPlaylists", stub_value("{s:i}", "result", -2));
  names = reinterpret_cast<char**>(&st);  // must be cleared
  box_stderr([&] { EXPECT_EQ(vantrelbox_list_playlists(url_.c_str(), 0, &names, &st), -2); });
  EXPECT_EQ(names, nullptr);

  // The int in the second item spoils the whole list: a.ply, though readable, is not handed out.
  stub_->reply("VantrelBox.ListPlaylists", box_reply(0, sample_state(), [](xmlrpc_env* env, xmlrpc_value* r) {
                 xr_struct_set(env, r, "list", xmlrpc_build_value(env, "((s)(i))", "a.ply", 5));
               }));
  std::string err = box_stderr([&] { EXPECT_EQ(vantrelbox_list_playlists(url_.c_str(), 0, &names, &st), -14); });
  EXPECT_EQ(names, nullptr);
  EXPECT_NE(err.find("vantrelbox_list_playlists: xmlrpc_array_read_item failed"), std::string::npos) << err;
}

TEST_F(BoxReads, ErrorFlagList) {
  stub_->reply("VantrelBox.ErrorFlagList", box_reply(2, sample_state(), [](xmlrpc_env* env, xmlrpc_value* r) {
                 // The build call reads 64 bits from its variable arguments for each I, so these
                 // values need the xmlrpc_int64 type. The second struct leaves out comment, sys_id
                 // and flags, which are optional; comment is what ends up in title.
                 xr_struct_set(env, r, "list",
                               xmlrpc_build_value(env, "({s:s,s:s,s:s,s:I,s:I,s:I}{s:s,s:s,s:I})", "comment",
                                                  "absent", "media_id", "m1", "start_time", "10:00:00:00", "sys_id",
                                                  xmlrpc_int64{5}, "flags", xmlrpc_int64{128}, "start",
                                                  xmlrpc_int64{1} << 41, "media_id", "m2", "start_time", "11", "start",
                                                  xmlrpc_int64{3}));
               }));
  vantrelbox_event* events = nullptr;
  vantrelbox_state st;
  ASSERT_EQ(vantrelbox_errorflag_list128(url_.c_str(), 1, &events, &st), 2);
  EXPECT_EQ(stub_->last().types, "(ii)");
  EXPECT_EQ(events[0].title, "absent");
  EXPECT_EQ(events[0].media_id, "m1");
  EXPECT_EQ(events[0].sys_id, 5);
  EXPECT_EQ(events[0].flags, 128u);
  EXPECT_EQ(events[0].start, xmlrpc_int64{1} << 41);
  EXPECT_EQ(events[1].media_id, "m2");
  EXPECT_EQ(events[1].title, "");
  EXPECT_EQ(events[2].media_id, "");  // the zeroed record that ends the array
  EXPECT_EQ(events[2].start, 0);
  vantrelbox_errorflag_free(&events);

  // start is missing here, and unlike comment or flags it is required.
  stub_->reply("VantrelBox.ErrorFlagList", box_reply(1, sample_state(), [](xmlrpc_env* env, xmlrpc_value* r) {
                 xr_struct_set(env, r, "list", xmlrpc_build_value(env, "({s:s,s:s})", "media_id", "m", "start_time",
                                                                  "1"));
               }));
  std::string err = box_stderr([&] { EXPECT_EQ(vantrelbox_errorflag_list(url_.c_str(), 1, 1, &events, &st), -14); });
  EXPECT_EQ(events, nullptr);
  EXPECT_NE(err.find("xmlrpc_decompose_value(ssI) failed"), std::string::npos) << err;
}

TEST_F(BoxReads, LibList) {
  stub_->reply("VantrelBox.LibList", box_reply(2, sample_state(), [](xmlrpc_env* env, xmlrpc_value* r) {
                 xr_struct_set(env, r, "list",
                               xmlrpc_build_value(env, "({s:s,s:s,s:i}{s:s,s:s,s:i})", "origin", "/lib/a.mxf", "object",
                                                  "a#", "ref", 2, "origin", "", "object", "b#", "ref", 1));
               }));
  librefs v;
  vantrelbox_state st;
  ASSERT_EQ(vantrelbox_lib_list(url_.c_str(), 0, 1, &v, &st), 2);
  EXPECT_EQ(v.entries[0]->origin.value_or("?"), "/lib/a.mxf");
  EXPECT_FALSE(v.entries[1]->origin.has_value());  // not known yet
  EXPECT_EQ(v.entries[1]->ref, 1);
  EXPECT_EQ(librefs_find_object(&v, "b.mxf"), 1);
  librefs_destroy(&v);

  // The second item lacks origin and ref. The first is complete, yet the list comes back empty:
  // one bad item discards the entries read before it.
  stub_->reply("VantrelBox.LibList", box_reply(2, sample_state(), [](xmlrpc_env* env, xmlrpc_value* r) {
                 xr_struct_set(env, r, "list",
                               xmlrpc_build_value(env, "({s:s,s:s,s:i}{s:s})", "origin", "o", "object", "a#", "ref", 2,
                                                  "object", "b#"));
               }));
  box_stderr([&] { EXPECT_EQ(vantrelbox_lib_list(url_.c_str(), 0, 1, &v, &st), -14); });
  EXPECT_EQ(v.count(), 0);
  stub_->reply("VantrelBox.LibList", stub_value("{s:i}", "result", -22));
  box_stderr([&] { EXPECT_EQ(vantrelbox_lib_list(url_.c_str(), 0, 1, &v, &st), -22); });
  EXPECT_EQ(v.count(), 0);
}

TEST_F(BoxReads, GetEventAndSnapshotEvent) {
  vantrelbox_state want = sample_state();
  // The event line has no runtime values, so the call takes them from the state: er[0] becomes
  // flags, er[1] sys_id and er[2] start, and amend is copied too.
  want.er[0] = 0x6;
  want.er[1] = 4242;
  want.er[2] = int64_t{1700000000123};
  stub_->reply("VantrelBox.GetEvent", event_reply(0, kLine, want));
  vantrelbox_event* ev = nullptr;
  vantrelbox_state st;
  ASSERT_EQ(vantrelbox_get_event(url_.c_str(), 0, 3, &ev, &st), 0);
  EXPECT_EQ(stub_->last().types, "(ii)");
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->media_id, "news/clip");
  EXPECT_EQ(ev->flags, 0x6u);
  EXPECT_EQ(ev->sys_id, 4242);
  EXPECT_EQ(ev->start, int64_t{1700000000123});
  EXPECT_EQ(ev->amend, want.amend);
  EXPECT_EQ(ev->refs, 1);
  EXPECT_TRUE(same_state(st, want));
  vantrelbox_event_unref(&ev);

  stub_->reply("VantrelBox.GetEvent", stub_value("{s:i}", "result", -34));
  EXPECT_EQ(vantrelbox_get_event(url_.c_str(), 0, 99, &ev, &st), -34);
  EXPECT_EQ(ev, nullptr);

  // Two fields short of kLine, so the line is refused with -22 and no event is handed out.
  std::string thirteen = "a\tb\tc\td\te\tf\tg\th\ti\tj\tk\tl\tm";
  stub_->reply("VantrelBox.GetEvent", event_reply(0, thirteen, want));
  EXPECT_EQ(vantrelbox_get_event(url_.c_str(), 0, 0, &ev, &st), -22);
  EXPECT_EQ(ev, nullptr);

  stub_->reply("VantrelBox.SnapshotGetEvent", event_reply(0, kLine, want));
  ASSERT_EQ(vantrelbox_snapshot_get_event(url_.c_str(), 0, 2, 1, &ev, &st), 0);
  EXPECT_EQ(stub_->last().types, "(iii)");
  EXPECT_EQ(ev->sys_id, 4242);
  vantrelbox_event_unref(&ev);
  // A reply without a state gives -14 here, where vantrelbox_get_event returned the server's own
  // -34: this call cannot do without the state.
  stub_->reply("VantrelBox.SnapshotGetEvent", stub_value("{s:i}", "result", -2));
  std::string err = box_stderr([&] { EXPECT_EQ(vantrelbox_snapshot_get_event(url_.c_str(), 0, 2, 1, &ev, &st), -14); });
  EXPECT_EQ(err.rfind("vantrelbox_get_event_parse: decompose value failed: ", 0), 0u) << err;
}

// Lines that do not parse are skipped and the good ones packed to the front. Of four items the
// second and fourth are good, so slots 0 and 1 are filled, 2 is returned and slot 2 keeps its 9
// and null.
TEST_F(BoxReads, GetEvents2ParsesWhatItCan) {
  auto items = [](std::vector<std::string> lines) {
    return box_reply(0, sample_state(), [lines](xmlrpc_env* env, xmlrpc_value* r) {
      XrValue arr(xmlrpc_array_new(env));
      for (size_t i = 0; i < lines.size(); ++i) {
        vantrelbox_state s = sample_state();
        // Becomes the index written back to the caller: items 1 and 3 give 21 and 23.
        s.er[4] = static_cast<int64_t>(i) + 20;
        XrValue item(xr_result_struct(env, 0));
        xr_struct_set_string(env, item.get(), "event", lines[i]);
        xr_struct_set(env, item.get(), "state", vantrelbox_state_build(env, &s));
        xr_array_append(env, arr.get(), item.release());
      }
      xr_struct_set(env, r, "events", arr.release());
    });
  };
  int64_t idx[3] = {7, 8, 9};
  vantrelbox_event* evs[3] = {nullptr, nullptr, nullptr};
  vantrelbox_state st;
  stub_->reply("VantrelBox.GetEvents2", items({"bad", kLine, "also bad", kLine}));
  ASSERT_EQ(vantrelbox_get_events2(url_.c_str(), 0, 3, idx, evs, &st), 2);
  EXPECT_EQ(stub_->last().types, "(i[[I][I][I]])");
  EXPECT_EQ(idx[0], 21);
  EXPECT_EQ(idx[1], 23);
  EXPECT_EQ(idx[2], 9);
  EXPECT_EQ(evs[2], nullptr);
  vantrelbox_event_unref(&evs[0]);
  vantrelbox_event_unref(&evs[1]);

  // With items but no readable one the result is -22, whereas an empty list gives 0.
  stub_->reply("VantrelBox.GetEvents2", items({"bad", "worse"}));
  EXPECT_EQ(vantrelbox_get_events2(url_.c_str(), 0, 3, idx, evs, &st), -22);
  stub_->reply("VantrelBox.GetEvents2", items({}));
  EXPECT_EQ(vantrelbox_get_events2(url_.c_str(), 0, 3, idx, evs, &st), 0);
  stub_->reply("VantrelBox.GetEvents2", stub_value("{s:i}", "result", -34));
  EXPECT_EQ(vantrelbox_get_events2(url_.c_str(), 0, 3, idx, evs, &st), -34);
}

// The Python peer: started per test, stopped by closing its input.
class PyStub {
 public:
  // Pipes first, then the child, then its port. A step that fails leaves port_ at 0, so ok() is
  // the thing to test after construction.
  PyStub() {
    int in[2], out[2];
    // Close-on-exec keeps the parent's pipe ends out of the child, where a copy of in[1] would
    // hold its own input open. The dup2 copies on 0 and 1 do not carry the flag and stay.
    if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC)) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    // envp keeps a pointer into this string, so it must live until the spawn. The loop below drops
    // an inherited PYTHONPATH, which leaves this one alone in the child's environment.
    std::string pypath = "PYTHONPATH=" VANTREL_PY_SUPPORT_DIR;
    std::vector<char*> envp;
    for (char** e = environ; *e; ++e)
      if (strncmp(*e, "PYTHONPATH=", 11) != 0) envp.push_back(*e);
    envp.push_back(pypath.data());
    envp.push_back(nullptr);
    const char* argv[] = {VANTREL_PYTHON3, VANTREL_BOX_PYSTUB, nullptr};
    if (posix_spawn(&pid_, argv[0], &fa, nullptr, const_cast<char**>(argv), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    // With this end still open here, a child that dies before printing would not show up as end of
    // file.
    close(out[1]);
    stdin_ = in[1];
    // The port line, or nothing within 20 s.
    std::string line;
    char c;
    while (pid_ > 0 && line.find('\n') == std::string::npos) {
      struct pollfd pfd = {out[0], POLLIN, 0};
      if (poll(&pfd, 1, 20000) <= 0 || read(out[0], &c, 1) != 1) break;
      line += c;
    }
    close(out[0]);
    port_ = atoi(line.c_str());
  }
  // Closing its input asks the child to end. It gets 200 waits of 25 ms, about 5 s, then is
  // killed; the last waitpid reaps it so no zombie is left.
  ~PyStub() {
    if (stdin_ >= 0) close(stdin_);
    if (pid_ <= 0) return;
    for (int i = 0; i < 200; ++i) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/RPC2"; }
  bool ok() const { return port_ > 0; }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int port_ = 0;
};

TEST(BoxPython, ShortErArrayAndUnknownKeys) {
  PyStub py;
  ASSERT_TRUE(py.ok());
  vantrelbox_state st;
  memset(&st, 0x5a, sizeof st);
  ASSERT_EQ(vantrelbox_get_state(py.url().c_str(), 0, &st), 0);
  EXPECT_EQ(st.er[0], 11);
  EXPECT_EQ(st.er[2], 13);
  // The array sent is shorter than er, and the slots it does not reach must be zero, not the 0x5a
  // filler.
  EXPECT_EQ(st.er[3], 0);
  EXPECT_EQ(st.er[4], 0);
  EXPECT_EQ(st.amend, int64_t{1} << 33);
  EXPECT_STREQ(st.ply_remain, "00:10:00:00");

  char** names = nullptr;
  ASSERT_EQ(vantrelbox_list_playlists(py.url().c_str(), 0, &names, &st), 2);
  EXPECT_STREQ(names[1], "sport");
  vantrel_strv_free(&names);
}

// idx goes in as 0 and 1 and comes back as 10 and 11, so the array is both request and answer.
TEST(BoxPython, GetEvents2KeepsToTheCallersArrays) {
  PyStub py;
  ASSERT_TRUE(py.ok());
  // Heap arrays of exactly two slots: a write past them is an ASan error.
  auto* idx = new int64_t[2]{0, 1};
  auto** evs = new vantrelbox_event*[2]{nullptr, nullptr};
  vantrelbox_state st;
  ASSERT_EQ(vantrelbox_get_events2(py.url().c_str(), 0, 2, idx, evs, &st), 2);
  EXPECT_EQ(idx[0], 10);
  EXPECT_EQ(idx[1], 11);
  EXPECT_EQ(evs[1]->media_id, "clip1");
  EXPECT_EQ(evs[1]->sys_id, 101);
  EXPECT_EQ(evs[1]->start, 5001);
  EXPECT_EQ(st.er[0], 9);  // the reply's own state comes last
  vantrelbox_event_unref(&evs[0]);
  vantrelbox_event_unref(&evs[1]);
  delete[] evs;
  delete[] idx;
}

}  // namespace
