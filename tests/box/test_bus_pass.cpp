// The scheduler pass as a table of situations: an injected clock and job
// launcher, so every decision is checked without sleeping or an engine.
#include <ctime>
#include <filesystem>
#include <sstream>
#include <thread>

#include "box_time.h"
#include "bus_async.h"
#include "bus_ply_ops.h"
#include "bus_test_support.h"

namespace {

struct Launch {
  char what;  // 'C' cue, 'P' play
  std::string media_id;
  bool forced;  // a play of an event that was not cued
};

std::vector<Launch> g_launched;
bool g_cue_finishes = true;
bool g_cue_fails = false;  // the engine refuses every cue
int64_t g_now = 0;

int fake_cue(bus*, vantrelbox_event* ev) {
  event_flags_clear(ev, EVENT_CUED | EVENT_CUE_FAILED);
  event_flags_set(ev, EVENT_CUE_SENT | (g_cue_fails ? EVENT_CUE_FAILED : g_cue_finishes ? EVENT_CUED : 0));
  g_launched.push_back({'C', ev->media_id, false});
  return 0;
}

int fake_play(bus*, vantrelbox_event* ev) {
  bool forced = !(event_flags(ev) & EVENT_CUED);
  event_flags_set(ev, EVENT_PLAY_SENT | EVENT_PLAYING);
  g_launched.push_back({'P', ev->media_id, forced});
  return 0;
}

const bus_launcher kFake = {fake_cue, fake_play};

int64_t today(const std::string& text) { return tc_text_on_day(text, utils_now_ms()); }

class Pass : public ::testing::Test {
 protected:
  void SetUp() override {
    g_launched.clear();
    g_cue_finishes = true;
    g_cue_fails = false;
    g_now = today("12:00:00:00");
    box_time_set_clock([] { return g_now; });
    make_bus();
  }
  void make_bus() {
    // A current playlist's name, which the as-run record goes with (never
    // started, the bus autosaves nothing).
    b_ = std::make_unique<TestBus>("http://127.0.0.1:1/RPC2", dir_.path(), "current.ply", 9);
    (*b_)->io_url = "http://127.0.0.1:1/RPC2";
    (*b_)->launcher = &kFake;
    (*b_)->arl_ext = "arl";
  }
  // The box died (nothing more of the old bus reaches a file) and starts
  // again on the same path: a new bus of the same index reads what the old
  // one owed. The number of lines owed.
  int restart() {
    b_.reset();
    make_bus();
    return bus_arl_restore(b_->get());
  }
  void TearDown() override {
    b_.reset();
    box_time_set_clock(nullptr);
  }
  // Events in, all of them known present, the bus running, the clock at now.
  void load(const std::vector<std::string>& lines, const std::string& now) {
    g_now = today(now);
    for (const auto& l : lines) b_->add(l);
    BusGuard g((*b_)->mutex);
    for (vantrelbox_event* e : (*b_)->ply_->items) event_flags_set(e, EVENT_PRESENT);
    (*b_)->f_running = 1;
  }
  void pass_at(int64_t now) {
    g_now = now;
    bus_ply_pass(b_->get(), now);
  }
  void pass_at(const std::string& text) { pass_at(today(text)); }
  std::vector<std::string> ids() {
    BusGuard g((*b_)->mutex);
    std::vector<std::string> v;
    for (vantrelbox_event* e : (*b_)->ply_->items) v.push_back(e->media_id);
    return v;
  }
  std::string launched() {
    std::string s;
    for (const Launch& l : g_launched) s += std::string(1, l.what) + l.media_id + (l.forced ? "!" : "") + " ";
    return s;
  }
  vantrelbox_event* ev(int i) { return (*b_)->ply_->items[static_cast<size_t>(i)]; }
  void on_air(int i) { event_flags_set(ev(i), EVENT_CUE_SENT | EVENT_CUED | EVENT_PLAY_SENT | EVENT_PLAYING); }
  std::string arl_text(int64_t start) {
    time_t t = static_cast<time_t>(start / 1000);
    struct tm tm {};
    localtime_r(&t, &tm);
    char name[32];
    snprintf(name, sizeof name, "%04d-%02d-%02d.arl", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
    return read_file(dir_ / name);
  }

  TempDir dir_;
  std::unique_ptr<TestBus> b_;
};

std::string line(const std::string& start, char mode, const std::string& dur, const std::string& id) {
  return ev_line(start, mode, "", "", dur, 'A', id);
}

TEST_F(Pass, LateFollowPlaylistResumesWithTheFirstEventAhead) {
  load({line("10:00:00:00", ' ', "00:05:00:00", "A"), line("", ' ', "00:05:00:00", "B"),
        line("", ' ', "00:05:00:00", "C")},
       "10:06:00:00");
  LogMark mark;
  pass_at("10:06:00:00");
  EXPECT_TRUE(mark.wait("bus_ply_proc: dropping FOLLOW outdated events range [0, 1] of {10:00:00:00, 10:05:00:00}"));
  EXPECT_EQ(std::vector<std::string>{"C"}, ids());
  EXPECT_EQ("CC ", launched());
  // The play is due 39 ms before the start; its job gets it 10 ms before
  // that and sends it when due.
  pass_at(today("10:10:00:00") - 50);
  EXPECT_EQ("CC ", launched());
  pass_at(today("10:10:00:00") - 49);
  EXPECT_EQ("CC PC ", launched());
}

TEST_F(Pass, FixedEventMissedAfterALateTakeIsDropped) {
  load({line("09:50:00:00", ' ', "00:15:00:00", "H"), line("10:00:00:00", 'F', "00:00:10:00", "F"),
        line("", ' ', "00:01:00:00", "Y"), line("", ' ', "00:01:00:00", "Z")},
       "09:55:00:00");
  on_air(0);
  LogMark mark;
  pass_at("10:00:30:00");
  EXPECT_TRUE(mark.wait("dropping FT events range [1, 2] of {10:00:00:00, 10:00:10:00}"));
  EXPECT_EQ((std::vector<std::string>{"H", "Z"}), ids());
  EXPECT_EQ('F', ev(1)->start_mode);
  EXPECT_EQ(today("10:01:10:00"), ev(1)->start);
}

TEST_F(Pass, ManualHeadWaitsWhileALaterFixedEventPlays) {
  load({line("10:00:00:00", 'M', "00:01:00:00", "M"), line("10:30:00:00", 'F', "00:01:00:00", "F")},
       "10:05:00:00");
  pass_at("10:05:00:00");
  EXPECT_EQ((std::vector<std::string>{"M", "F"}), ids());
  EXPECT_EQ("CF ", launched());
  pass_at("10:20:00:00");
  EXPECT_EQ("CF ", launched());
  pass_at(today("10:30:00:00") - 39);
  EXPECT_EQ("CF PF ", launched());
  EXPECT_EQ(std::vector<std::string>{"F"}, ids());
}

TEST_F(Pass, TakeOfAPlayingFirstEvent) {
  load({line("10:00:00:00", ' ', "00:10:00:00", "X"), line("", ' ', "00:10:00:00", "Y")}, "10:00:00:00");
  on_air(0);
  (*b_)->ply_->played_sys_id = ev(0)->sys_id;
  std::string x_line = vantrelbox_event_line(ev(0));
  int64_t x_start = ev(0)->start;
  ASSERT_EQ(0, bus_take(b_->get(), nullptr));
  pass_at("10:02:00:00");  // cues Y and waits for it without holding the bus
  EXPECT_EQ("CY ", launched());
  pass_at("10:02:00:01");
  EXPECT_EQ("CY PY ", launched());
  EXPECT_EQ(std::vector<std::string>{"Y"}, ids());
  EXPECT_EQ(today("10:02:00:01"), ev(0)->start);
  EXPECT_EQ(x_line + "\n", arl_text(x_start));
}

TEST_F(Pass, TakeNZeroOnlyRunsAndPastTheEndIsIgnored) {
  load({line("13:00:00:00", ' ', "00:10:00:00", "X"), line("", ' ', "00:10:00:00", "Y")}, "12:00:00:00");
  (*b_)->f_running = 0;
  ASSERT_EQ(0, bus_take_n(b_->get(), 0, nullptr));
  EXPECT_EQ(1, (*b_)->f_running);
  LogMark mark;
  ASSERT_EQ(0, bus_take_n(b_->get(), 2, nullptr));
  pass_at("12:00:00:00");
  EXPECT_TRUE(mark.wait("TAKE next_idx=2 ignored"));
  EXPECT_EQ((std::vector<std::string>{"X", "Y"}), ids());
  EXPECT_EQ("CX ", launched());  // the usual cue of the next event, nothing more
  TestBus empty;
  EXPECT_EQ(-2, bus_take_n(empty.get(), 0, nullptr));
  EXPECT_EQ(-2, bus_take(empty.get(), nullptr));
  EXPECT_EQ(-2, bus_fallback(empty.get(), nullptr));
}

TEST_F(Pass, OfTwoFixedEventsWithOneStartTheLowerWins) {
  load({line("10:00:00:00", 'M', "00:01:00:00", "M"), line("10:30:00:00", 'F', "00:01:00:00", "F1"),
        line("10:30:00:00", 'F', "00:01:00:00", "F2")},
       "10:05:00:00");
  pass_at("10:05:00:00");
  EXPECT_EQ("CF2 ", launched());
}

TEST_F(Pass, GapFillerRefillsTheGapBeforeTheNextFixedEvent) {
  load({line("10:00:00:00", 'G', "00:01:00:00", "G"), line("", ' ', "00:01:00:00", "A"),
        line("10:30:00:00", 'F', "00:01:00:00", "F")},
       "10:00:00:00");
  on_air(0);
  (*b_)->ply_->played_sys_id = ev(0)->sys_id;
  pass_at("10:00:30:00");
  EXPECT_EQ("CA ", launched());
  pass_at(today("10:01:00:00") - 39);
  EXPECT_EQ("CA PA ", launched());
  EXPECT_EQ((std::vector<std::string>{"A", "G", "F"}), ids());
  EXPECT_NE(std::string::npos, arl_text(today("10:00:00:00")).find("\tG\t"));
}

TEST_F(Pass, GapFillerRightBeforeAFixedEventOnAirIsNotCopied) {
  load({line("10:00:00:00", 'G', "00:01:00:00", "G"), line("10:01:00:00", 'F', "00:01:00:00", "F"),
        line("", ' ', "00:01:00:00", "B")},
       "10:00:00:00");
  on_air(0);
  (*b_)->ply_->played_sys_id = ev(0)->sys_id;
  pass_at("10:00:30:00");
  pass_at(today("10:01:00:00") - 39);
  EXPECT_EQ("CF PF ", launched());
  EXPECT_EQ((std::vector<std::string>{"F", "B"}), ids());
  pass_at("10:01:30:00");
  pass_at(today("10:02:00:00") - 39);
  EXPECT_NE(std::string::npos, arl_text(today("10:00:00:00")).find("\tF\t"));
}

TEST_F(Pass, LastEventLeavesFortyMillisecondsAfterItsEndThenTheBusPauses) {
  load({line("10:00:00:00", ' ', "00:00:10:00", "L")}, "09:59:00:00");
  pass_at("09:59:00:00");
  pass_at(today("10:00:00:00") - 39);
  EXPECT_EQ("CL PL ", launched());
  int64_t end = today("10:00:10:00");
  LogMark mark;
  pass_at(end + 40);
  EXPECT_EQ(1, (int)ids().size());
  pass_at(end + 41);
  EXPECT_TRUE(ids().empty());
  EXPECT_NE(std::string::npos, arl_text(today("10:00:00:00")).find("\tL\t"));
  pass_at(end + 42);
  EXPECT_TRUE(mark.wait("bus_ply_proc[9] bus paused"));
  EXPECT_EQ(0, (*b_)->f_running);
}

TEST_F(Pass, AsRunFilesFollowTheLocalDateOfTheStart) {
  load({line("23:59:59:00", ' ', "00:00:02:00", "late"), line("", ' ', "00:00:02:00", "early")}, "23:59:00:00");
  int64_t late = ev(0)->start, early = ev(1)->start;
  bus_ply_item2arl(b_->get(), 0);
  bus_ply_item2arl(b_->get(), 1);
  EXPECT_EQ(vantrelbox_event_line(ev(0)) + "\n", arl_text(late));
  EXPECT_EQ(vantrelbox_event_line(ev(1)) + "\n", arl_text(early));
}

// The as-run lines made under one hold reach the file once it ends, in
// the order they were made, also when several threads log at once; a
// failed append is logged.
TEST_F(Pass, AsRunLinesFollowTheHoldThatMadeThemInOrder) {
  load({line("10:00:00:00", ' ', "00:00:02:00", "one"), line("", ' ', "00:00:02:00", "two"),
        line("", ' ', "00:00:02:00", "three")},
       "09:59:00:00");
  const int64_t day = ev(0)->start;
  const std::string l0 = vantrelbox_event_line(ev(0)) + "\n", l2 = vantrelbox_event_line(ev(2)) + "\n";
  {
    BusGuard g((*b_)->mutex);
    bus_ply_item2arl(b_->get(), 2);
    bus_ply_item2arl(b_->get(), 0);
    EXPECT_EQ("", arl_text(day)) << "written under the bus lock";
  }
  EXPECT_EQ(l2 + l0, arl_text(day));

  std::string made = l2 + l0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int k = 0; k < 50; ++k) {
        BusGuard g((*b_)->mutex);
        int i = (t + k) % 3;
        bus_ply_item2arl(b_->get(), i);
        made += vantrelbox_event_line(ev(i)) + "\n";
      }
    });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(made, arl_text(day));

  (*b_)->path = (dir_ / "gone");
  LogMark mark;
  bus_ply_item2arl(b_->get(), 0);
  EXPECT_TRUE(mark.wait("bus_ply_item2arl: failed to append to file [" + (dir_ / "gone") + "/"));
}

// The log lines of a hold are queued once it ends, as one entry, and the
// holds of several threads log in the order they held the lock.
TEST_F(Pass, LogLinesFollowTheHoldThatMadeThemInOrder) {
  load({line("10:00:00:00", ' ', "00:00:02:00", "one")}, "09:59:00:00");
  LogMark mark;
  log_test_hold_writer(true);
  const int queued = log_test_queued();
  {
    BusGuard g((*b_)->mutex);
    log_msg(LOG_INFO, "hold line 1");
    {
      BusGuard inner((*b_)->mutex);
      log_msg(LOG_ERROR, "hold line 2");
    }
    EXPECT_EQ(queued, log_test_queued()) << "queued under the bus lock";
  }
  EXPECT_EQ(queued + 1, log_test_queued());
  std::string made;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int k = 0; k < 50; ++k) {
        BusGuard g((*b_)->mutex);
        std::string text = "hold order " + std::to_string(t) + "." + std::to_string(k);
        log_msg(LOG_INFO, "%s", text.c_str());
        made += text + "\n";
      }
    });
  for (std::thread& t : threads) t.join();
  log_test_hold_writer(false);
  ASSERT_TRUE(mark.wait("hold order", 10000, 200));
  std::string seen;
  int first = -1, second = -1, at = 0;
  std::stringstream text(mark.since());
  for (std::string l; std::getline(text, l); ++at) {
    if (l.find("hold order ") != std::string::npos) seen += l.substr(l.find("hold order ")) + "\n";
    if (l.find("] hold line 1") != std::string::npos) first = l.rfind("  [", 0) == 0 ? at : -2;
    if (l.find("] hold line 2") != std::string::npos) second = l.rfind("! [", 0) == 0 ? at : -2;
  }
  EXPECT_EQ(made, seen);
  EXPECT_GE(first, 0);
  EXPECT_EQ(first + 1, second) << "each line with its kind, in order";
}

// Jobs the scheduler is done with let go of their live events under the
// bus lock and are joined and freed once it is released.
TEST_F(Pass, FinishedJobsAreFreedAfterTheBusLockIsReleased) {
  load({line("13:00:00:00", ' ', "00:00:10:00", "first")}, "12:00:00:00");
  const int refs = ev(0)->refs;
  for (int k = 0; k < 3; ++k) {
    {
      BusGuard g((*b_)->mutex);
      // Toward an engine that refuses the connection.
      ASSERT_EQ(0, bus_async_cue(b_->get(), ev(0)));
    }
    bus_async_wait((*b_)->last_job);
  }
  {
    BusGuard g((*b_)->mutex);
    EXPECT_EQ(refs + 3, ev(0)->refs);
    bus_async* newest = (*b_)->last_job;
    bus_async* older = newest->prev;
    ASSERT_EQ(0, bus_async_retire(b_->get(), &newest->prev));
    EXPECT_EQ(nullptr, newest->prev);
    EXPECT_EQ(refs + 1, ev(0)->refs) << "the live event is let go under the lock";
    EXPECT_EQ(nullptr, older->event);
    EXPECT_EQ(nullptr, older->prev->event);
    EXPECT_TRUE(older->thread.joinable()) << "joined after the release";
    EXPECT_EQ(-22, bus_async_retire(b_->get(), &newest->prev));
  }
  {
    std::lock_guard<std::mutex> j((*b_)->job_start_lock);
    EXPECT_TRUE((*b_)->jobs_retired.empty());
  }
  BusGuard g((*b_)->mutex);
  EXPECT_EQ(0, bus_async_clean(&(*b_)->last_job));
  EXPECT_EQ(refs, ev(0)->refs);
}

// A job's thread is made once the bus lock is released, not under it.
TEST_F(Pass, JobThreadStartsAfterTheBusLockIsReleased) {
  load({line("13:00:00:00", ' ', "00:00:10:00", "first")}, "12:00:00:00");
  {
    BusGuard g((*b_)->mutex);
    ASSERT_EQ(0, bus_async_cue(b_->get(), ev(0)));
    EXPECT_TRUE(event_flags(ev(0)) & EVENT_CUE_SENT);
    std::lock_guard<std::mutex> d((*b_)->last_job->done_lock);
    EXPECT_FALSE((*b_)->last_job->thread.joinable());
  }
  // Toward an engine that refuses the connection.
  EXPECT_TRUE(b_->wait_flags(0, EVENT_CUE_FAILED, EVENT_CUE_FAILED));
  bus_async_wait((*b_)->last_job);
  BusGuard g((*b_)->mutex);
  EXPECT_TRUE((*b_)->last_job->thread.joinable());
  EXPECT_EQ(0, bus_async_clean(&(*b_)->last_job));
}

TEST_F(Pass, FallbackPlaysAheadOfTheInterruptedEvent) {
  write_ply(dir_ / "fallback.ply", {line("00:00:00:00", ' ', "00:01:00:00", "F1"), line("00:01:00:00", ' ', "00:01:00:00", "F2")});
  load({line("10:00:00:00", ' ', "00:10:00:00", "X"), line("", ' ', "00:10:00:00", "Y")}, "10:00:00:00");
  on_air(0);
  (*b_)->ply_->played_sys_id = ev(0)->sys_id;
  int64_t x_start = ev(0)->start;
  ASSERT_EQ(0, bus_fallback(b_->get(), nullptr));
  LogMark mark;
  bus_ply_fallback_load(b_->get());
  EXPECT_TRUE(mark.wait("bus_ply_proc: FALLBACK happens, path=[" + dir_.path() + "/fallback.ply], r=2"));
  pass_at("10:01:00:00");
  EXPECT_EQ((std::vector<std::string>{"X", "F1", "F2", "X", "Y"}), ids());
  EXPECT_EQ("", launched());  // F1's presence is not known yet
  event_flags_set(ev(1), EVENT_PRESENT);
  pass_at("10:01:01:00");
  pass_at("10:01:01:01");
  EXPECT_EQ((std::vector<std::string>{"F1", "F2", "X", "Y"}), ids());
  EXPECT_EQ("CF1 PF1 ", launched());
  EXPECT_NE(std::string::npos, arl_text(x_start).find("\tX\t"));
}

TEST_F(Pass, MissingFallbackFileChangesNothing) {
  load({line("13:00:00:00", ' ', "00:10:00:00", "X")}, "12:00:00:00");
  ASSERT_EQ(0, bus_fallback(b_->get(), nullptr));
  LogMark mark;
  bus_ply_fallback_load(b_->get());
  EXPECT_TRUE(mark.wait("FALLBACK happens, path=[" + dir_.path() + "/fallback.ply], r=-2"));
  pass_at("12:00:00:00");
  EXPECT_EQ(std::vector<std::string>{"X"}, ids());
  EXPECT_EQ(-1, (*b_)->fallback_target);
}

TEST_F(Pass, TakeOfACueThatNeverEndsPlaysAfterFiveSeconds) {
  load({line("10:00:00:00", ' ', "00:10:00:00", "X"), line("", ' ', "00:10:00:00", "Y")}, "10:00:00:00");
  on_air(0);
  g_cue_finishes = false;
  ASSERT_EQ(0, bus_take(b_->get(), nullptr));
  int64_t t0 = today("10:02:00:00");
  pass_at(t0);
  EXPECT_EQ("CY ", launched());
  // Meanwhile the bus is free for everybody else.
  std::thread other([&] { EXPECT_EQ(2, TestBus::count_of(b_->get())); });
  other.join();
  pass_at(t0 + 4999);
  EXPECT_EQ("CY ", launched());
  pass_at(t0 + 5000);
  EXPECT_EQ("CY PY! ", launched());
}

TEST_F(Pass, UnknownEventIsReportedOnce) {
  load({line("13:00:00:00", ' ', "00:10:00:00", "U")}, "12:00:00:00");
  event_flags_clear(ev(0), EVENT_PRESENT);
  LogMark mark;
  for (int i = 0; i < 1000; ++i) pass_at(today("12:00:00:00") + i);
  EXPECT_EQ("", launched());
  ASSERT_TRUE(mark.wait("_send_cue: item not exist nor absent"));
  EXPECT_EQ(1, mark.count("_send_cue: item not exist nor absent"));
}

// A cue the engine refused (a restarted engine comes back empty) goes to
// it again once a second while the event's start is ahead; once the play
// is due, the play goes as before.
TEST_F(Pass, FailedCueIsSentAgainOnceASecondWhileTheStartIsAhead) {
  struct Row {
    const char* what;
    const char* start;
    bool fails;
    std::vector<int64_t> passes;  // ms after 12:00:00:00
    const char* launched;
    int retries;  // log lines of a cue sent again
  };
  const Row rows[] = {
      {"sent again a second after the failure was seen", "12:00:10:00", true, {0, 1, 1000, 1001}, "CX CX ", 1},
      {"not more often", "12:00:10:00", true, {0, 1, 1001, 1002, 1500, 2000, 2001, 2002, 2500}, "CX CX CX ", 2},
      {"not once the play is due", "12:00:01:00", true, {0, 1, 950, 951, 1001, 2500}, "CX PX! ", 0},
      {"the last retry close before the play", "12:00:01:02", true, {0, 1, 1001, 1011, 1041}, "CX CX PX! ", 1},
      {"a cue that went through is not sent again", "12:00:10:00", false, {0, 1, 1001, 5000}, "CX ", 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    TearDown();
    SetUp();
    load({line(r.start, ' ', "00:00:10:00", "X")}, "12:00:00:00");
    g_cue_fails = r.fails;
    LogMark mark;
    for (int64_t t : r.passes) pass_at(today("12:00:00:00") + t);
    EXPECT_EQ(r.launched, launched());
    const std::string again = std::string("bus_ply_proc: CUE of event idx=0 at ") + r.start + " failed, sending it again";
    if (r.retries > 0) {
      EXPECT_TRUE(mark.wait(again, 10000, r.retries));
    }
    EXPECT_EQ(r.retries, mark.count(again));
  }
}

// The scheduler thread skips the locked pass while bus_ply_pass_quiet says
// nothing could be decided: walked millisecond by millisecond through
// follow, fixed, manual and last events, a failing cue and a take, every
// pass it would skip decides nothing and leaves the remaining time as the
// quiet check gave it, and the skips do happen between the decisions.
TEST_F(Pass, QuietPassesDecideNothing) {
  struct Row {
    const char* what;
    std::vector<std::string> lines;
    bool fails;
    int64_t take_at;  // ms after 12:00:00:00 a take is asked for, -1 none
    const char* launched;
  };
  const Row rows[] = {
      {"follow events to the last one's end",
       {line("12:00:01:00", ' ', "00:00:01:00", "A"), line("", ' ', "00:00:01:00", "B"),
        line("", ' ', "00:00:01:00", "C")},
       false, -1, "CA PA CB PB CC PC "},
      {"a fixed event cuts in, a late follow one drops",
       {line("12:00:01:00", ' ', "00:00:02:00", "A"), line("12:00:02:00", 'F', "00:00:01:00", "F"),
        line("", ' ', "00:00:01:00", "B")},
       false, -1, "CA PA CF PF CB PB "},
      {"a failing cue is sent again until the play",
       {line("12:00:03:00", ' ', "00:00:01:00", "X")}, true, -1, "CX CX CX PX! "},
      {"a manual event waits for its take",
       {line("12:00:01:00", 'M', "00:00:01:00", "M"), line("", ' ', "00:00:01:00", "A")}, false, 2500,
       "CM PM CA PA "},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    TearDown();
    SetUp();
    load(r.lines, "12:00:00:00");
    g_cue_fails = r.fails;
    bus* b = b_->get();
    const int64_t t0 = today("12:00:00:00");
    int quiet = 0;
    for (int64_t t = t0; t < t0 + 5000; ++t) {
      if (t == t0 + r.take_at) bus_take(b, nullptr);
      bool q = bus_ply_pass_quiet(b, t);
      int64_t remain = b->curr_remain;
      size_t launches = g_launched.size();
      int amend = b->ply_->amend;
      std::vector<std::string> before = ids();
      pass_at(t);
      if (!q) continue;
      ++quiet;
      ASSERT_EQ(launches, g_launched.size()) << "at +" << t - t0 << " ms";
      ASSERT_EQ(before, ids()) << "at +" << t - t0 << " ms";
      ASSERT_EQ(amend, b->ply_->amend) << "at +" << t - t0 << " ms";
      ASSERT_EQ(remain, b->curr_remain) << "at +" << t - t0 << " ms";
    }
    EXPECT_EQ(r.launched, launched());
    EXPECT_GT(quiet, 4000) << "passes that would take the lock for nothing";
  }
}

// A cue job reads its own copy of the events: taken under the bus lock, it
// shares the texts instead of duplicating them, and the bus's later
// rewrites of its events never reach it.
TEST_F(Pass, CueJobCopySharesTextsTheBusLaterRewrites) {
  const std::string title(3000, 't');
  load({ev_line("13:00:00:00", ' ', "", "", "00:00:10:00", 'A', "first", title, std::string(500, 's')),
        ev_line("", ' ', "", "", "00:00:10:00", 'B', "second", title + "2"),
        ev_line("", ' ', "", "", "00:00:10:00", 'A', "third", title + "3")},
       "12:00:00:00");
  {
    BusGuard g((*b_)->mutex);
    // The real job, toward an engine that refuses the connection.
    ASSERT_EQ(0, bus_async_cue(b_->get(), ev(0)));
    const bus_async* job = (*b_)->last_job;
    ASSERT_TRUE(job && job->content && job->ply_);
    ASSERT_EQ(3, job->ply_->count());
    EXPECT_EQ(ev(0)->title.data(), job->content->title.data());
    EXPECT_EQ(ev(0)->second_id.data(), job->content->second_id.data());
    for (int i = 0; i < 3; ++i) EXPECT_EQ(ev(i)->title.data(), job->ply_->items[static_cast<size_t>(i)]->title.data());
    // The bus's own rewrites under the lock replace its pointers only.
    ev(0)->title = "retitled";
    ev(0)->start_time = "13:00:01:00";
    ev(1)->title += "!";
    EXPECT_EQ(title, job->content->title);
    EXPECT_EQ("13:00:00:00", job->content->start_time);
    EXPECT_EQ(title + "2", job->ply_->items[1]->title);
  }
  EXPECT_TRUE(b_->wait_flags(0, EVENT_CUE_FAILED, EVENT_CUE_FAILED));
  // The bus never started: its jobs end here, as bus_stop ends them.
  bus_async_wait((*b_)->last_job);
  BusGuard g((*b_)->mutex);
  EXPECT_EQ(0, bus_async_clean(&(*b_)->last_job));
}

// The event on air when the box dies owes its line: the record the
// autosave thread writes as soon as the play was sent keeps it, and after
// the restart the line is written once, when the event is dropped as
// outdated, before the line of the next event. A line that reached the
// as-run file before the death is never written again, and an event whose
// play was never sent gets none.
TEST_F(Pass, EventOnAirWhenTheBoxDiesGetsItsLineOnceAfterTheRestart) {
  const std::vector<std::string> lines = {line("10:00:00:00", ' ', "00:00:02:00", "X"),
                                          line("", ' ', "00:00:02:00", "Y"), line("", ' ', "00:00:02:00", "Z")};
  load(lines, "09:59:59:00");
  pass_at("09:59:59:00");
  EXPECT_EQ(0, bus_arl_record_pass(b_->get())) << "a cue owes nothing";
  pass_at(today("10:00:00:00") - 49);
  ASSERT_EQ("CX PX ", launched());
  const std::string x = vantrelbox_event_line(ev(0)) + "\n";
  const int64_t day = ev(0)->start;
  EXPECT_EQ(1, bus_arl_record_pass(b_->get()));
  EXPECT_EQ("", arl_text(day));

  // Started again at 10:00:01 with the autosaved playlist, X still in it.
  ASSERT_EQ(1, restart());
  load(lines, "10:00:01:00");
  LogMark mark;
  pass_at("10:00:01:00");
  EXPECT_TRUE(mark.wait("dropping FOLLOW outdated events range [0, 0]"));
  EXPECT_EQ(x, arl_text(day));
  pass_at(today("10:00:02:00") - 49);
  ASSERT_EQ("CX PX CY PY ", launched());
  const std::string y = vantrelbox_event_line(ev(0)) + "\n";
  EXPECT_TRUE(mark.wait("_send_play: nothing to send to as run log"));
  EXPECT_EQ(x, arl_text(day)) << "X once";
  EXPECT_EQ(1, bus_arl_record_pass(b_->get()));

  // Dead again with Y on air, this time in the instant after Z's play
  // appended Y's line and before the record was written again: the
  // record on disk still owes Y, whose line the file already holds.
  pass_at(today("10:00:02:00"));
  pass_at(today("10:00:04:00") - 49);
  ASSERT_EQ("CX PX CY PY CZ PZ ", launched());
  EXPECT_EQ(x + y, arl_text(day));
  EXPECT_EQ(0, restart()) << "Y's line is in the file";
  load({lines[2]}, "10:00:07:00");
  pass_at("10:00:07:00");
  EXPECT_EQ(x + y, arl_text(day)) << "nothing written twice";
  // The record that owed what the file holds is dropped.
  EXPECT_EQ(1, bus_arl_record_pass(b_->get()));
  EXPECT_FALSE(std::filesystem::exists(bus_arl_record_path(b_->get())));
  EXPECT_EQ(0, restart());
  EXPECT_EQ(x + y, arl_text(day));
}

// ClosePlaylist while an event plays writes its line then; the playlist
// loaded after it plays on, and its first play owes nothing for the
// closed event.
TEST_F(Pass, ClosedPlaylistWritesTheLineOfTheEventOnAir) {
  load({line("10:00:00:00", ' ', "00:00:10:00", "X"), line("", ' ', "00:00:10:00", "Y")}, "09:59:59:00");
  pass_at("09:59:59:00");
  pass_at(today("10:00:00:00") - 49);
  ASSERT_EQ("CX PX ", launched());
  const std::string x = vantrelbox_event_line(ev(0)) + "\n";
  const int64_t day = ev(0)->start;
  vantrelbox_state st;
  ASSERT_EQ(0, bus_ply_close(b_->get(), &st));
  EXPECT_EQ(0, st.count);
  EXPECT_EQ(x, arl_text(day));

  load({line("10:00:30:00", ' ', "00:00:10:00", "W")}, "10:00:20:00");
  LogMark mark;
  pass_at("10:00:20:00");
  pass_at(today("10:00:30:00") - 49);
  ASSERT_EQ("CX PX CW PW ", launched());
  EXPECT_TRUE(mark.wait("_send_play: nothing to send to as run log"));
  const std::string w = vantrelbox_event_line(ev(0)) + "\n";
  pass_at(today("10:00:40:00") + 41);
  EXPECT_EQ(x + w, arl_text(day));
}

}  // namespace

// The play job's SeekTo goes twice the longest recent round trip ahead of
// its Play: the bus's first plays, with no trip measured yet, lead by the
// bound rather than not at all (the first Play would wait a whole trip).
TEST(PlayJob, SeekToLeadIsTwiceTheLongestRecentTripAndTheBoundBeforeAnyIsMeasured) {
  bus* b = nullptr;
  ASSERT_EQ(bus_new(&b), 0);
  EXPECT_EQ(bus_async_seek_lead_us(b), BUS_SEEK_LEAD_MAX_US);
  bus_async_note_seek_us(b, 1500);
  EXPECT_EQ(bus_async_seek_lead_us(b), BUS_SEEK_LEAD_MAX_US) << "seven of eight trips not measured yet";
  for (int i = 0; i < 7; ++i) bus_async_note_seek_us(b, 900);
  EXPECT_EQ(bus_async_seek_lead_us(b), 3000);
  bus_async_note_seek_us(b, 2500);
  EXPECT_EQ(bus_async_seek_lead_us(b), BUS_SEEK_LEAD_MAX_US) << "a long trip leads by the bound";
  for (int i = 0; i < 8; ++i) bus_async_note_seek_us(b, 700);
  EXPECT_EQ(bus_async_seek_lead_us(b), 1400) << "the long trip ages out";
  bus_async_note_seek_us(b, 0);
  EXPECT_EQ(bus_async_seek_lead_us(b), 1400) << "a trip under the clock's resolution is a measured one";
  bus_destroy(&b);
}
