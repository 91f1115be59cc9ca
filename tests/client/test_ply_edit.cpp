/*
 * Edits playlists and checks what is left: the order of events, the indexes and error codes
 * returned, the amend counter and who holds a reference. The PlyEdit tests fill a Playlist with
 * numbered events, change it through the ply_ functions and read the order back as one string.
 * ply_insert stores copies, so a test still has to release the event it passed in. The container
 * test leaves the playlist out and runs the same pseudo-random steps on ply_events and a
 * std::vector side by side.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "ply_playlist.h"

namespace {

vantrelbox_event* make_event(const std::string& media, int64_t sys_id = 0) {
  vantrelbox_event* ev = vantrelbox_event_new();
  ev->media_id = media;
  ev->sys_id = sys_id;
  return ev;
}

// A playlist of events named e0..e(n-1) with sys_id i+1.
struct Playlist {
  ply* p = nullptr;
  explicit Playlist(int n = 0) {
    ply_new(&p);
    for (int i = 0; i < n; ++i) {
      vantrelbox_event* ev = make_event("e" + std::to_string(i), i + 1);
      ply_insert(p, ev, -1, 1);
      vantrelbox_event_unref(&ev);
    }
  }
  ~Playlist() {
    if (p) ply_destroy(&p);
  }
  // A blank follows each name, so expected strings end in one too, and an empty playlist gives an
  // empty string.
  std::string names() const {
    std::string s;
    for (auto* ev : p->items) s += ev->media_id + " ";
    return s;
  }
};

// The events' container against a vector doing the same: erases at the
// front leave the rest where they are (until the places freed there are
// as many as the events), inserts in front reuse those places, and every
// other change reads as the vector's.
TEST(PlyEvents, ReadsAsAVectorThroughFrontErasesAndInserts) {
  std::vector<vantrelbox_event*> pool;
  for (int i = 0; i < 64; ++i) pool.push_back(make_event("p" + std::to_string(i), i + 1));
  ply_events got;
  std::vector<vantrelbox_event*> want;
  // The fixed seed makes a failing step come up again on the next run. The high bits are used
  // because the low bits of such a generator repeat after a few steps.
  unsigned seed = 7;
  auto rnd = [&](size_t n) {
    seed = seed * 1103515245u + 12345u;
    return n ? static_cast<size_t>((seed >> 16) % n) : 0;
  };
  for (int step = 0; step < 4000; ++step) {
    vantrelbox_event* ev = pool[rnd(pool.size())];
    // i can equal n, the end, which is a valid place to insert but not to erase, so case 4 tests
    // it first.
    size_t n = want.size(), i = rnd(n + 1);
    // Below 4 events a step appends and above 200 it erases at the front, which keeps the length
    // in bounds; between them one of seven kinds is drawn, with 6 going to default.
    switch (n < 4 ? 0 : n > 200 ? 3 : rnd(7)) {
      case 0:
        got.push_back(ev);
        want.push_back(ev);
        break;
      case 1: {
        auto at = got.insert(got.begin() + i, ev);
        EXPECT_EQ(got.begin() + i, at);
        want.insert(want.begin() + static_cast<long>(i), ev);
        break;
      }
      case 2:
        got.insert(got.begin(), ev);
        want.insert(want.begin(), ev);
        break;
      case 3: {
        size_t k = 1 + rnd(3);
        if (k >= n) k = n - 1;
        EXPECT_EQ(got.begin(), got.erase(got.begin(), got.begin() + k));
        want.erase(want.begin(), want.begin() + static_cast<long>(k));
        break;
      }
      case 4:
        if (i < n) {
          EXPECT_EQ(got.begin() + i, got.erase(got.begin() + i));
          want.erase(want.begin() + static_cast<long>(i));
        }
        break;
      case 5: {
        vantrelbox_event* two[] = {ev, pool[0]};
        got.insert(got.begin() + i, two, two + 2);
        want.insert(want.begin() + static_cast<long>(i), two, two + 2);
        break;
      }
      default: {
        ply_events other;
        other.push_back(ev);
        got.swap(other);
        EXPECT_EQ(1u, got.size());
        got.swap(other);
        if (rnd(20) == 0) {
          got.clear();
          want.clear();
        }
        break;
      }
    }
    ASSERT_EQ(want.size(), got.size()) << step;
    ASSERT_EQ(want.empty(), got.empty());
    ASSERT_TRUE(std::equal(want.begin(), want.end(), got.begin(), got.end())) << step;
    if (!want.empty()) {
      ASSERT_EQ(want.back(), got.back());
      ASSERT_EQ(want.front(), got.front());
      ASSERT_EQ(got.data(), &got[0]);
    }
  }
  for (vantrelbox_event*& ev : pool) vantrelbox_event_unref(&ev);
}

// A playlist played off its head keeps its order, its indexes and its
// events' copies through deletes at the front and inserts before them.
TEST(PlyEdit, DeletesAtTheHeadKeepOrderAndIndexes) {
  Playlist pl(10);
  vantrelbox_event** first = &pl.p->items[0];
  vantrelbox_event** e4 = &pl.p->items[4];
  // The events behind a deleted head stay where they are, until the
  // places freed at the front are as many as the events.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(9 - i, ply_delete(pl.p, 0));
  EXPECT_EQ(e4, &pl.p->items[0]);
  EXPECT_EQ("e4 e5 e6 e7 e8 e9 ", pl.names());
  // Four deletes free four places against six events left, so nothing moves. The fifth makes it
  // five against five, and the rest shift back to the start. The return value is the number of
  // events left.
  EXPECT_EQ(5, ply_delete(pl.p, 0));
  EXPECT_EQ(first, &pl.p->items[0]) << "given back in one shift";
  EXPECT_EQ("e5 e6 e7 e8 e9 ", pl.names());
  EXPECT_EQ(0, ply_find_sys_id(pl.p, 6));
  EXPECT_EQ(4, ply_find_sys_id(pl.p, 10));
  EXPECT_EQ(4, ply_delete(pl.p, 0));
  vantrelbox_event* ev = make_event("front", 99);
  // The delete above freed the first place, so the insert takes it and e6 stays at first + 1.
  EXPECT_EQ(0, ply_insert(pl.p, ev, 0, 1));
  EXPECT_EQ(first + 1, &pl.p->items[1]) << "the freed place in front taken";
  EXPECT_EQ(2, ply_insert(pl.p, ev, 2, 1));
  vantrelbox_event_unref(&ev);
  EXPECT_EQ("front e6 front e7 e8 e9 ", pl.names());
  EXPECT_EQ(1, ply_find_sys_id(pl.p, 7));
  ply* copy = nullptr;
  ASSERT_EQ(0, ply_clone(pl.p, &copy));
  EXPECT_EQ(6, copy->count());
  EXPECT_EQ("e9", copy->items.back()->media_id);
  ply_destroy(&copy);
  // Both ends of the range are included: 0 to 4 takes five of the six events.
  EXPECT_EQ(0, ply_delete_range(pl.p, 0, 4));
  EXPECT_EQ("e9 ", pl.names());
  EXPECT_EQ(0, ply_delete(pl.p, 0));
  EXPECT_TRUE(pl.p->items.empty());
}

TEST(PlyEdit, NothingGoesBeforeAnEventSentToPlay) {
  Playlist pl(2);
  pl.p->items[0]->flags = VANTRELBOX_FLAG_PLAY_SENT;
  int amend = pl.p->amend;
  vantrelbox_event* ev = make_event("new");
  // e0 has been sent, so place 0 is refused with -2 and amend stays as it was; place 1 lies behind
  // it and is allowed.
  EXPECT_EQ(ply_insert(pl.p, ev, 0, 0), -2);
  EXPECT_EQ(pl.p->amend, amend);
  EXPECT_EQ(ply_insert(pl.p, ev, 1, 0), 1);
  EXPECT_EQ(pl.p->amend, amend + 1);
  EXPECT_EQ(pl.names(), "e0 new e1 ");
  vantrelbox_event_unref(&ev);
}

TEST(PlyEdit, InsertStoresACopyAndAppendsPastTheEnd) {
  Playlist pl(3);
  vantrelbox_event* ev = make_event("x", 42);
  ev->start = 1000;
  ev->flags = 0x10;
  EXPECT_EQ(ply_insert(pl.p, ev, 7, 0), 3);
  EXPECT_EQ(ply_insert(pl.p, ev, -1, 1), 4);
  // This insert at the front shifts the others by one: the copy made with a last argument of 0 is
  // now at index 4, and the one made with 1 is at index 5.
  EXPECT_EQ(ply_insert_reset(pl.p, ev, 0), 0);
  ASSERT_EQ(pl.p->count(), 6);
  EXPECT_NE(pl.p->items[5], ev);
  EXPECT_EQ(pl.p->items[5]->refs, 1);
  EXPECT_EQ(ev->refs, 1);
  EXPECT_EQ(pl.p->items[5]->start, 1000);  // keep_runtime
  EXPECT_EQ(pl.p->items[5]->flags, 0x10u);
  EXPECT_EQ(pl.p->items[4]->start, 0);
  EXPECT_EQ(pl.p->items[4]->flags, 0u);
  EXPECT_EQ(pl.p->items[4]->sys_id, 42);
  EXPECT_EQ(pl.names(), "x e0 e1 e2 x x ");
  EXPECT_EQ(ply_insert(nullptr, ev, 0, 0), -22);
  EXPECT_EQ(ply_insert(pl.p, nullptr, 0, 0), -22);
  vantrelbox_event_unref(&ev);
}

TEST(PlyEdit, ReplaceZeroesTheGivenEventAndHandsOverTheOld) {
  Playlist pl(3);
  vantrelbox_event* ev = make_event("r");
  ev->start = 5;
  ev->flags = 3;
  int amend = pl.p->amend;
  // Index 3 is one past the end, so nothing is replaced, yet start and flags of the passed event
  // are zeroed all the same.
  EXPECT_EQ(ply_replace(pl.p, ev, 3, nullptr), -2);
  EXPECT_EQ(ev->start, 0);
  EXPECT_EQ(ev->flags, 0u);
  EXPECT_EQ(pl.p->amend, amend);
  vantrelbox_event* old = nullptr;
  EXPECT_EQ(ply_replace(pl.p, ev, 1, &old), 1);
  ASSERT_TRUE(old);
  EXPECT_EQ(old->media_id, "e1");
  vantrelbox_event_unref(&old);
  EXPECT_EQ(ply_replace(pl.p, ev, 0, nullptr), 0);
  EXPECT_EQ(pl.names(), "r r e2 ");
  EXPECT_EQ(pl.p->amend, amend + 2);
  EXPECT_EQ(ply_replace_line(pl.p, "not a line", 0, nullptr), -22);
  EXPECT_EQ(ply_replace_line(pl.p, "\t \t\t\t\t \tlined\t\t", 2, nullptr), 2);
  EXPECT_EQ(pl.names(), "r r lined ");
  vantrelbox_event_unref(&ev);
}

TEST(PlyEdit, RemoveDeleteAndRanges) {
  Playlist pl(6);
  pl.p->items[1]->sys_id = 0;  // not yet given an identity: ranges skip it
  int amend = pl.p->amend;
  EXPECT_EQ(ply_delete_range(pl.p, 2, 1), 0);
  EXPECT_EQ(pl.p->count(), 6);
  EXPECT_EQ(ply_delete_range(pl.p, 9, 12), 0);
  EXPECT_EQ(pl.p->amend, amend);
  // The range covers e0, e1 and e2, and e1 stays because its sys_id is 0. amend rises by one for
  // each event removed, so by 2.
  EXPECT_EQ(ply_delete_range(pl.p, 0, 2), 0);
  EXPECT_EQ(pl.names(), "e1 e3 e4 e5 ");
  EXPECT_EQ(pl.p->amend, amend + 2);
  EXPECT_EQ(ply_delete_range(pl.p, 3, 100), 0);  // not past the end
  EXPECT_EQ(pl.names(), "e1 e3 e4 ");

  // The indexes refer to the list as it was before the call: 2 is e4 and 0 is e1. The second 0
  // must not remove e3 once it has moved up, and 99 and -1 are passed over.
  int64_t idx[] = {2, 0, 0, 99, -1};
  EXPECT_EQ(ply_delete_indexes(pl.p, 5, idx), 0);
  EXPECT_EQ(pl.names(), "e3 ");

  vantrelbox_event* kept = pl.p->items[0];
  EXPECT_EQ(ply_remove(pl.p, 0), 0);
  EXPECT_EQ(kept->refs, 1);  // the reference came out with the pointer
  vantrelbox_event_unref(&kept);
  EXPECT_EQ(ply_remove(pl.p, 0), -22);
  EXPECT_EQ(ply_delete(pl.p, -1), -22);
  EXPECT_EQ(ply_remove(nullptr, 0), -22);
}

TEST(PlyEdit, ClearCloneAppendFind) {
  Playlist pl(3);
  pl.p->items[2]->start = 77;
  pl.p->items[2]->flags = 8;
  pl.p->total_ms = 5;
  pl.p->cued_sys_id = 2;
  ply* c = nullptr;
  // The clone copies the events with their start and flags, but the playlist's own amend, total_ms
  // and cued_sys_id begin at 0.
  ASSERT_EQ(ply_clone(pl.p, &c), 0);
  EXPECT_EQ(c->amend, 0);
  EXPECT_EQ(c->total_ms, 0);
  EXPECT_EQ(c->cued_sys_id, 0);
  ASSERT_EQ(c->count(), 3);
  EXPECT_NE(c->items[2], pl.p->items[2]);
  EXPECT_EQ(c->items[2]->start, 77);
  EXPECT_EQ(c->items[2]->flags, 8u);

  // Appended copies lose their runtime fields: the copy of e2 at index 5 has start 0 where its
  // source has 77. amend rises by one per event, so from 0 to 3.
  EXPECT_EQ(ply_append_all(c, c), 3);  // appending a playlist to itself copies it once
  EXPECT_EQ(c->count(), 6);
  EXPECT_EQ(c->items[5]->start, 0);
  EXPECT_EQ(c->amend, 3);
  EXPECT_EQ(ply_find_sys_id(c, 3), 2);
  EXPECT_EQ(ply_find_sys_id(c, 99), -2);

  int amend = c->amend;
  EXPECT_EQ(ply_clear(c), 0);
  EXPECT_EQ(c->count(), 0);
  EXPECT_EQ(c->amend, amend + 1);
  EXPECT_EQ(ply_find_sys_id(c, 3), -2);
  EXPECT_EQ(ply_destroy(&c), 0);
  EXPECT_EQ(c, nullptr);
  EXPECT_EQ(ply_destroy(&c), -22);
  EXPECT_EQ(ply_new(nullptr), -22);
}

TEST(PlyEdit, InsertLineParsesWithoutRuntimeFields) {
  Playlist pl(1);
  EXPECT_EQ(ply_insert_line(pl.p, "only\tthree\tfields", 0), -22);
  // The line has nine tab-separated fields, of which the second gives start_mode and the seventh
  // media_id. The three fields above are too few and are refused with -22.
  EXPECT_EQ(ply_insert_line(pl.p, "10:00:00:00\tF\t\t\t\tL\tlive\ttitle\t", 0), 0);
  EXPECT_EQ(pl.p->items[0]->media_id, "live");
  EXPECT_EQ(pl.p->items[0]->start_mode, 'F');
}

}  // namespace
