#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <chrono>
#include <regex>
#include <thread>

#include "log.h"
#include "test_support.h"

namespace {

std::atomic<int64_t> g_fake_now{0};

// Waits until the log file holds `needle` (the writer works asynchronously).
bool wait_for_text(const std::string& path, const std::string& needle) {
  for (int i = 0; i < 2000; ++i) {
    if (read_file(path).find(needle) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream ss(text);
  std::string l;
  while (std::getline(ss, l)) out.push_back(l);
  return out;
}

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_test_set_clock(nullptr);
    log_set_echo(0);
    log_set_level(20);
  }
  void TearDown() override {
    log_test_hold_writer(false);
    log_close();
    log_test_set_clock(nullptr);
    log_set_echo(1);
  }
  TempDir dir;
};

TEST_F(LogTest, LineFormatsAndLevels) {
  std::string path = dir / "a.log";
  log_open(path.c_str(), 86400);
  log_msg(1, "error %d", 1);
  log_msg(2, "diag");
  log_msg(0, "info");
  log_msg(7, "other");
  log_level_msg(20, "file.cpp", 42, "func", "level %s", "twenty");
  log_level_msg(21, "file.cpp", 43, "func", "level twenty-one");
  log_close();
  auto lines = lines_of(read_file(path));
  ASSERT_EQ(lines.size(), 5u);
  const std::regex msg(R"(^(! |\? |  )\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] (.*)$)");
  const char* prefixes[] = {"! ", "? ", "  ", "  "};
  const char* texts[] = {"error 1", "diag", "info", "other"};
  for (int i = 0; i < 4; ++i) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[i], m, msg)) << lines[i];
    EXPECT_EQ(m[1].str(), prefixes[i]);
    EXPECT_EQ(m[2].str(), texts[i]);
  }
  EXPECT_TRUE(std::regex_match(lines[4],
                               std::regex(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} \[file\.cpp:42:func\] level twenty$)")))
      << lines[4];
}

TEST_F(LogTest, GatheredLinesReadAsSingleOnes) {
  // Lines gathered under a lock and queued at once read as log_msg writes
  // them, each with its own kind, in order between the lines around them.
  std::string path = dir / "g.log";
  log_open(path.c_str(), 86400);
  log_msg(0, "before");
  {
    LogLines lines;
    lines.line(LOG_ERROR) += "object=[a]";
    lines.line(LOG_INFO) += "unregistred queued [a]";
    lines.line(LOG_DIAG);
    lines.line(LOG_INFO) += "last";
  }
  LogLines none;
  none.flush();
  log_msg(1, "after");
  log_close();
  auto lines = lines_of(read_file(path));
  ASSERT_EQ(lines.size(), 6u);
  const std::regex msg(R"(^(! |\? |  )\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] (.*)$)");
  const char* prefixes[] = {"  ", "! ", "  ", "? ", "  ", "! "};
  const char* texts[] = {"before", "object=[a]", "unregistred queued [a]", "", "last", "after"};
  for (int i = 0; i < 6; ++i) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[i], m, msg)) << lines[i];
    EXPECT_EQ(m[1].str(), prefixes[i]);
    EXPECT_EQ(m[2].str(), texts[i]);
  }
}

TEST_F(LogTest, GatheredLinesAreCutAsSingleOnesAndBatchesFollowEachOther) {
  // A gathered text longer than log_msg keeps is cut as log_msg cuts it;
  // the lines around it stay whole. Large batches one after another (their
  // buffers reused) each read complete and in order.
  std::string path = dir / "cut.log";
  log_open(path.c_str(), 86400);
  const std::string huge(200000, 'x');
  log_msg(0, "%s", huge.c_str());
  {
    LogLines lines;
    lines.line(LOG_INFO) += "short";
    lines.line(LOG_ERROR) += huge;
    lines.line(LOG_INFO) += "after";
  }
  for (int batch = 0; batch < 3; ++batch) {
    LogLines lines;
    lines.reserve(5000, 5000 * 16);
    for (int i = 0; i < 5000; ++i) lines.line(LOG_INFO) += "b" + std::to_string(batch) + " " + std::to_string(i);
  }
  log_close();
  auto lines = lines_of(read_file(path));
  ASSERT_EQ(4u + 15000u, lines.size());
  const size_t head = 28;  // kind and time
  EXPECT_EQ(lines[0].size(), lines[2].size());
  EXPECT_EQ(lines[2].substr(0, 2), "! ");
  EXPECT_EQ(lines[2].substr(head), huge.substr(0, lines[0].size() - head));
  EXPECT_EQ(lines[1].substr(head), "short");
  EXPECT_EQ(lines[3].substr(head), "after");
  for (int batch = 0; batch < 3; ++batch)
    for (int i = 0; i < 5000; i += 1249)
      EXPECT_EQ(lines[4 + static_cast<size_t>(batch * 5000 + i)].substr(head),
                "b" + std::to_string(batch) + " " + std::to_string(i));
}

TEST_F(LogTest, LineBreaksInsideAMessageAreEscaped) {
  // A text from a request that holds CR or LF never starts a line of its
  // own: every front end writes them as "\r" and "\n", one message one line.
  std::string path = dir / "esc.log";
  log_open(path.c_str(), 86400);
  const std::string forged = "title\n! [2000-01-01 00:00:00.000] FORGED";
  const std::string escaped = "title\\n! [2000-01-01 00:00:00.000] FORGED";
  log_msg(LOG_INFO, "object=[%s]", forged.c_str());
  log_msg(LOG_ERROR, "a\r\nb\rc\n");
  log_level_msg(0, "file.cpp", 7, "func", "lvl %s", forged.c_str());
  {
    LogLines lines;
    lines.line(LOG_INFO) += "kept " + forged;
    lines.line(LOG_ERROR) += "plain";
    lines.line(LOG_DIAG) += "\r\n";
  }
  // An escaped message is cut at the same bound as any other, never
  // between the two characters of an escape.
  const std::string breaks(200000, '\n');
  log_msg(LOG_INFO, "%s", breaks.c_str());
  log_msg(LOG_INFO, "x%s", breaks.c_str());
  log_msg(LOG_INFO, "%s", std::string(200000, 'y').c_str());
  log_close();
  auto lines = lines_of(read_file(path));
  ASSERT_EQ(9u, lines.size()) << read_file(path).substr(0, 2000);
  const size_t head = 28;
  EXPECT_EQ(lines[0].substr(head), "object=[" + escaped + "]");
  EXPECT_EQ(lines[1].substr(0, 2), "! ");
  EXPECT_EQ(lines[1].substr(head), "a\\r\\nb\\rc\\n");
  EXPECT_TRUE(std::regex_match(lines[2], std::regex(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} \[file\.cpp:7:func\] lvl .*)")));
  EXPECT_EQ(lines[2].substr(lines[2].find("] lvl ") + 6), escaped);
  EXPECT_EQ(lines[3].substr(head), "kept " + escaped);
  EXPECT_EQ(lines[4].substr(head), "plain");
  EXPECT_EQ(lines[5].substr(0, 2), "? ");
  EXPECT_EQ(lines[5].substr(head), "\\r\\n");
  // Whole escapes only: as long as the plain line, or one byte short.
  const size_t full = lines[8].size() - head;
  const std::string only_breaks = lines[6].substr(head), after_x = lines[7].substr(head);
  EXPECT_LE(only_breaks.size(), full);
  EXPECT_GE(only_breaks.size(), full - 1);
  EXPECT_EQ(only_breaks.size() % 2, 0u);
  EXPECT_EQ(only_breaks.find_first_not_of("\\n"), std::string::npos);
  EXPECT_LE(after_x.size(), full);
  EXPECT_GE(after_x.size(), full - 1);
  EXPECT_EQ(after_x.size() % 2, 1u);
  EXPECT_EQ(after_x.substr(after_x.size() - 4), "\\n\\n");
}

TEST_F(LogTest, LinesMadeLaterByTheWriterKeepTheirPlace) {
  // The writer makes them, after the call, between the lines queued before
  // and after it, each with its kind; a closed module makes them at once.
  std::string path = dir / "later.log";
  log_open(path.c_str(), 86400);
  log_test_hold_writer(true);
  std::atomic<bool> made{false};
  const auto caller = std::this_thread::get_id();
  std::atomic<bool> on_writer{false};
  log_msg(0, "before");
  log_lines_later([&](LogLines& lines) {
    made = true;
    on_writer = std::this_thread::get_id() != caller;
    lines.line(LOG_INFO) += "made 1";
    lines.line(LOG_ERROR) += "made 2";
  });
  log_lines_later([](LogLines&) {});  // nothing to say
  log_msg(1, "after");
  EXPECT_FALSE(made.load());
  EXPECT_EQ(log_test_queued(), 4);
  log_test_hold_writer(false);
  log_close();
  EXPECT_TRUE(on_writer.load());
  auto lines = lines_of(read_file(path));
  ASSERT_EQ(lines.size(), 4u);
  const char* want[] = {"  [", "before", "  [", "made 1", "! [", "made 2", "! [", "after"};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(lines[i].substr(0, 3), want[2 * i]) << lines[i];
    EXPECT_EQ(lines[i].substr(28), want[2 * i + 1]);
  }
  StderrCapture cap;
  log_lines_later([](LogLines& lines) { lines.line(LOG_INFO) += "while closed"; });
  cap.restore();
  EXPECT_NE(cap.text().find("] while closed\n"), std::string::npos);
}

// Lines logged during a keep are made and time stamped at once but queued
// only when the caller hands them in, after lines logged meanwhile
// outside the keep; nested keeps hand them out at the outermost end.
TEST_F(LogTest, KeptLinesAreQueuedWhenHandedInWithTheirOwnKindAndTime) {
  std::string path = dir / "kept.log";
  log_open(path.c_str(), 86400);
  log_test_hold_writer(true);
  log_msg(0, "before");
  log_keep_begin();
  log_msg(1, "kept 1");
  log_keep_begin();
  {
    LogLines gathered;
    gathered.line(LOG_DIAG) += "kept 2";
  }
  log_level_msg(20, "file.cpp", 7, "fn", "kept %d", 3);
  std::string inner;
  log_keep_end(&inner);
  EXPECT_EQ("", inner) << "an inner keep hands nothing out";
  log_msg(0, "kept 4");
  std::string kept = "";
  log_keep_end(&kept);
  EXPECT_EQ(1, log_test_queued());
  std::thread([] { log_msg(0, "another thread"); }).join();
  EXPECT_EQ(2, log_test_queued());
  log_queue_kept(&kept);
  EXPECT_EQ("", kept);
  EXPECT_EQ(3, log_test_queued());
  std::string none;
  log_keep_end(&none);  // no keep open: nothing
  log_queue_kept(&none);
  EXPECT_EQ(3, log_test_queued());
  log_test_hold_writer(false);
  log_close();
  auto lines = lines_of(read_file(path));
  ASSERT_EQ(6u, lines.size());
  EXPECT_EQ("before", lines[0].substr(28));
  EXPECT_EQ("another thread", lines[1].substr(28));
  EXPECT_EQ("! [", lines[2].substr(0, 3));
  EXPECT_EQ("kept 1", lines[2].substr(28));
  EXPECT_EQ("? [", lines[3].substr(0, 3));
  EXPECT_EQ("kept 2", lines[3].substr(28));
  EXPECT_NE(std::string::npos, lines[4].find(" [file.cpp:7:fn] kept 3")) << lines[4];
  EXPECT_EQ("kept 4", lines[5].substr(28));
}

TEST_F(LogTest, QueueCapOverflowAndDrainInOrder) {
  std::string path = dir / "q.log";
  log_open(path.c_str(), 86400);
  log_test_hold_writer(true);
  for (int i = 0; i < LOG_QUEUE_CAP; ++i) log_msg(0, "line %d", i);
  EXPECT_EQ(log_test_queued(), LOG_QUEUE_CAP);
  {
    StderrCapture cap;
    log_msg(0, "one too many");
    cap.restore();
    EXPECT_EQ(cap.text(), "ERROR! message queue OVERFLOW!!!\n");
  }
  log_test_hold_writer(false);
  log_close();  // drains everything that waits
  auto lines = lines_of(read_file(path));
  ASSERT_EQ(lines.size(), static_cast<size_t>(LOG_QUEUE_CAP));
  for (int i = 0; i < LOG_QUEUE_CAP; i += 9973) {
    EXPECT_NE(lines[i].find("] line " + std::to_string(i)), std::string::npos) << lines[i];
  }
  EXPECT_NE(lines.back().find("] line 127999"), std::string::npos);
}

TEST_F(LogTest, RotationByIntervalWithInjectedClock) {
  std::string path = dir / "sub/dir/r.log";  // missing directories are created
  utils_mkdir_p(dir / "sub/dir", 0755);
  write_file(path, "old run\n");
  const int64_t t0 = 1700000000;
  g_fake_now = t0;
  log_test_set_clock([] { return g_fake_now.load(); });
  log_open(path.c_str(), 86400);
  log_msg(0, "first");
  ASSERT_TRUE(wait_for_text(path, "first"));
  auto stamp = [](int64_t t) {
    time_t tt = static_cast<time_t>(t);
    struct tm tmv;
    localtime_r(&tt, &tmv);
    char b[32];
    strftime(b, sizeof b, "-%Y%m%d_%H%M%S", &tmv);
    return std::string(b);
  };
  EXPECT_EQ(read_file(path + stamp(t0)), "old run\n");  // the start moves the old file aside

  g_fake_now = t0 + 86400;  // not yet: the interval must have passed
  log_msg(0, "second");
  ASSERT_TRUE(wait_for_text(path, "second"));
  g_fake_now = t0 + 86401;
  log_msg(0, "third");
  ASSERT_TRUE(wait_for_text(path, "third"));
  std::string rotated = read_file(path + stamp(t0 + 86401));
  EXPECT_NE(rotated.find("first"), std::string::npos);
  EXPECT_NE(rotated.find("second"), std::string::npos);
  EXPECT_EQ(read_file(path).find("second"), std::string::npos);

  // A restart in the same second never replaces a rotated file.
  log_close();
  log_open(path.c_str(), 86400);
  log_msg(0, "fourth");
  ASSERT_TRUE(wait_for_text(path, "fourth"));
  EXPECT_NE(read_file(path + stamp(t0 + 86401) + "-1").find("third"), std::string::npos);
  EXPECT_NE(read_file(path + stamp(t0 + 86401)).find("first"), std::string::npos);
}

// The rotation's names serve a media file too: its time goes before the
// extension, so the file moved aside still reads as its kind.
TEST_F(LogTest, FilesMovedAsideTakeTheRotationName) {
  const int64_t t = 1700000000;
  time_t tt = static_cast<time_t>(t);
  struct tm tmv;
  localtime_r(&tt, &tmv);
  char b[32];
  strftime(b, sizeof b, "-%Y%m%d_%H%M%S", &tmv);
  const std::string stamp = b;
  utils_mkdir_p(dir / "v.d", 0755);
  struct Case {
    std::string path;  // under dir
    bool before_extension;
    std::vector<std::string> taken;  // names there already
    std::string moved;               // the name it gets
  };
  const std::vector<Case> cases = {
      {"program.mxf", true, {}, "program" + stamp + ".mxf"},
      {"program.mxf", false, {}, "program.mxf" + stamp},
      {"a.b.mxf", true, {}, "a.b" + stamp + ".mxf"},
      {"v.d/noext", true, {}, "v.d/noext" + stamp},  // a dot in a directory is no extension
      {".hidden", true, {}, ".hidden" + stamp},
      {"taken.mxf", true, {"taken" + stamp + ".mxf"}, "taken" + stamp + "-1.mxf"},
      {"twice.mxf", true, {"twice" + stamp + ".mxf", "twice" + stamp + "-1.mxf"}, "twice" + stamp + "-2.mxf"},
      {"twice.log", false, {"twice.log" + stamp, "twice.log" + stamp + "-1"}, "twice.log" + stamp + "-2"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.path);
    for (const auto& name : k.taken) write_file(dir / name, "taken");
    write_file(dir / k.path, "aired");
    EXPECT_EQ(dir / k.moved, log_move_aside(dir / k.path, t, k.before_extension));
    EXPECT_EQ("aired", read_file(dir / k.moved));
    EXPECT_FALSE(std::filesystem::exists(dir / k.path));
    for (const auto& name : k.taken) EXPECT_EQ("taken", read_file(dir / name));
  }
  // Nothing there, or a directory: nothing moved.
  EXPECT_EQ("", log_move_aside(dir / "none.mxf", t, true));
  EXPECT_EQ("", log_move_aside(dir / "v.d", t, true));
  EXPECT_TRUE(std::filesystem::is_directory(dir / "v.d"));
}

TEST_F(LogTest, MissingDirectoriesCreatedAndSymlinkNotFollowed) {
  std::string path = dir / "x/y/z.log";
  log_open(path.c_str(), 86400);
  log_msg(0, "made");
  log_close();
  EXPECT_NE(read_file(path).find("made"), std::string::npos);

  // A link planted at the log path is moved aside by the start rotation at
  // most, and never written through.
  std::string target = dir / "victim";
  write_file(target, "keep");
  std::string link = dir / "l.log";
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  log_test_set_clock([] { return int64_t{1}; });  // no rotation: the link stays in place
  log_open(link.c_str(), 86400);
  log_msg(0, "through the link?");
  log_close();
  EXPECT_EQ(read_file(target), "keep");
}

TEST_F(LogTest, ADeviceAsTheLogIsNeverMovedAside) {
  // A twin of /dev/null: the start rotation used to rename it and leave a
  // plain file in its place.
  std::string dev = dir / "null";
  if (mknod(dev.c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0) GTEST_SKIP() << "mknod: " << strerror(errno);
  log_open(dev.c_str(), 86400);
  log_msg(0, "into the device");
  log_close();
  struct stat st;
  ASSERT_EQ(lstat(dev.c_str(), &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode));
  int entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) entries += e.path().filename() != "null";
  EXPECT_EQ(entries, 0);
}

TEST_F(LogTest, ClosedModuleWritesToStderr) {
  StderrCapture cap;
  log_msg(1, "while closed");
  cap.restore();
  EXPECT_NE(cap.text().find("! ["), std::string::npos);
  EXPECT_NE(cap.text().find("] while closed\n"), std::string::npos);
  EXPECT_EQ(log_close(), -1);
}

TEST_F(LogTest, EchoCopiesEachWrittenLine) {
  std::string path = dir / "e.log";
  StderrCapture cap;
  log_set_echo(1);
  log_open(path.c_str(), 86400);
  log_msg(0, "echoed");
  log_close();
  cap.restore();
  EXPECT_NE(cap.text().find("] echoed\n"), std::string::npos);
  EXPECT_NE(read_file(path).find("] echoed\n"), std::string::npos);
}

}  // namespace
