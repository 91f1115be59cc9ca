// Editing a bus playlist without the library: names, ListPlaylists,
// insert, update, delete and the delete with gaps.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "bus_ply_ops.h"
#include "box_time.h"
#include "bus_test_support.h"

namespace {

// The ids are copied out as plain values under the bus's lock, so a test can keep one after its
// event has been replaced and show that it no longer finds anything.
std::vector<int64_t> sys_ids(TestBus& b) {
  BusGuard g(b->mutex);
  std::vector<int64_t> out;
  for (auto* e : b->ply_->items) out.push_back(e->sys_id);
  return out;
}

std::vector<std::string> titles(TestBus& b) {
  BusGuard g(b->mutex);
  std::vector<std::string> out;
  for (auto* e : b->ply_->items) out.push_back(e->title);
  return out;
}

// The starts and their texts as the bus's readers hand them out (an edit
// leaves the starts after it to be renewed by the next reader).
struct Timed {
  std::vector<int64_t> start;
  std::vector<std::string> text;
};
// Goes through bus_ply_copy instead of reading ply_->items, because the items may still hold stale
// starts right after an edit. EXPECT is used since gtest's ASSERT macros cannot stand in a
// function that returns a value; a failed copy gives empty vectors.
Timed timed(TestBus& b) {
  Timed t;
  ply* copy = nullptr;
  EXPECT_EQ(0, bus_ply_copy(b.get(), &copy, nullptr));
  if (!copy) return t;
  for (const vantrelbox_event* e : copy->items) {
    t.start.push_back(e->start);
    t.text.push_back(e->start_time);
  }
  // The copy belongs to this function. Both fields have been copied into t by now, so nothing
  // returned points into it.
  ply_destroy(&copy);
  return t;
}

// The empty start and blank mode make an event that follows the one before it, and the ten seconds
// are the 10000 ms the timing checks add. Lines made with the default media all count towards the
// references of "m".
std::string line_of(const std::string& title, const std::string& media = "m") {
  return ev_line("", ' ', "", "", "00:00:10:00", 'A', media, title);
}

// A bus holding events e0..e(n-1), media m0..m(n-1).
void fill(TestBus& b, int n) {
  // Each event gets a media of its own, so a lost or doubled reference can be traced to one event.
  for (int i = 0; i < n; ++i) b.add(line_of("e" + std::to_string(i), "m" + std::to_string(i)));
}

int ref_of(TestBus& b, const std::string& object) {
  BusGuard g(b->mutex);
  bus_ref* e = nullptr;
  // A media that is not registered and one with a count of zero both answer 0, so the tests do not
  // depend on whether an entry goes away with its last reference.
  return b->refs.find_any(object, &e) >= 0 ? e->ref : 0;
}

TEST(BusPlyName, RefusesNamesThatLeaveThePathOrCannotBeFiles) {
  TestBus b;
  b->path = "/srv/box";
  struct Case {
    std::string name;
    // The answers are negative Linux errno values: 13 is EACCES, 22 EINVAL and 36 ENAMETOOLONG.
    // Two dots anywhere win over a slash: "../x" has both and answers -13, while "a/b" answers
    // -22.
    int want;
  } cases[] = {
      {"news", 0},         {"news-2024", 0},      {"a b.c", 0},        {"../x", -13},
      {"..", -13},         {"a..b", -13},         {"x/../../etc", -13}, {"a/b", -22},
      {"/abs", -22},       {"", -22},             {"x\n", -22},        {"x\t", -22},
      {"x\x7f", -22},      {std::string(5000, 'n'), -36},
  };
  for (const Case& c : cases) {
    // The marker text shows that a refused name leaves the caller's path untouched.
    std::string path = "unchanged";
    EXPECT_EQ(c.want, bus_ply_name_path(b.get(), c.name, &path)) << c.name.substr(0, 20);
    if (c.want == 0)
      EXPECT_EQ("/srv/box/" + c.name + ".ply", path);
    else
      EXPECT_EQ("unchanged", path);
  }
  // The longest name that fits, and one byte more.
  size_t room = 4095 - std::string("/srv/box/.ply").size();
  // "/srv/box/.ply" takes 13 bytes, so room is 4082. The limit of 4095 is Linux's PATH_MAX less
  // the terminating null byte.
  std::string path;
  EXPECT_EQ(0, bus_ply_name_path(b.get(), std::string(room, 'n'), &path));
  EXPECT_EQ(4095u, path.size());
  EXPECT_EQ(-36, bus_ply_name_path(b.get(), std::string(room + 1, 'n'), &path));
}

TEST(BusPlyList, ListsPlyFilesAndConfiguredPeers) {
  TempDir dir;
  // Only the last ".ply" is cut off, so "b.c.ply" is listed as "b.c". The suffix must end the
  // name, and the two peer files stay hidden while their peers have no URL.
  for (const char* f : {"a.ply", "notes.txt", "peer_master.ply", "peer_slave.ply", "b.c.ply", "x.plyx", "y.ply.bak"})
    write_file(dir / f, "");
  ASSERT_EQ(0, mkdir((dir / "d.ply").c_str(), 0755));
  // The byte 0xff cannot occur in UTF-8, and a file with such a name is left out of the list.
  write_file(dir / "bad\xff.ply", "");
  TestBus b;
  b->path = dir.path();
  std::vector<std::string> names;
  vantrelbox_state st;
  ASSERT_EQ(0, bus_ply_list(b.get(), &names, &st));
  // Directory order is not defined, so the names are sorted before they are compared.
  std::sort(names.begin(), names.end());
  EXPECT_EQ((std::vector<std::string>{"a", "b.c"}), names);

  // A configured peer is put at the end of the list, and once only although a file of that name
  // exists. The other peer's file stays hidden until its own URL is set.
  b->peer_master_url = "http://127.0.0.1:1/RPC2";
  ASSERT_EQ(0, bus_ply_list(b.get(), &names, &st));
  ASSERT_FALSE(names.empty());
  EXPECT_EQ("peer_master", names.back());
  EXPECT_EQ(1, std::count(names.begin(), names.end(), "peer_master"));
  EXPECT_EQ(0, std::count(names.begin(), names.end(), "peer_slave"));
  b->peer_slave_url = "http://127.0.0.1:2/RPC2";
  ASSERT_EQ(0, bus_ply_list(b.get(), &names, &st));
  EXPECT_EQ((std::vector<std::string>{"peer_master", "peer_slave"}),
            std::vector<std::string>(names.end() - 2, names.end()));

  // A missing directory is an empty list, not an error. The vector still holds the names of the
  // last call, so this also shows that the list is replaced and not added to.
  b->path = dir / "missing";
  b->peer_master_url.clear();
  b->peer_slave_url.clear();
  ASSERT_EQ(0, bus_ply_list(b.get(), &names, &st));
  EXPECT_TRUE(names.empty());
}

TEST(BusPlyInsert, ParsesPlacesAndTimesTheEvent) {
  TestBus b;
  fill(b, 3);
  vantrelbox_state st;
  // Thirteen fields do not make an event line.
  std::string thirteen = "10:00:00:00\t \t\t\t\tA\tm\tt\t\t\t\t\t";
  // The state is filled in on a refusal too; st has not been set before this call and is read
  // right after it.
  EXPECT_EQ(-84, bus_ply_insert_event_by_idx(b.get(), thirteen, 1, &st));
  EXPECT_EQ(3, st.count);

  int amend = st.amend;
  // Index 7 lies past the end of three events, so the event is appended. The start in the line
  // does not count, because the mode is blank.
  EXPECT_EQ(0, bus_ply_insert_event_by_idx(b.get(), ev_line("23:59:00:00", ' ', "", "", "00:00:05:00", 'A', "n", "new"), 7, &st));
  EXPECT_EQ(4, st.count);
  EXPECT_GT(st.amend, amend);
  EXPECT_EQ((std::vector<std::string>{"e0", "e1", "e2", "new"}), titles(b));
  {
    // Its start follows the event before it, and so does its text.
    Timed t = timed(b);
    // e2 lasts ten seconds, so the new event starts 10000 ms after it.
    EXPECT_EQ(t.start[2] + 10000, t.start[3]);
    EXPECT_NE("23:59:00:00", t.text[3]);
    EXPECT_EQ(0u, b.flags(3) & (EVENT_PLAY_SENT | EVENT_CUE_SENT));
  }
  EXPECT_EQ(0, bus_ply_insert_event_by_idx(b.get(), line_of("front"), 0, &st));
  EXPECT_EQ(0, bus_ply_insert_event_by_idx(b.get(), line_of("mid"), 2, &st));
  // A negative index appends, as one past the end does.
  EXPECT_EQ(0, bus_ply_insert_event_by_idx(b.get(), line_of("tail"), -5, &st));
  EXPECT_EQ((std::vector<std::string>{"front", "e0", "mid", "e1", "e2", "new", "tail"}), titles(b));

  // By sys_id: before e1, -1 appends, an unknown one changes nothing.
  auto ids = sys_ids(b);
  // The order is now front, e0, mid, e1, so ids[3] is e1.
  EXPECT_EQ(0, bus_ply_insert_event2(b.get(), line_of("before-e1"), ids[3], &st));
  EXPECT_EQ(0, bus_ply_insert_event2(b.get(), line_of("last"), -1, &st));
  // A refused line must leave no reference behind. The five counted for "m" below are front, mid,
  // tail, before-e1 and last; "new" uses media "n".
  EXPECT_EQ(-2, bus_ply_insert_event2(b.get(), line_of("lost"), 999999999, &st));
  EXPECT_EQ(-84, bus_ply_insert_event2(b.get(), "x", ids[3], &st));
  EXPECT_EQ((std::vector<std::string>{"front", "e0", "mid", "before-e1", "e1", "e2", "new", "tail", "last"}),
            titles(b));
  // Every inserted event holds one reference of its media.
  EXPECT_EQ(5, ref_of(b, "m"));
}

TEST(BusPlyInsert, NothingGoesBeforeTheEventOnAir) {
  TestBus b;
  fill(b, 2);
  {
    BusGuard g(b->mutex);
    event_flags_set(b->ply_->items[0], EVENT_PLAY_SENT);
  }
  vantrelbox_state st;
  // The flag on the event decides, not the running state, so both states must refuse.
  for (int running : {1, 0}) {
    ASSERT_EQ(0, bus_run(b.get(), running, &st));
    EXPECT_EQ(running, st.f_running);
    LogMark mark;
    // The refusal still answers 0. Only the unchanged count and the log line tell it from an
    // insert that worked.
    EXPECT_EQ(0, bus_ply_insert_event_by_idx(b.get(), line_of("x"), 0, &st));
    EXPECT_EQ(2, st.count) << running;
    EXPECT_TRUE(mark.wait("trying to insert before playing event"));
    EXPECT_EQ(0, bus_ply_insert_event2(b.get(), line_of("x"), sys_ids(b)[0], &st));
    EXPECT_EQ(2, st.count) << running;
  }
  // Index 1 is the first place behind the event on air, and the insert goes through there.
  EXPECT_EQ(0, bus_ply_insert_event_by_idx(b.get(), line_of("x"), 1, &st));
  EXPECT_EQ(3, st.count);
}

TEST(BusPlyUpdate, ReplacesTheEventAndBalancesReferences) {
  TestBus b;
  fill(b, 3);
  vantrelbox_state st;
  int64_t old_id = sys_ids(b)[1];
  EXPECT_EQ(1, ref_of(b, "m1"));
  // The replaced event gives back its reference of m1 and the new one takes one of "other". The
  // event also gets a new sys_id, so the old id answers -2 further down.
  EXPECT_EQ(0, bus_ply_update_event(b.get(), ev_line("", ' ', "", "", "00:00:20:00", 'A', "other", "upd"), 1, &st));
  EXPECT_EQ((std::vector<std::string>{"e0", "upd", "e2"}), titles(b));
  EXPECT_EQ(0, ref_of(b, "m1"));
  EXPECT_EQ(1, ref_of(b, "other"));
  EXPECT_NE(old_id, sys_ids(b)[1]);
  {
    Timed t = timed(b);
    // The update made the event twenty seconds long, so e2 moves with it.
    EXPECT_EQ(t.start[1] + 20000, t.start[2]);
  }
  // By sys_id, the same media again: its one reference stays.
  EXPECT_EQ(0, bus_ply_update_event2(b.get(), line_of("upd2", "other"), sys_ids(b)[1], &st));
  EXPECT_EQ(1, ref_of(b, "other"));
  EXPECT_EQ(-2, bus_ply_update_event2(b.get(), line_of("lost"), old_id, &st));
  // Nothing changes for a line that does not parse or an index outside.
  int amend = b.state().amend;
  EXPECT_EQ(0, bus_ply_update_event(b.get(), "not a line", 1, &st));
  EXPECT_EQ(0, bus_ply_update_event(b.get(), line_of("far"), 3, &st));
  EXPECT_EQ(0, bus_ply_update_event(b.get(), line_of("far"), -1, &st));
  // The three calls above answer 0, so the unchanged amend is what proves that the playlist was
  // not touched.
  EXPECT_EQ(amend, st.amend);
  EXPECT_EQ((std::vector<std::string>{"e0", "upd2", "e2"}), titles(b));

  // The first event playing on a running bus stays; paused, it is replaced.
  {
    BusGuard g(b->mutex);
    event_flags_set(b->ply_->items[0], EVENT_PLAY_SENT | EVENT_PLAYING);
  }
  bus_run(b.get(), 1, &st);
  EXPECT_EQ(0, bus_ply_update_event(b.get(), line_of("x"), 0, &st));
  EXPECT_EQ(0, bus_ply_update_event2(b.get(), line_of("x"), sys_ids(b)[0], &st));
  EXPECT_EQ("e0", titles(b)[0]);
  // A refused update must not have released the media of the event that stays.
  EXPECT_EQ(1, ref_of(b, "m0"));
  bus_run(b.get(), 0, &st);
  // The flags are still set here; stopping the bus is enough to let the event be replaced.
  EXPECT_EQ(0, bus_ply_update_event(b.get(), line_of("x"), 0, &st));
  EXPECT_EQ("x", titles(b)[0]);
  EXPECT_EQ(0, ref_of(b, "m0"));
}

TEST(BusPlyDelete, ByIndexesEachOnce) {
  TestBus b;
  fill(b, 5);
  vantrelbox_state st;
  EXPECT_EQ(0, bus_ply_delete_event(b.get(), 9, &st));
  EXPECT_EQ(0, bus_ply_delete_event(b.get(), -1, &st));
  EXPECT_EQ(5, st.count);
  EXPECT_EQ(0, bus_ply_delete_event(b.get(), 4, &st));
  EXPECT_EQ(0, ref_of(b, "m4"));
  // Duplicates and strays: each named event leaves once.
  int64_t list[] = {3, 1, 3, 17, -4, 1};
  // The indexes mean places in the playlist as it was before the call. Of e0 to e3, numbers 3 and
  // 1 go and e0 and e2 stay; taken one after another, the second 1 would have removed e2 as well.
  EXPECT_EQ(0, bus_ply_delete_indexes(b.get(), 6, list, &st));
  EXPECT_EQ((std::vector<std::string>{"e0", "e2"}), titles(b));
  for (int i = 0; i < 5; ++i) EXPECT_EQ(i == 0 || i == 2 ? 1 : 0, ref_of(b, "m" + std::to_string(i))) << i;
  {
    Timed t = timed(b);
    // e2 now follows e0 directly, so its start has moved up over the deleted e1.
    EXPECT_EQ(t.start[0] + 10000, t.start[1]);
  }
  EXPECT_EQ(0, bus_ply_delete_indexes(b.get(), 0, nullptr, &st));
  EXPECT_EQ(2, st.count);
}

TEST(BusPlyDelete, GapsBetweenKnownIdsAreFilledWhenThePlaylistAgrees) {
  // e0..e6; -1 stands for the events the client cannot name.
  struct Case {
    std::vector<int> list;  // event numbers, -1 a gap
    // A run of gaps is filled when exactly as many events lie between its neighbours. Between 2
    // and 5 lie e3 and e4, so two gaps take both; between 2 and 6 lie three, so only the named
    // events go. Gaps at either end of the list, or right after its first entry as in {2, -1, -1,
    // 5}, remove nothing even if the count fits.
    std::vector<std::string> left;
  } cases[] = {
      {{0, 2, -1, -1, 5}, {"e1", "e6"}},
      {{0, 2, -1, -1, 6}, {"e1", "e3", "e4", "e5"}},
      {{2, -1, -1, 5}, {"e0", "e1", "e3", "e4", "e6"}},
      {{-1, 3}, {"e0", "e1", "e2", "e4", "e5", "e6"}},
      {{1, -1}, {"e0", "e2", "e3", "e4", "e5", "e6"}},
      {{0, 2, -1, 4, -1, 6}, {"e1"}},
      {{0, 2, -1, 5, -1, -1, 6}, {"e1", "e3", "e4"}},
  };
  for (const Case& c : cases) {
    TestBus b;
    fill(b, 7);
    auto ids = sys_ids(b);
    std::vector<int64_t> list;
    // Event numbers become this bus's own sys_ids, while a gap is passed on as -1.
    for (int i : c.list) list.push_back(i < 0 ? -1 : ids[static_cast<size_t>(i)]);
    vantrelbox_state st;
    EXPECT_EQ(0, bus_ply_blind_region_restore(b.get(), static_cast<int>(list.size()), list.data(), &st));
    EXPECT_EQ(c.left, titles(b)) << testing::PrintToString(c.list);
    int held = 0;
    for (int i = 0; i < 7; ++i) held += ref_of(b, "m" + std::to_string(i));
    // Every media is used by one event, so the references still held must add up to the events
    // left.
    EXPECT_EQ(static_cast<int>(c.left.size()), held);
  }
}

TEST(BusPlyClose, UnregistersEverything) {
  TestBus b;
  fill(b, 3);
  // m1 now has two references, and closing must give back both.
  b.add(line_of("again", "m1"));
  vantrelbox_state st;
  int amend = b.state().amend;
  EXPECT_EQ(0, bus_ply_close(b.get(), &st));
  EXPECT_EQ(0, st.count);
  EXPECT_GT(st.amend, amend);
  for (const char* m : {"m0", "m1", "m2"}) EXPECT_EQ(0, ref_of(b, m)) << m;
  EXPECT_EQ(0, bus_ply_close(b.get(), &st));
}

TEST(BusPlyAppend, TimesTheNewEventsAsAWholeRecalculationWould) {
  ply* a = nullptr;
  ASSERT_EQ(0, ply_new(&a));
  for (const std::string& l : {ev_line("10:00:00:00", ' ', "", "", "00:00:10:00", 'A', "a"),
                               ev_line("", ' ', "", "", "00:00:05:00", 'A', "b")})
    ply_insert_line(a, l, -1);
  // Times the first two events before the tail is added, so the tail calculation has a finished
  // event to continue from.
  bus_ply_start_time_recalc(a);
  // The tail: follow events, a fixed one, and one after it.
  for (const std::string& l : {ev_line("", ' ', "", "", "00:00:07:00", 'A', "c"),
                               ev_line("10:01:00:00", 'F', "", "", "00:00:03:00", 'A', "d"),
                               ev_line("", ' ', "00:00:01:00", "00:00:02:24", "", 'A', "e")})
    ply_insert_line(a, l, -1);
  ply* whole = nullptr;
  // The clone is taken after the tail is inserted but before it is timed, so both calculations
  // begin with the same playlist.
  ASSERT_EQ(0, ply_clone(a, &whole));
  int amend = a->amend;
  EXPECT_GT(bus_ply_start_time_recalc_tail(a, 2), 0);
  EXPECT_GT(a->amend, amend);
  bus_ply_start_time_recalc(whole);
  for (int i = 0; i < 5; ++i) {
    const vantrelbox_event* x = a->items[static_cast<size_t>(i)];
    const vantrelbox_event* y = whole->items[static_cast<size_t>(i)];
    EXPECT_EQ(y->start, x->start) << i;
    EXPECT_EQ(y->start_time, x->start_time) << i;
    EXPECT_EQ(y->date_text, x->date_text) << i;
  }
  EXPECT_EQ(whole->total_ms, a->total_ms);
  // Checks one start against a known length, five seconds for the event before it, since comparing
  // the two results would not notice an error common to both.
  EXPECT_EQ(a->items[1]->start + 5000, a->items[2]->start);
  // Starting at index 5 of five events leaves nothing to time, and the answer is 0.
  EXPECT_EQ(0, bus_ply_start_time_recalc_tail(a, 5));
  ply_destroy(&a);
  ply_destroy(&whole);
}

// What a handler does with a name: its path, then the operation.
int save_named(TestBus& b, const std::string& name) {
  std::string path;
  int r = bus_ply_name_path(b.get(), name, &path);
  // A refused name ends here with its own error, before the save is reached.
  return r < 0 ? r : bus_ply_save(b.get(), path, nullptr);
}

int load_named(TestBus& b, const std::string& name) {
  std::string path;
  int r = bus_ply_name_path(b.get(), name, &path);
  return r < 0 ? r : bus_ply_load(b.get(), path, nullptr);
}

std::string tree(const std::string& root) {
  std::string out;
  // The sizes are printed with the paths, so a file written over with another length shows up as
  // well as a new one.
  run_program({"find", root, "-printf", "%p %s\n"}, &out);
  return out;
}

TEST(BusPlySave, WritesNamedFilesInsideThePathOnly) {
  TempDir root;
  const std::string path = root / "box";
  ASSERT_EQ(0, mkdir(path.c_str(), 0755));
  // From inside "box" the name "../x" would lead to this existing file, for saving and for
  // loading.
  write_file(root / "x.ply", "outside\n");
  TestBus b;
  b->path = path;
  fill(b, 3);
  const std::string before = tree(root.path());
  for (const std::string& bad : {std::string("../x"), std::string("a/b"), std::string(""), std::string("x\n"),
                                 std::string(5000, 'n')}) {
    int r = save_named(b, bad);
    EXPECT_TRUE(r == -13 || r == -22 || r == -36) << r;
    EXPECT_EQ(r, load_named(b, bad));
  }
  EXPECT_EQ(-13, save_named(b, "../x"));
  EXPECT_EQ(before, tree(root.path()));

  vantrelbox_state st;
  EXPECT_EQ(3, bus_ply_save(b.get(), path + "/news.ply", &st));
  EXPECT_EQ(3, st.count);
  EXPECT_EQ(3, save_named(b, "news-2024"));
  // The file's start times are the bus's starts.
  ply* back = nullptr;
  // The file is read back with ply_load and no bus, so the comparison sees what was written to
  // disk.
  ASSERT_EQ(3, ply_load(&back, path + "/news-2024.ply"));
  {
    BusGuard g(b->mutex);
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(tv_to_tc_text(b->ply_->items[static_cast<size_t>(i)]->start), back->items[static_cast<size_t>(i)]->start_time);
      EXPECT_EQ("m" + std::to_string(i), back->items[static_cast<size_t>(i)]->media_id);
    }
  }
  ply_destroy(&back);
  TestBus other;
  other->path = path;
  EXPECT_EQ(3, load_named(other, "news"));
  EXPECT_EQ(titles(b), titles(other));
  // A save does not create missing directories; it answers -2, ENOENT.
  EXPECT_EQ(-2, bus_ply_save(b.get(), path + "/no/such/dir.ply", &st));
}

// A save writes the lines of the playlist as it stands, byte for byte what
// ply_save writes of a copy of it with every start text made from its start:
// fixed events, marks, pairs, long shared texts, starts left stale by an
// edit, and more events than one hold of the lock makes lines of.
TEST(BusPlySave, WritesWhatPlySaveWritesOfTheSamePlaylist) {
  TempDir dir;
  std::vector<std::string> lines;
  for (int i = 0; i < 700; ++i) {
    // The first event and every seventh from i = 3 carry a start. The minutes run from 10 to 59,
    // so they have two digits: i = 3 gives 11:13:00:00.
    std::string start = i == 0 ? "10:00:00:00" : (i % 7 == 3 ? "11:" + std::to_string(10 + i % 50) + ":00:00" : "");
    char mode = i % 7 == 3 ? 'F' : ' ';
    // Events with marks leave the duration field empty and the others fill it, so both ways of
    // giving a length are written.
    bool marks = i % 5 == 1;
    std::string title = i % 3 ? "event " + std::to_string(i) : "a title long enough to be shared " + std::to_string(i);
    // The doubled backslashes put escape sequences into the file as text. A real tab there would
    // split the field and shift those after it.
    lines.push_back(start + "\t" + std::string(1, mode) + "\t" + (marks ? "00:00:01:00" : "") + "\t" +
                    (marks ? "00:00:03:05" : "") + "\t" + (marks ? "" : "00:00:02:1" + std::to_string(i % 10)) +
                    "\tA\tm" + std::to_string(i % 40) + "\t" + title + "\tassets\t\t" + (i % 4 ? "" : "second") +
                    "\t" + (i % 11 == 2 ? "k1\\ta\\\\tb\\nk2\\tv" : "") + "\t1\t0.5\t16:9");
  }
  write_ply(dir / "mixed.ply", lines);
  TestBus b;
  b->path = dir.path();
  ASSERT_EQ(700, bus_ply_load(b.get(), dir / "mixed.ply", nullptr));
  // An edit near the head leaves the starts after it to be renewed.
  ASSERT_GE(bus_ply_insert_event_by_idx(b.get(), ev_line("", ' ', "", "", "00:00:07:00", 'A', "m1", "put in"), 2,
                                        nullptr),
            0);
  vantrelbox_state st;
  // The save must come before bus_ply_copy. The copy is a reader and renews the starts, so in the
  // other order the save would no longer meet stale ones.
  ASSERT_EQ(701, bus_ply_save(b.get(), dir / "saved.ply", &st));
  EXPECT_EQ(701, st.count);

  ply* copy = nullptr;
  ASSERT_EQ(0, bus_ply_copy(b.get(), &copy, nullptr));
  for (int i = 0; i < copy->count(); ++i) bus_ply_set_start_text(copy, i);
  ASSERT_EQ(701, ply_save(copy, dir / "direct.ply"));
  ply_destroy(&copy);
  const std::string saved = read_file(dir / "saved.ply");
  EXPECT_EQ(read_file(dir / "direct.ply"), saved);
  // Equal files alone would not show that the escaped field survived, as both writers could have
  // dropped it.
  EXPECT_NE(std::string::npos, saved.find("k1\\ta\\\\tb\\nk2\\tv"));
}

TEST(BusPlySave, AFailedWriteAnswersItsErrorAndKeepsTheOldFile) {
  TempDir dir;
  TestBus b;
  b->path = dir.path();
  fill(b, 2);
  const std::string file = dir / "news.ply";
  ASSERT_EQ(2, bus_ply_save(b.get(), file, nullptr));
  const std::string old = read_file(file);
  // Forty titles of 4000 bytes make about 160000 bytes, far beyond the limit of 16384, so the save
  // fails with part of its data already written.
  for (int i = 0; i < 40; ++i) b.add(ev_line("", ' ', "", "", "00:00:01:00", 'A', "big", std::string(4000, 'x')));

  // A file-size limit turns the writes into EFBIG, as on a full quota.
  EXPECT_EQ(-27, run_with_file_size_limit(16384, [&] { return bus_ply_save(b.get(), file, nullptr); }));
  EXPECT_EQ(old, read_file(file));
  std::string entries;
  // The -A option shows names that begin with a dot too, so a temporary file left by the failed
  // save would be seen.
  run_program({"ls", "-A", dir.path()}, &entries);
  EXPECT_EQ("news.ply\n", entries);
  // Without the limit the same save succeeds, with the first 2 events and the 40 added ones.
  EXPECT_EQ(42, bus_ply_save(b.get(), file, nullptr));
}

}  // namespace
