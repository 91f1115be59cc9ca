// Snapshot slots: which slot each operation takes, what the slots hold,
// and their files (a failed write leaves the old file as it was).
#include "bus_snapshot.h"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "bus_ply_ops.h"
#include "bus_test_support.h"

namespace {

const std::string kA = ev_line("10:00:00:00", ' ', "", "", "00:00:02:00", 'A', "clip1", "first");
const std::string kB = ev_line("10:00:02:00", ' ', "", "", "00:00:03:00", 'A', "clip2", "second");
const std::string kC = ev_line("11:30:00:00", 'F', "00:00:01:00", "00:00:01:24", "", 'A', "clip3", "third");

// The slot's events as lines, under the bus lock; "empty" for a free slot.
std::vector<std::string> slot_lines(TestBus& b, int slot) {
  BusGuard g(b->mutex);
  const ply* p = b->snapshots[static_cast<size_t>(slot)];
  if (!p) return {"empty"};
  std::vector<std::string> out;
  for (const vantrelbox_event* ev : p->items) out.push_back(vantrelbox_event_line(ev));
  return out;
}

TEST(BusSnapshot, SlotsAreTakenLowestFirstUntilAllEightAreUsed) {
  TempDir dir;
  write_ply(dir / "three.ply", {kA, kB, kC});
  TestBus b;
  for (int i = 0; i < BUS_SNAPSHOTS; ++i) EXPECT_EQ(i, bus_snapshot_new(b.get(), nullptr));
  vantrelbox_state st;
  EXPECT_EQ(-12, bus_snapshot_new(b.get(), &st));
  EXPECT_EQ(-12, bus_snapshot_curr(b.get(), nullptr));
  // The file is read, then dropped for want of a slot.
  EXPECT_EQ(-12, bus_snapshot_load(b.get(), dir / "three.ply", nullptr));

  EXPECT_EQ(0, bus_snapshot_destroy(b.get(), 3, nullptr));
  EXPECT_EQ(-22, bus_snapshot_destroy(b.get(), 3, nullptr));  // now empty
  EXPECT_EQ(3, bus_snapshot_new(b.get(), nullptr));
  EXPECT_EQ(0, bus_snapshot_destroy(b.get(), 5, nullptr));
  EXPECT_EQ(5, bus_snapshot_load(b.get(), dir / "three.ply", nullptr));
  EXPECT_EQ(3u, slot_lines(b, 5).size());
  EXPECT_EQ(0, bus_snapshot_destroy(b.get(), 0, nullptr));
  EXPECT_EQ(0, bus_snapshot_curr(b.get(), nullptr));
  for (int slot : {-1, 8, 1000}) EXPECT_EQ(-22, bus_snapshot_destroy(b.get(), slot, nullptr)) << slot;
  // bus_destroy frees whatever is still taken.
}

TEST(BusSnapshot, LoadOfAMissingFileTakesNoSlot) {
  TempDir dir;
  TestBus b;
  EXPECT_EQ(-2, bus_snapshot_load(b.get(), dir / "nosuch.ply", nullptr));
  EXPECT_EQ(-2, bus_snapshot_load(b.get(), dir / "no/such/dir.ply", nullptr));
  EXPECT_EQ(0, bus_snapshot_new(b.get(), nullptr));
}

TEST(BusSnapshot, AddEventAppendsParsedLinesOnly) {
  TestBus b;
  EXPECT_EQ(-22, bus_snapshot_add_event(b.get(), 8, kA, nullptr));
  EXPECT_EQ(-22, bus_snapshot_add_event(b.get(), -1, kA, nullptr));
  EXPECT_EQ(-2, bus_snapshot_add_event(b.get(), 0, kA, nullptr));
  EXPECT_EQ(-2, bus_snapshot_add_event(b.get(), 0, "not an event", nullptr));
  ASSERT_EQ(0, bus_snapshot_new(b.get(), nullptr));
  ASSERT_EQ(1, bus_snapshot_new(b.get(), nullptr));
  vantrelbox_state st;
  EXPECT_EQ(0, bus_snapshot_add_event(b.get(), 1, kA, &st));
  EXPECT_EQ(0, bus_snapshot_add_event(b.get(), 1, kB, nullptr));
  // Callers rely on 0 for a line that does not parse; nothing is added.
  EXPECT_EQ(0, bus_snapshot_add_event(b.get(), 1, "not\tan\tevent", nullptr));
  EXPECT_EQ(0, bus_snapshot_add_event(b.get(), 1, "", nullptr));
  EXPECT_EQ(0, bus_snapshot_add_event(b.get(), 1, kC, nullptr));
  EXPECT_EQ((std::vector<std::string>{kA, kB, kC}), slot_lines(b, 1));
  EXPECT_EQ((std::vector<std::string>{}), slot_lines(b, 0));
  // The bus's own playlist is not touched.
  EXPECT_EQ(0, b.count());
  BusGuard g(b->mutex);
  for (const vantrelbox_event* ev : b->snapshots[1]->items) {
    EXPECT_EQ(0, ev->start);
    EXPECT_EQ(0u, ev->flags);
    EXPECT_EQ(0, ev->sys_id);
  }
}

TEST(BusSnapshot, GetEventReadsTheSlotWithItsStartWritten) {
  TestBus b;
  std::string line = "unchanged";
  EXPECT_EQ(-22, bus_snapshot_get_event(b.get(), 8, 0, &line, nullptr));
  EXPECT_EQ(-22, bus_snapshot_get_event(b.get(), -1, 0, &line, nullptr));
  EXPECT_EQ(-2, bus_snapshot_get_event(b.get(), 0, 0, &line, nullptr));
  ASSERT_EQ(0, bus_snapshot_new(b.get(), nullptr));
  EXPECT_EQ(-22, bus_snapshot_get_event(b.get(), 0, -1, &line, nullptr));
  EXPECT_EQ(-34, bus_snapshot_get_event(b.get(), 0, 0, &line, nullptr));
  ASSERT_EQ(0, bus_snapshot_add_event(b.get(), 0, kA, nullptr));
  ASSERT_EQ(0, bus_snapshot_add_event(b.get(), 0, kB, nullptr));
  EXPECT_EQ(-34, bus_snapshot_get_event(b.get(), 0, 2, &line, nullptr));
  EXPECT_EQ("unchanged", line);
  // Events added by a peer were never timed: they keep the time they came with.
  EXPECT_EQ(0, bus_snapshot_get_event(b.get(), 0, 1, &line, nullptr));
  EXPECT_EQ(kB, line);

  // A copy of the bus: the start each event has is its time.
  b.add(kA);
  b.add(kB);
  ASSERT_EQ(1, bus_snapshot_curr(b.get(), nullptr));
  {
    // As if the bus had moved it after its text was last written.
    BusGuard g(b->mutex);
    b->snapshots[1]->items[1]->start += 5000;
  }
  ASSERT_EQ(0, bus_snapshot_get_event(b.get(), 1, 1, &line, nullptr));
  vantrelbox_event* ev = vantrelbox_event_parse_line(line);
  ASSERT_NE(nullptr, ev);
  EXPECT_EQ("10:00:07:00", ev->start_time);
  EXPECT_EQ("clip2", ev->media_id);
  EXPECT_EQ("second", ev->title);
  vantrelbox_event_unref(&ev);
  // The slot itself keeps its text.
  BusGuard g(b->mutex);
  EXPECT_EQ("10:00:02:00", b->snapshots[1]->items[1]->start_time);
}

TEST(BusSnapshot, CurrCopiesThePlaylistWithStartsAndFlags) {
  TestBus b;
  b.add(kA);
  b.add(kB);
  b.add(kC);
  std::vector<int64_t> starts, ids;
  {
    BusGuard g(b->mutex);
    event_flags_set(b->ply_->items[0], EVENT_PLAYING | EVENT_PLAY_SENT | EVENT_PRESENT);
    event_flags_set(b->ply_->items[2], EVENT_ABSENT | EVENT_RANGE_ERROR);
    for (const vantrelbox_event* ev : b->ply_->items) {
      starts.push_back(ev->start);
      ids.push_back(ev->sys_id);
    }
  }
  vantrelbox_state st;
  int amend = b.state().amend;
  ASSERT_EQ(0, bus_snapshot_curr(b.get(), &st));
  EXPECT_EQ(3, st.count);
  EXPECT_EQ(amend, st.amend);
  {
    BusGuard g(b->mutex);
    const ply* s = b->snapshots[0];
    ASSERT_EQ(3, s->count());
    for (size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(starts[i], s->items[i]->start) << i;
      EXPECT_EQ(ids[i], s->items[i]->sys_id) << i;
      EXPECT_NE(b->ply_->items[i], s->items[i]);
    }
    EXPECT_EQ(EVENT_PLAYING | EVENT_PLAY_SENT | EVENT_PRESENT, s->items[0]->flags);
    EXPECT_EQ(0u, s->items[1]->flags);
    EXPECT_EQ(EVENT_ABSENT | EVENT_RANGE_ERROR, s->items[2]->flags);
  }
  // The slot is the slot's own: adding to it leaves the bus alone.
  ASSERT_EQ(0, bus_snapshot_add_event(b.get(), 0, kA, nullptr));
  EXPECT_EQ(3, b.count());
  EXPECT_EQ(amend, b.state().amend);
  EXPECT_EQ(4u, slot_lines(b, 0).size());
}

// A long playlist is copied a piece at a time; while another thread keeps
// taking its first event away and adding one at its end, every copy (a
// snapshot, a saved file) must still be the playlist of one moment: titles
// that follow each other, none missing or twice.
TEST(BusSnapshot, CopiesInPiecesAreOneViewOfAChangingPlaylist) {
  TempDir dir;
  auto line = [](int n) { return ev_line("", ' ', "", "", "00:00:01:00", 'A', "clip1", std::to_string(n)); };
  const int kEvents = 3500;  // several pieces
  std::vector<std::string> lines;
  for (int i = 0; i < kEvents; ++i) lines.push_back(line(i));
  lines[0] = ev_line("10:00:00:00", ' ', "", "", "00:00:01:00", 'A', "clip1", "0");
  write_ply(dir / "long.ply", lines);
  TestBus b;
  ASSERT_EQ(kEvents, bus_ply_load(b.get(), dir / "long.ply", nullptr));
  std::atomic<bool> done{false};
  std::atomic<int> edits{0};
  std::thread editor([&] {
    for (int next = kEvents; !done; ++next) {
      bus_ply_delete_event(b.get(), 0, nullptr);
      bus_ply_insert_event_by_idx(b.get(), line(next), -1, nullptr);
      ++edits;
    }
  });
  // Titles one after the other, the count that of a moment (one event may
  // be between its delete and the next append).
  auto one_view = [&](const std::vector<std::string>& titles) {
    if (titles.size() != static_cast<size_t>(kEvents) && titles.size() != static_cast<size_t>(kEvents - 1))
      return testing::AssertionFailure() << titles.size() << " events";
    for (size_t i = 1; i < titles.size(); ++i)
      if (std::stol(titles[i]) != std::stol(titles[i - 1]) + 1)
        return testing::AssertionFailure() << "[" << i - 1 << "] " << titles[i - 1] << ", [" << i << "] " << titles[i];
    return testing::AssertionSuccess();
  };
  for (int k = 0; k < 10; ++k) {
    ASSERT_EQ(0, bus_snapshot_curr(b.get(), nullptr));
    std::vector<std::string> titles;
    {
      BusGuard g(b->mutex);
      for (const vantrelbox_event* ev : b->snapshots[0]->items) titles.push_back(ev->title);
    }
    EXPECT_TRUE(one_view(titles)) << "snapshot " << k;
    ASSERT_EQ(0, bus_snapshot_destroy(b.get(), 0, nullptr));

    ASSERT_GT(bus_ply_save(b.get(), dir / "saved.ply", nullptr), 0);
    ply* saved = nullptr;
    ASSERT_GT(ply_load(&saved, dir / "saved.ply"), 0);
    titles.clear();
    for (const vantrelbox_event* ev : saved->items) titles.push_back(ev->title);
    ply_destroy(&saved);
    EXPECT_TRUE(one_view(titles)) << "save " << k;
  }
  done = true;
  editor.join();
  EXPECT_GT(edits.load(), 0);
}

TEST(BusSnapshot, SaveWritesTheSlotAsItHoldsIt) {
  TempDir dir;
  TestBus b;
  EXPECT_EQ(-22, bus_snapshot_save(b.get(), 0, dir / "x.ply", nullptr));
  EXPECT_EQ(-22, bus_snapshot_save(b.get(), 8, dir / "x.ply", nullptr));
  EXPECT_EQ(-22, bus_snapshot_save(b.get(), -1, dir / "x.ply", nullptr));
  ASSERT_EQ(0, bus_snapshot_new(b.get(), nullptr));
  // An empty slot writes an empty file.
  EXPECT_EQ(0, bus_snapshot_save(b.get(), 0, dir / "empty.ply", nullptr));
  EXPECT_EQ("", read_file(dir / "empty.ply"));
  for (const std::string& l : {kA, kB, kC}) ASSERT_EQ(0, bus_snapshot_add_event(b.get(), 0, l, nullptr));
  vantrelbox_state st;
  EXPECT_EQ(3, bus_snapshot_save(b.get(), 0, dir / "append_1.ply", &st));
  // The lines as the peer sent them: untimed events keep their times.
  EXPECT_EQ(kA + "\n" + kB + "\n" + kC + "\n", read_file(dir / "append_1.ply"));
  EXPECT_EQ(-2, bus_snapshot_save(b.get(), 0, dir / "no/such/dir.ply", nullptr));
  // Loaded again into another slot, it reads back the same.
  ASSERT_EQ(1, bus_snapshot_load(b.get(), dir / "append_1.ply", nullptr));
  EXPECT_EQ(slot_lines(b, 0), slot_lines(b, 1));
}

TEST(BusSnapshot, FailedSaveAnswersItsErrorAndKeepsTheOldFile) {
  TempDir dir;
  const std::string target = dir / "news.ply";
  TestBus b;
  ASSERT_EQ(0, bus_snapshot_new(b.get(), nullptr));
  ASSERT_EQ(0, bus_snapshot_add_event(b.get(), 0, kA, nullptr));
  ASSERT_EQ(1, bus_snapshot_save(b.get(), 0, target, nullptr));
  const std::string old = read_file(target);
  // Enough events to pass a 4 KiB file-size limit.
  for (int i = 0; i < 200; ++i) ASSERT_EQ(0, bus_snapshot_add_event(b.get(), 0, kB, nullptr));
  EXPECT_EQ(-27, run_with_file_size_limit(4096, [&] { return bus_snapshot_save(b.get(), 0, target, nullptr); }));
  EXPECT_EQ(old, read_file(target));
  EXPECT_EQ(201, bus_snapshot_save(b.get(), 0, target, nullptr));
}

}  // namespace
