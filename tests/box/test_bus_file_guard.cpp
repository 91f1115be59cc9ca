// The files of a bus path are the box's own: a link planted there is never
// followed (a canary outside stays unread and unchanged), nothing but a
// regular file is read or appended to (a FIFO never holds a call), a line
// without end never fills the memory, every refused line is told in the
// log with its file and number, and the temporary files of a write cut
// short by a kill are removed at start.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <functional>
#include <future>

#include "bus_ply_ops.h"
#include "bus_snapshot.h"
#include "bus_test_support.h"

namespace {

std::string nowhere() { return "http://127.0.0.1:" + std::to_string(test_free_port()) + "/RPC2"; }

std::vector<std::string> three_events() {
  return {ev_line("10:00:00:00", ' ', "", "", "00:00:10:00", 'A', "clip1", "the first of three"),
          ev_line("", ' ', "", "", "00:00:10:00", 'A', "clip2", "the second of three"),
          ev_line("", ' ', "", "", "00:00:10:00", 'A', "clip3", "the third of three")};
}

// Runs call, which may meet a FIFO: when it has not answered within 20 s,
// the other end opened on the FIFO lets it go (the test fails), so a hang
// never outlives the test.
int bounded(const std::function<int()>& call, const std::string& fifo) {
  auto f = std::async(std::launch::async, call);
  int ends[2] = {-1, -1};
  if (f.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    ADD_FAILURE() << "the call did not answer within 20 s";
    ends[0] = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ends[1] = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  }
  int r = f.get();
  for (int fd : ends)
    if (fd >= 0) close(fd);
  return r;
}

// Every way the box reads a playlist file of its path, each on a bus of
// its own: the answer for a regular file of three events, and how many
// events it then holds where the file went.
struct Reader {
  const char* what;
  int answer;
  std::function<int(TestBus&, const std::string&)> read;
  std::function<int(TestBus&)> events;
};

TEST(BusFileGuard, OnlyRegularFilesOfTheBusPathAreRead) {
  TempDir dir, outside;
  write_ply(outside / "secret.ply", three_events());
  const std::string canary = read_file(outside / "secret.ply");
  const std::string path = dir / "planted.ply";
  const Reader readers[] = {
      {"LoadPlaylist", 3, [](TestBus& b, const std::string& p) { return bus_ply_load(b.get(), p, nullptr); },
       [](TestBus& b) { return b.count(); }},
      {"AppendPlaylist", 1,
       [](TestBus& b, const std::string& p) {
         b.add(three_events()[0]);
         return bus_ply_append(b.get(), p, nullptr);
       },
       [](TestBus& b) { return b.count() - 1; }},
      {"SnapshotLoad", 0, [](TestBus& b, const std::string& p) { return bus_snapshot_load(b.get(), p, nullptr); },
       [](TestBus& b) {
         BusGuard g(b->mutex);
         return b->snapshots[0] ? b->snapshots[0]->count() : 0;
       }},
  };
  struct Case {
    const char* what;
    std::function<void()> plant;
    bool read;  // a regular file: read as it is
  } cases[] = {
      {"a regular file", [&] { write_ply(path, three_events()); }, true},
      {"a link to a playlist outside", [&] { ASSERT_EQ(0, symlink((outside / "secret.ply").c_str(), path.c_str())); },
       false},
      {"a link to /dev/zero", [&] { ASSERT_EQ(0, symlink("/dev/zero", path.c_str())); }, false},
      {"a link that leads nowhere", [&] { ASSERT_EQ(0, symlink((outside / "none.ply").c_str(), path.c_str())); },
       false},
      {"a FIFO", [&] { ASSERT_EQ(0, mkfifo(path.c_str(), 0600)); }, false},
      {"a directory", [&] { ASSERT_EQ(0, mkdir(path.c_str(), 0700)); }, false},
  };
  for (const Case& c : cases) {
    for (const Reader& r : readers) {
      SCOPED_TRACE(std::string(c.what) + ", " + r.what);
      std::filesystem::remove_all(path);
      c.plant();
      TestBus b(nowhere(), dir.path(), "", 31);
      int answer = bounded([&] { return r.read(b, path); }, path);
      EXPECT_EQ(c.read ? r.answer : -13, answer);
      EXPECT_EQ(c.read ? 3 : 0, r.events(b));
    }
  }
  EXPECT_EQ(canary, read_file(outside / "secret.ply"));
  EXPECT_FALSE(std::filesystem::exists(outside / "none.ply"));
}

// A line longer than 1 MiB is refused whole, and so is one that is no
// event line: each says so in the log, naming the file and its number,
// once; the answer counts the events read, as before. Lines too short to
// be events are passed over without a word.
TEST(BusFileGuard, RefusedLinesAreToldWithTheirFileAndNumber) {
  TempDir dir;
  const std::vector<std::string> good = three_events();
  // An event line of exactly the bound (its title fills it) and one more.
  std::string at_bound = ev_line("", ' ', "", "", "00:00:10:00", 'A', "clip1", "");
  at_bound = ev_line("", ' ', "", "", "00:00:10:00", 'A', "clip1", std::string(PLY_LINE_MAX - at_bound.size(), 't'));
  ASSERT_EQ(PLY_LINE_MAX, at_bound.size());
  const std::string path = dir / "mixed.ply";
  write_file(path, good[0] + "\n" + std::string(8 << 20, 'x') + "\n" + "garbage that is long enough to be read as a line\n" +
                       "short\n" + at_bound + "\n" + at_bound + "t\n" + good[1] + "\n" + good[2]);
  TestBus b(nowhere(), dir.path(), "", 32);
  LogMark mark;
  vantrelbox_state st;
  EXPECT_EQ(4, bus_ply_load(b.get(), path, &st));
  EXPECT_EQ(4, st.count);
  EXPECT_EQ("the first of three", b.field(0, &vantrelbox_event::title));
  EXPECT_EQ("the third of three", b.field(3, &vantrelbox_event::title));
  const std::string head = "bus_ply_read: [" + path + "] line ";
  const std::string too_long = " refused: longer than 1048576 bytes", no_event = " refused: not an event line";
  EXPECT_TRUE(mark.wait(head + "2" + too_long));
  EXPECT_TRUE(mark.wait(head + "3" + no_event));
  EXPECT_TRUE(mark.wait(head + "6" + too_long));
  EXPECT_EQ(3, mark.count(head)) << mark.since();
  EXPECT_EQ(1, mark.count(head + "2" + too_long));
}

// The as-run file is appended to only when it is a regular file: through
// a planted link nothing reaches the file outside, a FIFO never holds the
// write, and each refused write is one log line.
TEST(BusFileGuard, AsRunLinesNeverGoThroughALinkOrIntoAFifo) {
  TempDir outside;
  write_file(outside / "canary", "canary\n");
  struct Case {
    const char* what;
    std::function<void(const std::string& arl)> plant;
  } cases[] = {
      {"a link to a file outside", [&](const std::string& arl) { ASSERT_EQ(0, symlink((outside / "canary").c_str(), arl.c_str())); }},
      {"a FIFO", [](const std::string& arl) { ASSERT_EQ(0, mkfifo(arl.c_str(), 0600)); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    TestBus b(nowhere(), dir.path(), "", 33);
    b->arl_ext = "arl";
    for (const std::string& l : three_events()) b.add(l);
    int64_t start = 0;
    {
      BusGuard g(b->mutex);
      start = b->ply_->items[0]->start;
    }
    time_t t = static_cast<time_t>(start / 1000);
    struct tm tm {};
    localtime_r(&t, &tm);
    char name[32];
    snprintf(name, sizeof name, "%04d-%02d-%02d.arl", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
    const std::string arl = dir / name;
    c.plant(arl);
    LogMark mark;
    int r = bounded(
        [&] {
          for (int i = 0; i < 3; ++i) bus_ply_item2arl(b.get(), i);
          return 0;
        },
        arl);
    EXPECT_EQ(0, r);
    const std::string failed = "bus_ply_item2arl: failed to append to file [" + arl + "]";
    EXPECT_TRUE(mark.wait(failed, 10000, 3));
    EXPECT_EQ(3, mark.count(failed));
    EXPECT_EQ("canary\n", read_file(outside / "canary"));
  }
}

// A box killed while it wrote leaves the atomic writer's temporary file;
// at the next start it removes those of its own kinds in its bus path
// (playlists, its autosave, its as-run record), regular files only,
// following no link, and nothing else.
TEST(BusFileGuard, LeftoversOfAKilledWriteAreRemovedAtStart) {
  TempDir dir, outside;
  write_file(outside / "target", "outside\n");
  std::filesystem::create_directory(dir / "sub");
  const std::vector<std::string> gone = {"show.ply.Ab12Cd", "peer_master.ply.000000", "arl-pending-bus34.zZ9yY8",
                                         "sub/cur.Q1w2E3"};
  const std::vector<std::string> kept = {"show.ply",         "show.ply.bak1234", "show.ply.bak12", "notes.txt.Ab12Cd",
                                         "cur.Ab12Cd",       "arl-pending-bus35.Ab12Cd", "show.ply.Ab-2Cd",
                                         "sub/other.Ab12Cd", "2026-01-01.arl"};
  for (const std::string& n : gone) write_file(dir / n, "x\n");
  for (const std::string& n : kept) write_file(dir / n, "x\n");
  ASSERT_EQ(0, symlink((outside / "target").c_str(), (dir / "link.ply.Ab12Cd").c_str()));
  ASSERT_EQ(0, mkdir((dir / "folder.ply.Ab12Cd").c_str(), 0700));
  TestBus b(nowhere(), dir.path(), "sub/cur", 34);
  LogMark mark;
  EXPECT_EQ(static_cast<int>(gone.size()), bus_clean_leftovers(b.get()));
  for (const std::string& n : gone) EXPECT_FALSE(std::filesystem::exists(dir / n)) << n;
  EXPECT_TRUE(mark.wait("bus_clean_leftovers[34] removed [", 10000, static_cast<int>(gone.size())));
  for (const std::string& n : kept) EXPECT_TRUE(std::filesystem::exists(dir / n)) << n;
  EXPECT_TRUE(std::filesystem::is_symlink(dir / "link.ply.Ab12Cd"));
  EXPECT_TRUE(std::filesystem::is_directory(dir / "folder.ply.Ab12Cd"));
  EXPECT_EQ("outside\n", read_file(outside / "target"));
  EXPECT_EQ(0, bus_clean_leftovers(b.get()));
}

}  // namespace
