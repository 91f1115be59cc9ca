// Name resolution, registration and removal through the store's own API.
#include <gtest/gtest.h>

#include <random>

#include "amend.h"
#include "lib_test_support.h"
#include "meta_store.h"
#include "utils.h"

using namespace libtest;

namespace {

// Registers paths straight into the registered array, as the creator would.
void register_now(lib_ctx* ctx, const std::string& path) {
  // Registering queues the item as pending, taking it marks it as the creator's, and settling with
  // 0 and true moves it to the registered array. The caller must have nothing else pending, since
  // the take hands out the oldest free item and that might not be this path. The assertions return
  // from this helper but do not stop the calling test.
  ASSERT_EQ(meta_register_file(ctx, path.c_str()), 0);
  meta_item* item = meta_creator_take(ctx);
  ASSERT_NE(item, nullptr);
  ASSERT_TRUE(meta_creator_settle(ctx, item, 0, true));
}

}  // namespace

// The result is the extension's position in the list given to make_ctx, or -1. Case is ignored,
// and a name needs something before the dot, so "/.mxf" fails. In "/a.mxf/b" the last component is
// "b", which has no extension.
TEST(MetaStore, ExtensionMatchUsesLastComponent) {
  TempDir t;
  auto ctx = make_ctx(t.path(), {"mxf", "mov"});
  struct Case {
    const char* name;
    int ext;
  } cases[] = {{"/a/b.MXF", 0}, {"clip.mov", 1}, {"/x.mxf", 0},  {"/.mxf", -1},   {"a/.mxf", -1},
               {"/a/b.txt", -1}, {"mxf", -1},    {"/amxf", -1}, {"/a.mxf/b", -1}, {"/dir.mov/x.MoV", 1}};
  for (const auto& c : cases) EXPECT_EQ(lib_ext_match(ctx.get(), c.name), c.ext) << c.name;
}

TEST(MetaStore, RegisterRefusesNonMedia) {
  TempDir t;
  auto ctx = make_ctx(t.path());
  // The missing leading slash is supplied on registration, while the letter case of the name is
  // kept.
  EXPECT_EQ(meta_register_file(ctx.get(), "a/b.MXF"), 0);
  {
    std::lock_guard<std::recursive_mutex> g(ctx->lib_lock);
    ASSERT_EQ(ctx->pending.size(), 1u);
    EXPECT_EQ(ctx->pending[0]->path, "/a/b.MXF");
    EXPECT_EQ(ctx->pending[0]->cache_shm_id, -1);
  }
  // Both calls refuse these names with -125 and leave the queue alone, so the one good item is
  // still the only one pending.
  for (const char* bad : {"a/b.txt", "/.mxf", "a/.mxf"}) {
    EXPECT_EQ(meta_register_file(ctx.get(), bad), -125) << bad;
    EXPECT_EQ(meta_unregister_file(ctx.get(), bad), -125) << bad;
  }
  EXPECT_EQ(ctx->pending.size(), 1u);
}

// Names reach the store in every form; each is stored as the sanitiser
// gives it.
TEST(MetaStore, PathsAreSanitised) {
  TempDir t;
  auto ctx = make_ctx(t.path());
  for (const char* raw : {"x//y/../z.mxf", "/a/./b.mxf", "a\\b<c>.mxf", "/plain/ok.mxf", "/..", "dir/x.mxf/.", "/d/.x.mxf"}) {
    // The expected name comes from the sanitiser itself, so this checks that the store applies it
    // and not what it yields. Whether the name is accepted is judged on the sanitised form too,
    // because that can gain or lose an extension.
    const std::string want = utils_path_sanitize(std::string(raw));
    const int r = meta_register_file(ctx.get(), raw);
    ASSERT_EQ(r, lib_ext_match(ctx.get(), want.c_str()) < 0 ? -125 : 0) << raw;
    std::lock_guard<std::recursive_mutex> g(ctx->lib_lock);
    if (r == 0) {
      EXPECT_EQ(ctx->pending.back()->path, want) << raw;
    }
  }
}

// A name is tried as it stands first. Without an extension it may then match any registered item
// that adds just a dot and its extension; with one, that extension is appended unless already
// there. A trailing '#' makes the given extension not count, so "clip#" with "mov" still finds
// "/clip.mxf". On -2 the output holds the last name tried, such as "/clip.mov".
TEST(MetaStore, WildcardTable) {
  TempDir t;
  auto ctx = make_ctx(t.path(), {"mxf", "mov"});
  register_now(ctx.get(), "/clip.mxf");
  register_now(ctx.get(), "/Clip2.MXF");
  struct Case {
    const char* name;
    const char* ext;
    int result;  // 1 found, else the code
    const char* out;
  } cases[] = {
      {"clip", "", 1, "/clip.mxf"},     {"clip", "mxf", 1, "/clip.mxf"}, {"clip.mxf", "mxf", 1, "/clip.mxf"},
      {"clip#", "mov", 1, "/clip.mxf"}, {"clip", "mov", -2, "/clip.mov"}, {"Clip2", "", 1, "/Clip2.MXF"},
      {"news/", "", -22, nullptr},      {"/clip.mxf", "", 1, "/clip.mxf"}, {"nothing", "", -2, "/nothing"},
      {"clip#", "", 1, "/clip.mxf"},    {"", "", -22, nullptr},
  };
  // A hit is an index into the registered array, so the lock is held until that index has been
  // used.
  std::lock_guard<std::recursive_mutex> g(ctx->lib_lock);
  for (const auto& c : cases) {
    std::string out;
    int r = meta_item_find(ctx.get(), c.name, c.ext, out);
    if (c.result == 1) {
      ASSERT_GE(r, 0) << c.name << "," << c.ext;
      EXPECT_EQ(ctx->registered[static_cast<size_t>(r)]->path, c.out);
    } else {
      EXPECT_EQ(r, c.result) << c.name << "," << c.ext;
    }
    if (c.out) {
      EXPECT_EQ(out, c.out) << c.name << "," << c.ext;
    }
  }
}

TEST(MetaStore, ReRegistration) {
  TempDir t;
  auto ctx = make_ctx(t.path());
  lib_ctx* c = ctx.get();
  register_now(c, "/r.mxf");
  ASSERT_EQ(meta_register_file(c, "/p.mxf"), 0);
  // Without its slash this is the same path once sanitised, which is what makes it a duplicate.
  ASSERT_EQ(meta_register_file(c, "p.mxf"), 0);
  EXPECT_EQ(c->pending.size(), 1u);  // pending already: not queued twice
  EXPECT_EQ(c->amend_idx, 1u);

  // A description file is planted so that the removal of the item's meta directory can be seen.
  write_file(c->lib_meta + "/r.mxf/desc.txt", "format.duration=1\n");
  ASSERT_EQ(meta_register_file(c, "/r.mxf"), 0);
  EXPECT_EQ(meta_item_lookup(c, "/r.mxf"), -2);
  EXPECT_FALSE(exists(c->lib_meta + "/r.mxf"));  // re-registering drops the old meta
  // The journal helper gives the newest entry first, so the removal stands before the earlier
  // registration.
  EXPECT_EQ(journal(c).front(), "-/r.mxf");
  EXPECT_GE(meta_pending_lookup(c, "/r.mxf"), 0);

  // The held item is invisible to the pending lookup: a second item queues
  // behind it and the held one is marked delete-asked.
  meta_item* held = meta_creator_take(c);
  // "/p.mxf" was queued before "/r.mxf", so the creator gets it first.
  ASSERT_EQ(held->path, "/p.mxf");
  EXPECT_EQ(meta_pending_lookup(c, "/p.mxf"), -2);
  ASSERT_EQ(meta_register_file(c, "/p.mxf"), 0);
  // The creator still uses the held item, so a new registration can only mark it and must not free
  // it.
  EXPECT_EQ(held->flags, META_ITEM_IN_CREATOR | META_ITEM_DELETE_ASKED);
  // The held item keeps slot 0 and "/r.mxf" has slot 1, so the new one lands in slot 2.
  EXPECT_EQ(meta_pending_lookup(c, "/p.mxf"), 2);
  EXPECT_TRUE(meta_creator_settle(c, held, 0, true));  // dropped, not registered
  EXPECT_EQ(meta_item_lookup(c, "/p.mxf"), -2);
  meta_release(c);
}

TEST(MetaStore, DirectoryRemovalAndHeldItem) {
  TempDir t;
  auto ctx = make_ctx(t.path());
  lib_ctx* c = ctx.get();
  for (const char* p : {"/dir/x.mxf", "/dir/sub/y.mxf", "/dir2/z.mxf", "/dirx.mxf"}) register_now(c, p);
  ASSERT_EQ(meta_register_file(c, "/dir/pending.mxf"), 0);
  // Everything below "/dir/" goes, pending items included. "/dir2/z.mxf" and "/dirx.mxf" share the
  // letters but not the slash, so they stay.
  ASSERT_EQ(meta_register_path(c, "dir"), 0);
  EXPECT_EQ(registered_paths(c), (std::set<std::string>{"/dir2/z.mxf", "/dirx.mxf"}));
  EXPECT_TRUE(c->pending.empty());
  auto j = journal(c);
  // The two newest entries are compared as a set because the order of removal within the directory
  // is not part of the check.
  EXPECT_EQ(std::set<std::string>(j.begin(), j.begin() + 2), (std::set<std::string>{"-/dir/x.mxf", "-/dir/sub/y.mxf"}));
  {
    std::lock_guard<std::recursive_mutex> g(c->lib_lock);
    // Every item records its own position, which must be corrected for the items that move when
    // others are taken out.
    for (size_t i = 0; i < c->registered.size(); ++i) EXPECT_EQ(c->registered[i]->reg_idx, i);
  }

  ASSERT_EQ(meta_register_file(c, "/held.mxf"), 0);
  meta_item* held = meta_creator_take(c);
  {
    std::lock_guard<std::recursive_mutex> g(c->lib_lock);
    // Removing a held item is refused with -16 and only leaves the mark; the item stays in the
    // array until the creator settles it.
    EXPECT_EQ(meta_array_remove(c, META_PENDING, 0, meta_item_free_fn), -16);
    EXPECT_EQ(held->flags, META_ITEM_IN_CREATOR | META_ITEM_DELETE_ASKED);
    EXPECT_EQ(c->pending.size(), 1u);
  }
  EXPECT_TRUE(meta_creator_settle(c, held, 0, false));
  EXPECT_TRUE(c->pending.empty());
  meta_release(c);
}

// The hashed lookups against the literal linear scans, on random names with
// shared stems and several extensions (one a suffix of another).
TEST(MetaStore, IndexedFindEqualsLinearScan) {
  TempDir t;
  // "x.mxf" ends in "mxf", so "/a.x.mxf" could be stem "/a.x" or stem "/a"; the extension stored
  // with the item decides.
  auto ctx = make_ctx(t.path(), {"mxf", "MOV", "x.mxf", "wav"});
  lib_ctx* c = ctx.get();
  std::mt19937 rng(7);
  const char* stems[] = {"/a", "/b", "/A", "/d/a", "/a.x"};
  const char* exts[] = {"mxf", "MXF", "mov", "x.mxf", "wav", "Mov"};
  // Sixty draws from thirty possible names make repeats likely, so items are also registered again
  // and removed, which shuffles the array's order.
  for (int i = 0; i < 60; ++i) {
    std::string p = std::string(stems[rng() % 5]) + "." + exts[rng() % 6];
    if (rng() % 3 == 0) {
      meta_unregister_file(c, p.c_str());
    } else {
      register_now(c, p);
    }
  }
  // The reference makes a full pass for the exact name before any other, and returns the lowest
  // matching index in each pass.
  auto linear = [&](const std::string& name, const std::string& ext, std::string& out) {
    out = name;
    for (size_t i = 0; i < c->registered.size(); ++i) {
      if (c->registered[i]->path == out) return static_cast<int>(i);
    }
    if (!ext.empty()) {
      // This comparison respects case, so "/a.mxf" with "MXF" becomes "/a.mxf.MXF".
      if (!(out.size() >= ext.size() + 1 && out.compare(out.size() - ext.size() - 1, std::string::npos, "." + ext) == 0))
        out += "." + ext;
      for (size_t i = 0; i < c->registered.size(); ++i) {
        if (c->registered[i]->path == out) return static_cast<int>(i);
      }
      return -2;
    }
    for (size_t i = 0; i < c->registered.size(); ++i) {
      const meta_item* it = c->registered[i];
      size_t el = c->lib_ext[static_cast<size_t>(it->ext)].size();
      // The length test rules out longer names: for "/a" and extension "mxf" the path must have 2
      // + 3 + 1 = 6 characters, as "/a.mxf" has.
      if (it->path.compare(0, out.size(), out) == 0 && it->path.size() == out.size() + el + 1) {
        out = it->path;
        return static_cast<int>(i);
      }
    }
    return -2;
  };
  std::lock_guard<std::recursive_mutex> g(c->lib_lock);
  for (const char* s : stems) {
    for (const char* e : {"", "mxf", "mov", "x.mxf", "MXF"}) {
      for (std::string name : {std::string(s), std::string(s) + ".mxf", std::string(s) + ".x.mxf"}) {
        std::string a, b;
        int ra = meta_item_find(c, name.c_str(), e, a);
        int rb = linear(name, e, b);
        // Comparing indexes, not just success, makes the hashed lookup choose the same item when
        // several share a stem.
        EXPECT_EQ(ra, rb) << name << " ext " << e;
        EXPECT_EQ(a, b) << name << " ext " << e;
      }
    }
  }
}
