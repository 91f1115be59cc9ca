// The worker's ticks with an injected clock, driving the real engine on the
// paced test card and the real library; uploads reach a recorder behind the
// library's transfer relay.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "engine_rig.h"
#include "sched_test_support.h"

namespace {

// One transfer request as the recorder received it. The strings are copies, so an upload can be
// kept after the call it was read from.
struct upload {
  std::string target;
  int f_import, f_delete;
  std::string local, remote;
};

// Unpacks the parameters by position: target, import flag, delete flag, local object, remote name.
// The strings are copied into u because the XrStr holders end with this function.
upload decode_upload(const RpcStub::Call& c) {
  XrEnv env;
  XrStr target, local, remote;
  upload u{};
  xr_decompose(env.get(), c.params.get(), "(siiss)", target.out(), &u.f_import, &u.f_delete, local.out(),
               remote.out());
  u.target = target.str();
  u.local = local.str();
  u.remote = remote.str();
  return u;
}

// Formats a time the way recorded objects are named, in local time: 10 June 2026, 10:00:00 gives
// 20260610_100000.
std::string stamp(int64_t t) {
  struct tm tm = local_tm(t);
  char buf[32];
  strftime(buf, sizeof buf, "%Y%m%d_%H%M%S", &tm);
  return buf;
}

// The log is written by its own thread: wait for the line.
bool log_has(const std::string& text) {
  return rig_wait([&] { return read_file(getenv("VANTREL_SCHED_TEST_LOG")).find(text) != std::string::npos; }, 10000);
}

// The local clock reading as seconds since midnight, the unit of an item's start time: 10:00:00
// gives 36000. On a day with a DST change this differs from the seconds really elapsed.
int day_seconds(int64_t t) {
  struct tm tm = local_tm(t);
  return tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec;
}

// All tests of the suite share one engine rig, while each test gets a fresh SchedCtx and an
// emptied recorder. Scheduler time is whatever tick() is given; the engine keeps recording in real
// time, so tests combine jumps of the injected clock with real waits.
class Worker : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    rig_ = new EngineRig();
    // A rig that does not start leaves rig_ null, and SetUp then fails each test with a message
    // instead of using a dead engine.
    if (!rig_->start()) {
      delete rig_;
      rig_ = nullptr;
    }
  }
  static void TearDownTestSuite() {
    delete rig_;
    rig_ = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(nullptr, rig_) << "engine and library did not start";
    rig_->recorder.reset();
    s_ = std::make_unique<SchedCtx>(rig_->io_url);
    // Read once per test, so that every due time and expected name derives from the same second.
    real_ = static_cast<int64_t>(time(nullptr));
    s_->clock = real_;
  }
  void TearDown() override {
    // gtest runs TearDown even after a fatal failure in SetUp, hence the null check. Stopping a
    // busy engine keeps a failed test from handing its recording to the next one.
    if (rig_ && rig_->status() != 0) vantrel_stop(rig_->io_url.c_str());
  }

  // An item whose start lies `ahead` seconds after the real clock.
  vantrel_sched_item item(const char* path, const char* prefix, const char* transfer, int duration, int ahead = 100) {
    // Just before midnight the start wraps: 23:59:00 plus 100 s is 00:00:40, stored as 40 and
    // found on the next day. Keep `ahead` at 8 or more, since the start search skips anything
    // closer and would answer with a later day.
    vantrel_sched_item it = make_item(day_seconds(real_ + ahead));
    utils_strlcpy(it.path, path, sizeof it.path);
    utils_strlcpy(it.prefix, prefix, sizeof it.prefix);
    utils_strlcpy(it.transfer, transfer, sizeof it.transfer);
    strcpy(it.mode, "dv_pal");
    strcpy(it.enc, "IMX50.mxf");
    it.duration = duration;
    return it;
  }
  // Sets the context's clock and the tick's argument to the same value, so code reading either one
  // sees the same time.
  void tick(int64_t now) {
    s_->clock = now;
    sched_tick(s_->ctx, now);
  }
  // Ticks on, five seconds of injected time apiece, until the recorder has n uploads.
  bool uploads_arrive(size_t n, int64_t from) {
    int64_t t = from;
    // The file has to show up in the library in real time, so this polls with a real timeout. It
    // is satisfied by n or more uploads; callers check the exact count themselves.
    return rig_wait(
        [&] {
          t += 6;
          tick(t);
          return rig_->uploads().size() >= n;
        },
        60000);
  }
  // Jumping the injected clock does not speed up the card. Tests wait here for real frames before
  // a tick that stops the recording.
  bool frames_recorded(int n) {
    return rig_wait([&] { return rig_->clip_pos() >= n; }, 30000);
  }

  static EngineRig* rig_;
  std::unique_ptr<SchedCtx> s_;
  int64_t real_ = 0;
};

EngineRig* Worker::rig_ = nullptr;

// Follows one recording through its whole life: due, started, extended, stopped, uploaded. With
// duration 5 extended to 35, the stop falls on the first tick later than calc + 35 + 10.
TEST_F(Worker, RecordsExpandsStopsAndUploadsOnce) {
  vantrel_sched_item it = item("/rec", "news", "t1", 5);
  sched_add_state(s_->ctx, &it, true);
  const int64_t calc = (*s_)->items[0].calc;
  ASSERT_EQ(real_ + 100, calc);
  const std::string object = "/rec/news-" + stamp(calc) + ".mxf";

  tick(calc - 3);  // not due yet: calc < now + 3 is the rule
  EXPECT_FALSE((*s_)->curr);
  // The earliest second that starts it: calc < (calc - 2) + 3 holds, while at calc - 3 both sides
  // were equal.
  tick(calc - 2);
  ASSERT_TRUE((*s_)->curr);
  EXPECT_EQ(-2, rig_->status());
  ASSERT_EQ(1u, (*s_)->logs.size());
  EXPECT_EQ(0, (*s_)->logs[0].status);
  EXPECT_EQ(object, (*s_)->logs[0].origin);
  EXPECT_EQ(calc - 2, (*s_)->logs[0].start);
  // 80000 rather than 86400 leaves room for a day of 23 hours, which has 82800 seconds.
  EXPECT_GT((*s_)->items[0].calc, calc + 80000);  // the next start, a day later
  EXPECT_NE("", read_file(s_->dir / "current"));

  // 5 - 6 would make the duration negative, so the call is refused and both the current item and
  // its log entry keep 5.
  EXPECT_EQ(-22, sched_expand_curr(s_->ctx, -6));
  EXPECT_EQ(5, (*s_)->curr->duration);
  EXPECT_EQ(5, (*s_)->logs[0].duration);
  EXPECT_EQ(0, sched_expand_curr(s_->ctx, 30));
  EXPECT_EQ(35, (*s_)->curr->duration);
  EXPECT_EQ(35, (*s_)->logs[0].duration);
  vantrel_sched_item cur{};
  int status = 1;
  // Reads the state back from disk: the extension must be saved too, or a restart would stop the
  // recording at its old end.
  ASSERT_EQ(0, sched_load_current(s_->ctx, &cur, &status));
  EXPECT_EQ(35, cur.duration);

  ASSERT_TRUE(frames_recorded(10));
  // This tick would have stopped the recording at its old duration of 5. After the extension calc
  // + 45 is still inside, and calc + 46 is the first tick outside.
  tick(calc + 5 + 10 + 1);
  tick(calc + 35 + 10);
  EXPECT_EQ(-2, rig_->status());
  tick(calc + 35 + 11);
  EXPECT_FALSE((*s_)->curr);
  EXPECT_EQ(0, rig_->status());
  EXPECT_EQ(1, (*s_)->logs[0].status);
  EXPECT_EQ("", read_file(s_->dir / "current"));
  EXPECT_EQ(0, access((rig_->root() + object).c_str(), F_OK));

  ASSERT_TRUE(uploads_arrive(1, calc + 46)) << rig_->io_log().substr(0, 0);
  // More ticks after the upload must not send it again; the count below stays at one.
  for (int i = 0; i < 3; ++i) tick(calc + 200 + 6 * i);
  auto ups = rig_->uploads();
  ASSERT_EQ(1u, ups.size());
  upload u = decode_upload(ups[0]);
  EXPECT_EQ("t1", u.target);
  EXPECT_EQ(0, u.f_import);
  EXPECT_EQ(0, u.f_delete);
  EXPECT_EQ(object, u.local);
  // The remote name is the object without its directory.
  EXPECT_EQ("news-" + stamp(calc) + ".mxf", u.remote);
  EXPECT_TRUE((*s_)->uploads.empty());
}

// Three items share one start second. A tick deals with one due item, in list order, so the
// disabled item uses up a tick of its own and the two enabled ones record one after the other.
TEST_F(Worker, DisabledItemThenTwoDueInOneSecondWithoutPrefix) {
  vantrel_sched_item off = item("/rec", "off", "", 5), a = item("/rec", "", "", 5), b = item("/rec", "b", "", 60);
  off.enabled = 0;
  sched_add_state(s_->ctx, &off, false);
  sched_add_state(s_->ctx, &a, false);
  sched_add_state(s_->ctx, &b, false);
  const int64_t calc = (*s_)->items[0].calc;
  ASSERT_EQ(calc, (*s_)->items[2].calc);

  tick(calc);  // the disabled one is the first due: nothing records
  EXPECT_FALSE((*s_)->curr);
  EXPECT_TRUE((*s_)->logs.empty());
  EXPECT_EQ(0, rig_->status());
  // A disabled item is still moved on to its next day. If it stayed due, it would be picked first
  // on every tick and block those behind it.
  EXPECT_GT((*s_)->items[0].calc, calc + 80000);
  EXPECT_TRUE(log_has("sched_run_proc: not enabled item id=[1]"));

  tick(calc);  // the first of the two due items records
  ASSERT_TRUE((*s_)->curr);
  // With an empty prefix the dash goes as well, leaving only the time stamp.
  EXPECT_EQ("/rec/" + stamp(calc) + ".mxf", std::string((*s_)->logs[0].origin));
  EXPECT_EQ(-2, rig_->status());
  EXPECT_EQ(calc, (*s_)->items[2].calc);  // the other waits, due all along
  ASSERT_TRUE(frames_recorded(5));
  tick(calc + 16);
  EXPECT_FALSE((*s_)->curr);
  EXPECT_EQ(0, rig_->status());

  tick(calc + 16);  // the first tick after the stop starts the other, late
  ASSERT_TRUE((*s_)->curr);
  ASSERT_EQ(2u, (*s_)->logs.size());
  // The newest log entry comes first. The name carries the planned time calc, although the
  // recording began 16 seconds later.
  EXPECT_EQ("/rec/b-" + stamp(calc) + ".mxf", std::string((*s_)->logs[0].origin));
  EXPECT_EQ(calc + 16, (*s_)->logs[0].start);
  EXPECT_EQ(calc, (*s_)->logs[0].calc);
  EXPECT_EQ(-2, rig_->status());
  ASSERT_TRUE(frames_recorded(5));
  // The end counts from calc, not from the late start: 60 + 10 makes calc + 70 the last second
  // inside, and calc + 71 stops it.
  tick(calc + 70);
  EXPECT_TRUE((*s_)->curr);
  tick(calc + 71);
  EXPECT_FALSE((*s_)->curr);
  EXPECT_EQ(1, (*s_)->logs[0].status);
  EXPECT_EQ(1, (*s_)->logs[1].status);
}

// The engine refuses this path with -13. The item still stays current until its normal end, but
// its log status is not overwritten with 1, no stop is sent and nothing is queued for upload.
TEST_F(Worker, RefusedStartKeepsItsStatusAndSendsNoStop) {
  vantrel_sched_item it = item("/../x", "news", "t1", 5);
  sched_add_state(s_->ctx, &it, false);
  const int64_t calc = (*s_)->items[0].calc;
  // Stops are compared before and after, because the engine's log is shared by the suite and may
  // already hold stops of other tests.
  size_t stops_before = 0;
  for (size_t p = 0; (p = rig_->io_log().find("ctl_method_Stop", p)) != std::string::npos; ++p) ++stops_before;
  tick(calc - 2);
  ASSERT_TRUE((*s_)->curr);
  EXPECT_EQ(-13, (*s_)->logs[0].status);
  EXPECT_EQ(0, rig_->status());
  tick(calc + 15);
  EXPECT_TRUE((*s_)->curr);  // kept current until its end time
  tick(calc + 16);
  EXPECT_FALSE((*s_)->curr);
  EXPECT_EQ(-13, (*s_)->logs[0].status);
  EXPECT_TRUE((*s_)->uploads.empty());
  size_t stops_after = 0;
  for (size_t p = 0; (p = rig_->io_log().find("ctl_method_Stop", p)) != std::string::npos; ++p) ++stops_after;
  EXPECT_EQ(stops_before, stops_after);
}

// The engine keeps recording while the scheduler is gone. The new context must pick up the end
// time, the log entry and the transfer target from the state directory alone.
TEST_F(Worker, RestartDuringARecordingStopsItOnTimeAndUploads) {
  vantrel_sched_item it = item("/rec", "restart", "t2", 5);
  sched_add_state(s_->ctx, &it, true);
  const int64_t calc = (*s_)->items[0].calc;
  tick(calc - 1);
  ASSERT_TRUE((*s_)->curr);
  ASSERT_EQ(-2, rig_->status());
  ASSERT_TRUE(frames_recorded(5));
  // The process ends without a word (kill -9) and starts again.
  s_->reopen();
  s_->clock = calc + 3;
  // The same order as in the kill test below: items, then the log, then the current recording. The
  // stop later sets the status of the log entry loaded here.
  sched_load_state(s_->ctx);
  sched_load_log(s_->ctx);
  sched_resume_current(s_->ctx);
  ASSERT_TRUE((*s_)->curr);
  EXPECT_EQ(-2, rig_->status());
  // The end time is unchanged by the restart: 5 + 10 is still inside, and one second more stops
  // it.
  tick(calc + 15);
  EXPECT_EQ(-2, rig_->status());
  tick(calc + 16);
  EXPECT_EQ(0, rig_->status());
  EXPECT_FALSE((*s_)->curr);
  ASSERT_FALSE((*s_)->logs.empty());
  EXPECT_EQ(1, (*s_)->logs[0].status);
  ASSERT_TRUE(uploads_arrive(1, calc + 16));
  upload u = decode_upload(rig_->uploads()[0]);
  EXPECT_EQ("/rec/restart-" + stamp(calc) + ".mxf", u.local);
  EXPECT_EQ("t2", u.target);
  // A start when the recording's end is long past stops it at once.
  vantrel_sched_item late = item("/rec", "late", "", 5);
  s_->reopen();
  sched_add_state(s_->ctx, &late, false);
  const int64_t calc2 = (*s_)->items[0].calc;
  tick(calc2 - 1);
  ASSERT_EQ(-2, rig_->status());
  s_->reopen();
  sched_resume_current(s_->ctx);
  // An hour is far beyond calc2 + 15, so a single tick has to stop the engine.
  tick(calc2 + 3600);
  EXPECT_EQ(0, rig_->status());
}

// The process killed right after the engine has started recording: the
// state directory as it was at that moment already holds the recording's
// log entry, and the restart closes it when it stops the recording. (The
// entry was written after the engine's answer, and such a kill lost it.)
TEST(WorkerStart, AKillRightAfterTheEngineRecordsKeepsTheLogEntry) {
  // A stub replaces the engine here so that the test can look at the state files while the Record
  // call is still unanswered.
  RpcStub engine;
  ASSERT_TRUE(engine.running());
  SchedCtx s(engine.url());
  // The object name in the log comes from this reply, which makes it fixed and independent of the
  // time stamp.
  engine.reply_fn("VantrelIO.LibBasenameItem", [](xmlrpc_env* env, xmlrpc_value*) {
    XrValue r(xmlrpc_struct_new(env));
    xr_struct_set_int(env, r.get(), "result", 0);
    xr_struct_set_string(env, r.get(), "value", "");
    xr_struct_set_string(env, r.get(), "object", "/rec/kill.mxf");
    xr_struct_set_i8(env, r.get(), "cache_shm_id", -1);
    return r.release();
  });
  std::string log_then, current_then;
  // Runs while the scheduler waits for its answer. What the files hold now is what a kill at this
  // moment would leave behind.
  engine.reply_fn("VantrelIO.Record", [&](xmlrpc_env* env, xmlrpc_value*) {
    log_then = read_file(s->log_file);
    current_then = read_file(s->current_file);
    return xr_result_struct(env, 0);
  });
  const int64_t now = static_cast<int64_t>(time(nullptr));
  vantrel_sched_item it = make_item(day_seconds(now + 100));
  it.duration = 5;
  sched_add_state(s.ctx, &it, true);
  const int64_t calc = s->items[0].calc;
  s.clock = calc - 1;
  sched_tick(s.ctx, calc - 1);
  ASSERT_EQ(1u, engine.count_of("VantrelIO.Record"));
  EXPECT_NE(std::string::npos, log_then.find("/rec/kill.mxf")) << log_then;
  ASSERT_NE(std::string::npos, current_then.find("/rec/kill.mxf")) << current_then;
  // Killed there: the files as they were, a new process on them.
  write_file(s->log_file, log_then);
  write_file(s->current_file, current_then);
  s.reopen();
  sched_load_state(s.ctx);
  sched_load_log(s.ctx);
  sched_resume_current(s.ctx);
  ASSERT_TRUE(s->curr);
  s.clock = calc + 16;
  sched_tick(s.ctx, calc + 16);
  EXPECT_FALSE(s->curr);
  EXPECT_EQ(1u, engine.count_of("VantrelIO.Stop"));
  // The resumed recording closes the entry it finds; it must not add a second one.
  ASSERT_EQ(1u, s->logs.size());
  EXPECT_EQ(1, s->logs[0].status);
  EXPECT_STREQ("/rec/kill.mxf", s->logs[0].origin);
}

// A waiting request is sent when a change line has a leading plus and exactly its local object
// name. Once sent it leaves the queue.
TEST_F(Worker, LateUploadsAreEachSentOnceInOrderOfTheirFiles) {
  auto req = [](const char* name) {
    vantrel_transfer_request r{};
    snprintf(r.object_local, sizeof r.object_local, "/rec/%s.mxf", name);
    snprintf(r.object_remote, sizeof r.object_remote, "%s.mxf", name);
    strcpy(r.target, "t1");
    return r;
  };
  sched_upload_push(s_->ctx, req("a"));
  sched_upload_push(s_->ctx, req("b"));
  // Three near misses: another object, the removal of a, and a longer name that merely begins with
  // that of a.
  sched_uploads_match(s_->ctx, {"+/rec/other.mxf", "-/rec/a.mxf", "+/rec/a.mxf.bak"});
  EXPECT_EQ(0u, rig_->uploads().size());
  // b was queued after a but goes first, since the arrival of the file decides and not the place
  // in the queue.
  sched_uploads_match(s_->ctx, {"+/rec/b.mxf"});
  ASSERT_EQ(1u, rig_->uploads().size());
  EXPECT_EQ("/rec/b.mxf", decode_upload(rig_->uploads()[0]).local);
  // b is reported again but is no longer queued, so only a is sent and the total is two.
  sched_uploads_match(s_->ctx, {"+/rec/a.mxf", "+/rec/b.mxf"});
  ASSERT_EQ(2u, rig_->uploads().size());
  EXPECT_EQ("/rec/a.mxf", decode_upload(rig_->uploads()[1]).local);
  EXPECT_EQ("a.mxf", decode_upload(rig_->uploads()[1]).remote);
  EXPECT_TRUE((*s_)->uploads.empty());
  // Sixteen wait at most; the oldest goes, with a log line.
  for (int i = 0; i < 17; ++i) sched_upload_push(s_->ctx, req(("q" + std::to_string(i)).c_str()));
  ASSERT_EQ(16u, (*s_)->uploads.size());
  EXPECT_STREQ("/rec/q1.mxf", (*s_)->uploads.front().object_local);
  EXPECT_TRUE(log_has("sched_upload_push: upload queue full, dropped ([/rec/q0.mxf],[q0.mxf],[t1])"));
}

}  // namespace

namespace {

// The client functions of the management side against the built service,
// which resumes a recording that its "current" file names.
TEST_F(Worker, ClientCallsAgainstTheBuiltServiceInBothStateForms) {
  TempDir state;
  // The service runs on the real clock, so the start is set 1000 s ahead; the recording cannot
  // reach its end while the test runs.
  const int64_t calc = real_ + 1000;
  write_file(state / "log", "#/rec/old.mxf\n\t" + std::to_string(real_ - 50) + " " + std::to_string(calc) +
                                " 0 40 0\n\tdv_pal\n\tIMX50.mxf\n\t0\n\t\n\t\n\n");
  // Both files must exist before the service starts, as it reads them then. The start and the
  // duration of 40 given here come back through the state call below.
  write_file(state / "current", "#Resumed\n\t" + std::to_string(calc) + " 40 0 0\n\t/rec/old.mxf\n\tdv_pal\n\tIMX50.mxf\n\t\n\n");
  ServiceProcess sched(std::string(VANTREL_BUILD_DIR) + "/src/sched/VantrelSched",
                       {"--state-save=" + state.path(), "--io=127.0.0.1:" + std::to_string(rig_->io_port)},
                       state.path(), "sched");
  ASSERT_EQ(0, sched.start()) << sched.error();
  const std::string url = sched.url();
  vantrel_sched_state st;
  // The call returns 1 while an item is current and 0 otherwise. Polling also covers the time
  // before the service answers at all.
  ASSERT_TRUE(rig_wait([&] { return vantrel_sched_get_state(url.c_str(), &st) == 1; }, 30000))
      << sched.stderr_text() << sched.log_text();
  EXPECT_EQ(1, st.result);
  EXPECT_EQ(0, st.status);
  EXPECT_EQ(40, st.duration);
  EXPECT_EQ(calc, st.t_start);
  EXPECT_EQ(calc + 40, st.t_end);
  EXPECT_EQ(sched_time_text(calc), st.s_start);
  // 40 - 41 is below zero and refused. Adding 5 gives 45, and t_end is plainly calc + 45, without
  // the 10 seconds the worker waits beyond it.
  EXPECT_EQ(-22, vantrel_sched_expand_curr(url.c_str(), -41));
  EXPECT_EQ(0, vantrel_sched_expand_curr(url.c_str(), 5));
  ASSERT_EQ(1, vantrel_sched_get_state(url.c_str(), &st));
  EXPECT_EQ(calc + 45, st.t_end);
  EXPECT_EQ(45, st.duration);
  // Zero is not an extension by nothing but the request to stop. Repeated with no recording
  // current, it gives -2.
  EXPECT_EQ(0, vantrel_sched_expand_curr(url.c_str(), 0));  // ends it now
  ASSERT_EQ(0, vantrel_sched_get_state(url.c_str(), &st));
  EXPECT_EQ(0, st.result);
  // No item has been added yet, so there is no next start to report.
  EXPECT_EQ(0, st.t_next);
  EXPECT_EQ(-2, vantrel_sched_expand_curr(url.c_str(), 0));

  vantrel_sched_item it = item("/rec", "cli", "", 5, 3600);
  strcpy(it.title, "Client");
  ASSERT_EQ(0, vantrel_sched_item_add(url.c_str(), &it));
  vantrel_sched_item** list = nullptr;
  // The return value is the number of entries. The caller owns both the entries and the array, and
  // frees the entries first.
  ASSERT_EQ(1, vantrel_sched_item_list(url.c_str(), &list));
  EXPECT_EQ(1, list[0]->id);
  EXPECT_STREQ("Client", list[0]->title);
  EXPECT_STREQ("cli", list[0]->prefix);
  EXPECT_EQ(real_ + 3600, list[0]->calc);
  free(list[0]);
  free(list);
  ASSERT_EQ(0, vantrel_sched_get_state(url.c_str(), &st));
  EXPECT_EQ(real_ + 3600, st.t_next);
  EXPECT_EQ(sched_time_text(real_ + 3600), st.s_next);
  vantrel_sched_item* one = nullptr;
  ASSERT_EQ(0, vantrel_sched_item_get(url.c_str(), 1, &one));
  EXPECT_STREQ("/rec", one->path);
  free(one);
  EXPECT_EQ(0, vantrel_sched_item_enable(url.c_str(), 1, 0));
  vantrel_sched_log** logs = nullptr;
  ASSERT_EQ(1, vantrel_sched_log_list(url.c_str(), &logs));
  // The entry was loaded from the file with status 0 and duration 40; the stop and the extension
  // have updated it.
  EXPECT_EQ(1, logs[0]->status);  // ended by the call
  EXPECT_EQ(45, logs[0]->duration);
  EXPECT_STREQ("/rec/old.mxf", logs[0]->origin);
  free(logs[0]);
  free(logs);
  EXPECT_EQ(0, vantrel_sched_item_del(url.c_str(), 1));
  // The id is gone after the first delete, so the second finds nothing.
  EXPECT_EQ(-2, vantrel_sched_item_del(url.c_str(), 1));
  // The log is read only after the service has ended, because its last line is written on the way
  // out.
  sched.stop();
  EXPECT_NE(std::string::npos, sched.log_text().find("Bye!"));
  EXPECT_EQ("", read_file(state / "current"));
}

}  // namespace
