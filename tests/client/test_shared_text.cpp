// Shared event texts: a copy of an event or a playlist shares its texts and
// pairs, and a write to one copy never shows in another.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ply_playlist.h"
#include "shared_text.h"
#include "vantrelbox_event.h"

namespace {

const std::string kLong(5000, 'x');

TEST(SharedText, CopiesShareAndWritesReplaceOnlyTheirOwnText) {
  shared_text a = kLong;
  shared_text b = a;
  EXPECT_TRUE(b.shares(a));
  EXPECT_EQ(a.data(), b.data());

  // Every kind of write leaves the other copy's text as it was.
  struct Write {
    const char* name;
    void (*apply)(shared_text&);
    std::string want;
  } writes[] = {
      {"assign", [](shared_text& t) { t = "short"; }, "short"},
      {"assign long", [](shared_text& t) { t = std::string(300, 'y'); }, std::string(300, 'y')},
      {"append", [](shared_text& t) { t += "!"; }, kLong + "!"},
      {"push_back", [](shared_text& t) { t.push_back('?'); }, kLong + "?"},
      {"assign part", [](shared_text& t) { t.assign("abcdef", 3); }, "abc"},
      {"clear", [](shared_text& t) { t.clear(); }, ""},
  };
  for (const Write& w : writes) {
    SCOPED_TRACE(w.name);
    shared_text copy = a;
    const char* before = a.data();
    w.apply(copy);
    EXPECT_EQ(copy, w.want);
    EXPECT_EQ(a, kLong);
    EXPECT_EQ(a.data(), before);
    EXPECT_FALSE(copy.shares(a));
  }
  EXPECT_TRUE(b.shares(a));
}

TEST(SharedText, ReadsLikeAString) {
  shared_text empty;
  EXPECT_TRUE(empty.empty());
  EXPECT_STREQ(empty.c_str(), "");
  EXPECT_EQ(empty, "");
  const char* none = nullptr;
  EXPECT_TRUE(shared_text(none).empty());

  // Short texts (timecodes) live in the value: equal, never shared.
  shared_text tc = "10:00:00:00";
  shared_text tc2 = tc;
  EXPECT_FALSE(tc2.shares(tc));
  tc2 = "11:00:00:00";
  EXPECT_EQ(tc, "10:00:00:00");

  shared_text t = std::string("clip1+logo");
  const std::string& s = t;
  std::string_view v = t;
  EXPECT_EQ(s, "clip1+logo");
  EXPECT_EQ(v, "clip1+logo");
  EXPECT_EQ(t.size(), 10u);
  EXPECT_EQ(t[5], '+');
  EXPECT_EQ(t.find('+'), 5u);
  EXPECT_EQ(t.substr(6), "logo");
  EXPECT_EQ("[" + t + "]", "[clip1+logo]");
  EXPECT_TRUE(t == std::string("clip1+logo"));
  EXPECT_TRUE(std::string("clip1+logo") == t);
  EXPECT_TRUE(t != shared_text("clip2"));
  EXPECT_TRUE(t < shared_text("clip2"));
  std::ostringstream os;
  os << t;
  EXPECT_EQ(os.str(), "clip1+logo");
}

// Readers of one copy while another thread writes its own copy: each sees
// a whole text (a ThreadSanitizer build shows no race here).
TEST(SharedText, CopiesMayBeReadWhileTheOriginalIsRewritten) {
  shared_text live = std::string(100, 'a');
  shared_text copy = live;
  std::thread reader([copy] {
    for (int i = 0; i < 2000; ++i) ASSERT_EQ(copy, std::string(100, 'a'));
  });
  for (int i = 0; i < 2000; ++i) live = std::string(100, static_cast<char>('b' + i % 20));
  reader.join();
  EXPECT_EQ(copy, std::string(100, 'a'));
}

vantrelbox_event* long_event() {
  vantrelbox_event* ev = vantrelbox_event_new();
  ev->start_time = "10:00:00:00";
  ev->media_id = std::string(200, 'm');
  ev->title = std::string(4000, 't');
  ev->assets = std::string(300, 'a');
  ev->second_id = std::string(100, 's');
  ev->origin = std::string(100, 'o');
  for (int i = 0; i < 50; ++i) vantrelbox_event_add_pair(&ev, ("key" + std::to_string(i)).c_str(), kLong.c_str());
  return ev;
}

TEST(SharedText, EventCloneSharesTextsAndPairsUntilWritten) {
  vantrelbox_event* ev = long_event();
  vantrelbox_event* c = vantrelbox_event_clone(ev);
  ASSERT_TRUE(c);
  for (shared_text vantrelbox_event::*f :
       {&vantrelbox_event::media_id, &vantrelbox_event::title, &vantrelbox_event::assets,
        &vantrelbox_event::second_id, &vantrelbox_event::origin})
    EXPECT_EQ((ev->*f).data(), (c->*f).data());
  EXPECT_TRUE(c->pairs.shares(ev->pairs));
  EXPECT_EQ(&c->pairs[49].value, &ev->pairs[49].value);
  EXPECT_EQ(vantrelbox_event_line(c), vantrelbox_event_line(ev));

  // The bus's own rewrites (start time, duration fill, origin, a new pair)
  // on the clone leave the source untouched, and the reverse.
  std::string line = vantrelbox_event_line(ev);
  c->start_time = "10:00:05:00";
  c->duration = "00:00:02:00";
  c->origin = "lib2";
  c->title += " (2)";
  vantrelbox_event_add_pair(&c, "k", "v");
  EXPECT_EQ(vantrelbox_event_line(ev), line);
  EXPECT_EQ(ev->origin, std::string(100, 'o'));
  EXPECT_EQ(ev->pairs.size(), 50u);
  EXPECT_EQ(c->pairs.size(), 51u);
  EXPECT_EQ(c->pairs[50].key, "k");
  EXPECT_EQ(c->title, std::string(4000, 't') + " (2)");
  ev->media_id = "other";
  EXPECT_EQ(c->media_id, std::string(200, 'm'));

  EXPECT_EQ(vantrelbox_event_unref(&c), 0);
  EXPECT_EQ(vantrelbox_event_unref(&ev), 0);
}

TEST(SharedText, PlaylistCloneDoesNotCopyText) {
  ply* p = nullptr;
  ASSERT_EQ(ply_new(&p), 0);
  for (int i = 0; i < 100; ++i) {
    vantrelbox_event* ev = long_event();
    ASSERT_GE(ply_insert(p, ev, -1, 1), 0);
    vantrelbox_event_unref(&ev);
  }
  ply* c = nullptr;
  ASSERT_EQ(ply_clone(p, &c), 0);
  ASSERT_EQ(c->count(), 100);
  for (int i = 0; i < 100; ++i) {
    const vantrelbox_event* a = p->items[static_cast<size_t>(i)];
    const vantrelbox_event* b = c->items[static_cast<size_t>(i)];
    ASSERT_NE(a, b);
    EXPECT_EQ(a->title.data(), b->title.data());
    EXPECT_EQ(a->media_id.data(), b->media_id.data());
    EXPECT_TRUE(a->pairs.shares(b->pairs));
  }
  // Insert stores a copy that shares too, and a write to it stays there.
  vantrelbox_event* last = c->items.back();
  last->title = "changed";
  EXPECT_EQ(p->items.back()->title, std::string(4000, 't'));
  ply_destroy(&c);
  ply_destroy(&p);
}

}  // namespace
