/*
 * Runs the vantrelbox action calls against an RpcStub and checks both directions: the method, type
 * string and parameters that reached the stub, and the result, state and stderr text that came
 * back to the caller. The stub is shared by the suite and reset before each test, so a test sets
 * the replies it needs, calls, then reads last(). members() is a table that lets one test body
 * cover calls of different signatures; the other tests look at values, long lines and failures.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "test_box_support.h"

namespace {

// The stub is static because it is built once for the suite, while url_ is read afresh per test.
// The assertion in SetUp stops a test before its body when the stub did not start, and the reset
// keeps replies set by one test out of the next.
class BoxCalls : public ::testing::Test {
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
RpcStub* BoxCalls::stub_ = nullptr;

struct Member {
  const char* name;
  const char* method;
  const char* types;
  std::function<int(const char* url, vantrelbox_state* st)> call;
};

vantrelbox_event* line_event() {
  vantrelbox_event* ev = vantrelbox_event_new();
  ev->start_time = "10:00:00:00";
  ev->media_id = "news/clip";
  ev->start = 99;  // runtime fields never travel
  return ev;
}

std::vector<Member> members() {
  // Static, so the captureless lambdas below can name it and it outlives this function, which
  // returns them.
  static const int64_t ids[] = {int64_t{1} << 33, 7};
  // Fits the calls that share the (url, 2, event, id, state) shape. The closure copies fn and v
  // because it runs after members() has returned, and it makes a fresh event on each run.
  auto ev_call = [](auto fn, int64_t v) {
    return [fn, v](const char* url, vantrelbox_state* st) {
      vantrelbox_event* ev = line_event();
      int r = fn(url, 2, ev, v, st);
      vantrelbox_event_unref(&ev);
      return r;
    };
  };
  // The rows pass 2 as the first parameter throughout; the rest is picked for its type. The null
  // name given to vantrelbox_save_playlist still has to go out as a string, hence (is) and not
  // (i).
  return {
      {"vantrelbox_run", "Run", "(ii)", [](const char* u, vantrelbox_state* s) { return vantrelbox_run(u, 2, 1, s); }},
      {"vantrelbox_insert_event", "InsertEvent", "(isI)", ev_call(vantrelbox_insert_event, 3)},
      {"vantrelbox_insert_event2", "InsertEvent2", "(isI)", ev_call(vantrelbox_insert_event2, int64_t{1} << 35)},
      {"vantrelbox_update_event", "UpdateEvent", "(isI)", ev_call(vantrelbox_update_event, 4)},
      {"vantrelbox_update_event2", "UpdateEvent2", "(isI)", ev_call(vantrelbox_update_event2, 5)},
      {"vantrelbox_delete_events", "DeleteEvents", "(i[[I][I]])",
       [](const char* u, vantrelbox_state* s) { return vantrelbox_delete_events(u, 2, 2, ids, s); }},
      {"vantrelbox_delete_events2", "DeleteEvents2", "(i[[I][I]])",
       [](const char* u, vantrelbox_state* s) { return vantrelbox_delete_events2(u, 2, 2, ids, s); }},
      {"vantrelbox_reset_events_tc", "ResetEventsTC", "(i[[I]])",
       [](const char* u, vantrelbox_state* s) { return vantrelbox_reset_events_tc(u, 2, 1, ids, s); }},
      {"vantrelbox_append_playlist", "AppendPlaylist", "(is)",
       [](const char* u, vantrelbox_state* s) { return vantrelbox_append_playlist(u, 2, "news", s); }},
      {"vantrelbox_load_playlist", "LoadPlaylist", "(is)",
       [](const char* u, vantrelbox_state* s) { return vantrelbox_load_playlist(u, 2, "news", s); }},
      {"vantrelbox_save_playlist", "SavePlaylist", "(is)",
       [](const char* u, vantrelbox_state* s) { return vantrelbox_save_playlist(u, 2, nullptr, s); }},
      {"vantrelbox_close_playlist", "ClosePlaylist", "(i)",
       [](const char* u, vantrelbox_state* s) { return vantrelbox_close_playlist(u, 2, s); }},
      {"vantrelbox_take", "Take", "(i)", [](const char* u, vantrelbox_state* s) { return vantrelbox_take(u, 2, s); }},
      {"vantrelbox_take_n", "TakeN", "(ii)",
       [](const char* u, vantrelbox_state* s) { return vantrelbox_take_n(u, 2, 5, s); }},
      {"vantrelbox_fallback", "Fallback", "(i)",
       [](const char* u, vantrelbox_state* s) { return vantrelbox_fallback(u, 2, s); }},
      {"vantrelbox_preview", "Preview", "(iIs)",
       [](const char* u, vantrelbox_state* s) { return vantrelbox_preview(u, 2, -7, "http://io:8001/RPC2", s); }},
      {"vantrelbox_trimpad_event", "TrimPadEvent", "(ii)",
       [](const char* u, vantrelbox_state* s) { return vantrelbox_trimpad_event(u, 2, -25, s); }},
      {"vantrelbox_search_event", "SearchEvent", "(isii)",
       [](const char* u, vantrelbox_state* s) { return vantrelbox_search_event(u, 2, "news", 3, 1, s); }},
      {"vantrelbox_snapshot_new", "SnapshotNew", "(i)",
       [](const char* u, vantrelbox_state* s) { return vantrelbox_snapshot_new(u, 2, s); }},
      {"vantrelbox_snapshot_curr", "SnapshotCurr", "(i)",
       [](const char* u, vantrelbox_state* s) { return vantrelbox_snapshot_curr(u, 2, s); }},
      {"vantrelbox_snapshot_load", "SnapshotLoad", "(is)",
       [](const char* u, vantrelbox_state* s) { return vantrelbox_snapshot_load(u, 2, "n", s); }},
      {"vantrelbox_snapshot_save", "SnapshotSave", "(iis)",
       [](const char* u, vantrelbox_state* s) { return vantrelbox_snapshot_save(u, 2, 1, "n", s); }},
      {"vantrelbox_snapshot_destroy", "SnapshotDestroy", "(ii)",
       [](const char* u, vantrelbox_state* s) { return vantrelbox_snapshot_destroy(u, 2, 1, s); }},
      {"vantrelbox_snapshot_add_event", "SnapshotAddEvent", "(iis)",
       [](const char* u, vantrelbox_state* s) {
         vantrelbox_event* ev = line_event();
         int r = vantrelbox_snapshot_add_event(u, 2, 1, ev, s);
         vantrelbox_event_unref(&ev);
         return r;
       }},
  };
}

TEST_F(BoxCalls, EveryMemberSendsItsFormAndDecodesTheState) {
  const vantrelbox_state want = sample_state();
  stub_->reply_all(box_reply(3, want));
  for (const Member& m : members()) {
    SCOPED_TRACE(m.name);
    vantrelbox_state st;
    // Non-zero filler, so a compared field that the call leaves unwritten does not pass for a
    // decoded zero.
    memset(&st, 0x5a, sizeof st);
    EXPECT_EQ(m.call(url_.c_str(), &st), 3);
    EXPECT_TRUE(same_state(st, want));
    RpcStub::Call c = stub_->last();
    EXPECT_EQ(c.method, std::string("VantrelBox.") + m.method);
    EXPECT_EQ(c.types, m.types);
  }
  // One request per table row: a call that sent twice, or not at all, would upset the count.
  EXPECT_EQ(stub_->call_count(), members().size());
}

TEST_F(BoxCalls, ParametersArriveAsSent) {
  vantrelbox_state st;
  // The low 32 bits of 1 << 36 are all zero, so an index cut to an int would arrive as 0 instead
  // of -68719476736.
  ASSERT_GE(vantrelbox_preview(url_.c_str(), 2, -(int64_t{1} << 36), "http://io/RPC2", &st), 0);
  XrEnv env;
  int bus = 0;
  xmlrpc_int64 idx = 0;
  XrStr engine;
  xmlrpc_decompose_value(env.get(), stub_->last().params.get(), "(iIs)", &bus, &idx, engine.out());
  ASSERT_FALSE(env.failed()) << env.text();
  EXPECT_EQ(bus, 2);
  EXPECT_EQ(idx, -(int64_t{1} << 36));
  EXPECT_EQ(engine.str(), "http://io/RPC2");

  const int64_t ids[] = {int64_t{1} << 40, -3};
  ASSERT_GE(vantrelbox_delete_events2(url_.c_str(), 1, 2, ids, &st), 0);
  xmlrpc_int64 a = 0, b = 0;
  // The pattern fixes the nesting and the number of ids: an int, then an array holding exactly two
  // one-element arrays.
  xmlrpc_decompose_value(env.get(), stub_->last().params.get(), "(i((I)(I)))", &bus, &a, &b);
  ASSERT_FALSE(env.failed()) << env.text();
  EXPECT_EQ(a, int64_t{1} << 40);
  EXPECT_EQ(b, -3);
  EXPECT_EQ(vantrelbox_delete_events(url_.c_str(), 1, 2, nullptr, &st), -22);
}

TEST_F(BoxCalls, EventWritersSendTheWholeLine) {
  vantrelbox_event* ev = line_event();
  std::string title(20000, 't');
  title[100] = '\t';  // a TAB in a field must not split the line
  ev->title = title;
  vantrelbox_state st;
  ASSERT_EQ(vantrelbox_update_event2(url_.c_str(), 0, ev, 42, &st), 0);
  XrEnv env;
  int bus = -1;
  XrStr line;
  xmlrpc_int64 sys_id = 0;
  xmlrpc_decompose_value(env.get(), stub_->last().params.get(), "(isI)", &bus, line.out(), &sys_id);
  ASSERT_FALSE(env.failed()) << env.text();
  // The library's own formatter supplies the expected text, so this shows that the line travels
  // unchanged; the size check after it shows that the long title was not cut short.
  EXPECT_EQ(line.str(), vantrelbox_event_line(ev));
  EXPECT_GT(line.str().size(), 20000u);
  EXPECT_EQ(sys_id, 42);

  // Here the number comes before the line, (iis), where vantrelbox_update_event2 puts it after,
  // (isI).
  ASSERT_EQ(vantrelbox_snapshot_add_event(url_.c_str(), 0, 3, ev, &st), 0);
  int slot = -1;
  xmlrpc_decompose_value(env.get(), stub_->last().params.get(), "(iis)", &bus, &slot, line.out());
  ASSERT_FALSE(env.failed()) << env.text();
  EXPECT_EQ(slot, 3);
  EXPECT_EQ(line.str(), vantrelbox_event_line(ev));
  vantrelbox_event_unref(&ev);
  EXPECT_EQ(vantrelbox_insert_event(url_.c_str(), 0, nullptr, 0, &st), -22);
}

// A negative result sent by the server is returned as it is, while a fault, an unreadable result
// and a failed connection all give -14 and are told apart by the stderr text.
TEST_F(BoxCalls, NegativeResultsFaultsAndBadReplies) {
  vantrelbox_state st;
  // A refusal of the server: returned as it is, the state left zeroed.
  stub_->reply("VantrelBox.Take", box_reply(-34, sample_state()));
  std::string err = box_stderr([&] {
    // The reply does carry a state, so zeros in place of this filler show that a refusal clears
    // the caller's copy instead of passing the sent state on.
    memset(&st, 0x5a, sizeof st);
    EXPECT_EQ(vantrelbox_take(url_.c_str(), 0, &st), -34);
  });
  EXPECT_EQ(err, "vantrelbox_take/parser_std_response: VantrelBox.Take return -34 (Numerical result out of range)\n");
  vantrelbox_state zero;
  memset(&zero, 0, sizeof zero);
  EXPECT_TRUE(same_state(st, zero));

  stub_->fault("VantrelBox.Fallback", 77, "no such bus");
  err = box_stderr([&] { EXPECT_EQ(vantrelbox_fallback(url_.c_str(), 0, &st), -14); });
  EXPECT_EQ(err, "vantrelbox_fallback/parser_std_response: xmlrpc_client_callX(" + url_ +
                     ", VantrelBox.Fallback) failed: RPC failed at server.  no such bus (77)\n");

  stub_->reply("VantrelBox.TakeN", stub_value("{s:s}", "result", "zero"));
  err = box_stderr([&] { EXPECT_EQ(vantrelbox_take_n(url_.c_str(), 0, 1, &st), -14); });
  // rfind with position 0 can match only at the start, which makes this a prefix test; the reason
  // that follows is left open.
  EXPECT_EQ(err.rfind("vantrelbox_take_n/parser_std_response: decompose value failed: ", 0), 0u) << err;
  EXPECT_NE(err.find("[src/client/vantrelbox_calls.cpp:"), std::string::npos) << err;

  // A result without a readable state still stands.
  stub_->reply("VantrelBox.Run", stub_value("{s:i}", "result", 1));
  err = box_stderr([&] { EXPECT_EQ(vantrelbox_run(url_.c_str(), 0, 1, &st), 1); });
  EXPECT_NE(err.find("vantrelbox_run/parser_std_response: decompose value failed"), std::string::npos) << err;

  // Nobody listening.
  err = box_stderr([&] { EXPECT_EQ(vantrelbox_take(("http://127.0.0.1:1/RPC2"), 0, &st), -14); });
  EXPECT_NE(err.find("vantrelbox_take/parser_std_response: xmlrpc_client_callX(http://127.0.0.1:1/RPC2, "
                     "VantrelBox.Take) failed: "),
            std::string::npos)
      << err;
}

}  // namespace
