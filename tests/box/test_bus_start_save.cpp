// Start, stop, autosave and state of a bus, with no library behind it (a
// free port: its events stay unknown and change nothing by themselves).
#include <sys/stat.h>

#include <optional>

#include "box_time.h"
#include "bus_test_support.h"
#include "tc_timecode.h"

namespace {

std::string nowhere() { return "http://127.0.0.1:" + std::to_string(test_free_port()) + "/RPC2"; }

std::vector<std::string> three_events() {
  return {ev_line("10:00:00:00", ' ', "", "", "00:00:10:00", 'A', "clip1"),
          ev_line("10:00:10:00", ' ', "", "", "00:00:10:00", 'A', "clip2"),
          ev_line("10:00:20:00", ' ', "", "", "00:00:10:00", 'A', "clip3")};
}

struct FileId {
  ino_t ino = 0;
  timespec mtime{};
  bool operator==(const FileId& o) const {
    return ino == o.ino && mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec;
  }
};

FileId file_id(const std::string& path) {
  struct stat st;
  FileId id;
  if (stat(path.c_str(), &st) == 0) id.ino = st.st_ino, id.mtime = st.st_mtim;
  return id;
}

// Every line of the file is whole and parses.
int whole_lines(const std::string& text) {
  if (!text.empty() && text.back() != '\n') return -1;
  int n = 0;
  for (size_t p = 0; p < text.size();) {
    size_t e = text.find('\n', p);
    vantrelbox_event* ev = vantrelbox_event_parse_line(text.substr(p, e - p));
    if (!ev) return -1;
    vantrelbox_event_unref(&ev);
    ++n;
    p = e + 1;
  }
  return n;
}

TEST(BusStart, CurrentFileDecidesRunningOrPaused) {
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    bool write;
    int count;
    int running;
  } cases[] = {
      {"three events", three_events(), true, 3, 1},
      {"empty file", {}, true, 0, 0},
      {"missing file", {}, false, 0, 0},
      {"unreadable lines", {"garbage that is long enough to be read as a line"}, true, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    if (c.write) write_ply(dir / "current.ply", c.lines);
    std::string before = read_file(dir / "current.ply");
    LogMark mark;
    {
      TestBus b(nowhere(), dir.path(), "current.ply", 1);
      b.start();
      vantrelbox_state st = b.state();
      EXPECT_EQ(c.count, st.count);
      // Without an engine the scheduler pauses a running bus at once, and
      // says so; a bus that never ran is never paused.
      if (c.running) {
        EXPECT_TRUE(mark.wait("bus_ply_proc[1] bus paused"));
      } else {
        EXPECT_EQ(0, st.f_running);
      }
      if (!c.running) {
        EXPECT_TRUE(mark.wait("bus_start[1] current playlist")) << mark.since();
        // Nothing changed: the file is left as it was, missing or not.
        EXPECT_EQ(before, read_file(dir / "current.ply"));
      }
    }
    // bus_stop returned only after each thread said it finished.
    ASSERT_TRUE(mark.wait("bus_stop[1] exiting"));
    std::string log = mark.since();
    for (const char* t : {"bus_save_proc[1]", "bus_lib_proc_state[1]", "bus_lib_proc_queue[1]", "bus_ply_proc[1]"}) {
      EXPECT_NE(std::string::npos, log.find(std::string(t) + " started")) << t;
      EXPECT_NE(std::string::npos, log.find(std::string(t) + " finished")) << t;
    }
    EXPECT_LT(log.find("bus_lib_proc_queue[1] finished"), log.find("bus_stop[1] exiting"));
    if (!c.running) {
      EXPECT_EQ(before, read_file(dir / "current.ply"));
      EXPECT_EQ(0, mark.count("bus_ply_proc[1] bus paused"));
    }
  }
}

TEST(BusStart, NoCurrentNameMeansNoLoadAndNoAutosave) {
  TempDir dir;
  LogMark mark;
  TestBus b(nowhere(), dir.path(), "", 2);
  b.start();
  b.add(ev_line("10:00:00:00", ' ', "", "", "00:00:10:00", 'A', "clip1"));
  ASSERT_TRUE(mark.wait("bus_save_proc[2] finished"));
  b.stop();
  EXPECT_EQ(1, mark.count("bus_start[2] no current playlist given"));
  EXPECT_EQ(0, mark.count("saving"));
  EXPECT_EQ("", program_output({"ls", "-A", dir.path()}));
}

TEST(BusAutosave, WritesOnlyChangesAndTheLastOneBeforeStop) {
  TempDir dir;
  const std::string file = dir / "current.ply";
  write_ply(file, three_events());
  LogMark mark;
  TestBus b(nowhere(), dir.path(), "current.ply", 4);
  b.start();
  // The load moved the counter: the first pass writes the playlist back.
  ASSERT_TRUE(mark.wait("bus_save_proc[4] saving done"));
  FileId first = file_id(file);
  EXPECT_EQ(3, whole_lines(read_file(file)));
  // Unchanged for five seconds: never rewritten.
  std::this_thread::sleep_for(std::chrono::seconds(5));
  EXPECT_TRUE(first == file_id(file));
  EXPECT_EQ(1, mark.count("bus_save_proc[4] saving done"));
  // A change reaches the file on the next pass, in whole lines.
  b.add(ev_line("10:00:30:00", ' ', "", "", "00:00:10:00", 'A', "clip4"));
  ASSERT_TRUE(test_wait_for([&] { return whole_lines(read_file(file)) == 4; }, 5000));
  // The last change before the stop is in the file.
  b.add(ev_line("10:00:40:00", ' ', "", "", "00:00:10:00", 'A', "clip5"));
  b.stop();
  EXPECT_EQ(5, whole_lines(read_file(file)));
  EXPECT_NE(std::string::npos, read_file(file).find("\tclip5\t"));
}

TEST(BusAutosave, FailedSaveKeepsTheOldFileAndIsRetried) {
  TempDir dir;
  const std::string file = dir / "current.ply";
  write_ply(file, three_events());
  LogMark mark;
  TestBus b(nowhere(), dir.path(), "current.ply", 5);
  b.start();
  ASSERT_TRUE(mark.wait("bus_save_proc[5] saving done"));
  const std::string saved = read_file(file);

  // Room for the log, not for the grown playlist.
  struct stat log_st;
  stat(bus_test_log_path().c_str(), &log_st);
  std::optional<FileSizeLimit> limit;
  limit.emplace(static_cast<rlim_t>(std::max<off_t>(log_st.st_size, static_cast<off_t>(saved.size()))) + 64 * 1024);
  ASSERT_TRUE(limit->set());
  {
    BusGuard g(b->mutex);
    for (int i = 0; i < 40; ++i)
      ply_insert_line(b->ply_, ev_line("", ' ', "", "", "00:00:01:00", 'A', "big", std::string(4000, 'x')), -1);
    bus_ply_start_time_recalc(b->ply_);
  }
  bool failed = mark.wait("bus_save_proc[5] saving [" + file + "] failed, r=-27", 10000);
  int amend = b->ply_->amend;
  std::string during = read_file(file);
  limit.reset();
  ASSERT_TRUE(failed) << mark.since();
  EXPECT_EQ(saved, during);
  // Limit raised: the next pass writes it, with no further change.
  ASSERT_TRUE(test_wait_for([&] { return whole_lines(read_file(file)) == 43; }, 5000));
  EXPECT_EQ(amend, b->ply_->amend);
}

TEST(BusState, CountsTimesAndLists) {
  static int64_t now = 0;
  box_time_set_clock([] { return now; });
  now = tc_text_on_day("10:00:05:00", utils_now_ms());
  TestBus b;
  b.add(ev_line("10:00:00:00", ' ', "", "", "00:00:10:00", 'A', "clip1"));
  b.add(ev_line("", ' ', "00:00:00:00", "00:00:05:00", "00:00:04:00", 'A', "clip2"));
  vantrelbox_state st = b.state();
  EXPECT_EQ(0, st.f_running);
  EXPECT_EQ(2, st.count);
  EXPECT_EQ(b->ply_->amend, st.amend);
  EXPECT_STREQ("10:00:05:00", st.time);
  for (int64_t v : st.er) EXPECT_EQ(0, v);
  // 10:00:00 + 10 s + 4 s ends at 10:00:14.
  EXPECT_STREQ("00:00:09:00", st.ply_remain);
  EXPECT_STREQ("", st.curr_remain);
  EXPECT_EQ(2, st.lib_queued_count);
  EXPECT_EQ(0, st.lib_absent_count + st.lib_present_count);
  {
    BusGuard g(b->mutex);
    b->curr_remain = -1500;
    bus_event_checks_set(b.get(), b->ply_->items[0], EVENT_RANGE_ERROR);
    bus_event_checks_set(b.get(), b->ply_->items[1], EVENT_SUBCLIP);
  }
  st = b.state();
  EXPECT_STREQ("-00:00:01:13", st.curr_remain);
  EXPECT_EQ(1, st.ply_stat_flag_range);
  EXPECT_EQ(1, st.ply_stat_flag_subclip);
  b->curr_remain = 40;
  now += 20000;
  st = b.state();
  EXPECT_STREQ("+00:00:00:01", st.curr_remain);
  EXPECT_STREQ("", st.ply_remain);
  EXPECT_STREQ("10:00:25:00", st.time);
  box_time_set_clock(nullptr);
}

}  // namespace
