#include <gtest/gtest.h>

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
  std::string names() const {
    std::string s;
    for (auto* ev : p->items) s += ev->media_id + " ";
    return s;
  }
};

TEST(PlyEdit, NothingGoesBeforeAnEventSentToPlay) {
  Playlist pl(2);
  pl.p->items[0]->flags = VANTRELBOX_FLAG_PLAY_SENT;
  int amend = pl.p->amend;
  vantrelbox_event* ev = make_event("new");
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
  EXPECT_EQ(ply_delete_range(pl.p, 0, 2), 0);
  EXPECT_EQ(pl.names(), "e1 e3 e4 e5 ");
  EXPECT_EQ(pl.p->amend, amend + 2);
  EXPECT_EQ(ply_delete_range(pl.p, 3, 100), 0);  // not past the end
  EXPECT_EQ(pl.names(), "e1 e3 e4 ");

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
  ASSERT_EQ(ply_clone(pl.p, &c), 0);
  EXPECT_EQ(c->amend, 0);
  EXPECT_EQ(c->total_ms, 0);
  EXPECT_EQ(c->cued_sys_id, 0);
  ASSERT_EQ(c->count(), 3);
  EXPECT_NE(c->items[2], pl.p->items[2]);
  EXPECT_EQ(c->items[2]->start, 77);
  EXPECT_EQ(c->items[2]->flags, 8u);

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
  EXPECT_EQ(ply_insert_line(pl.p, "10:00:00:00\tF\t\t\t\tL\tlive\ttitle\t", 0), 0);
  EXPECT_EQ(pl.p->items[0]->media_id, "live");
  EXPECT_EQ(pl.p->items[0]->start_mode, 'F');
}

}  // namespace
