// Keyword and duration searches against a literal selection-sort oracle.
#include <gtest/gtest.h>
#include <strings.h>

#include <random>

#include "lib_test_support.h"
#include "meta_search.h"
#include "meta_store.h"
#include "meta_tags.h"

using namespace libtest;

namespace {

// Vectors of these keep registration order, which matters because it decides how equal keys end up
// after the sort.
struct Entry {
  std::string path;
  double dur;
};

// The search as written: copy, selection sort (first smallest swapped in),
// then scan after the start.
template <class Less>
std::vector<Entry> oracle_sort(std::vector<Entry> a, Less less) {
  // The swap makes this sort unstable, and the search must reproduce that. With keys 2a, 2b, 1 the
  // first swap gives 1, 2b, 2a, where a stable sort would give 1, 2a, 2b.
  for (size_t i = 0; i < a.size(); ++i) {
    size_t m = i;
    for (size_t j = i + 1; j < a.size(); ++j) {
      // The comparison is strict, so among equal keys the first one found is kept.
      if (less(a[j], a[m])) m = j;
    }
    std::swap(a[i], a[m]);
  }
  return a;
}

int oracle_start(const std::vector<Entry>& s, int start_idx, const std::string& start_item) {
  // A start name takes precedence over the index, even an invalid one. An unknown name gives -1,
  // which means a search from the beginning.
  if (start_item.empty()) return start_idx;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i].path == start_item) return static_cast<int>(i);
  }
  return -1;
}

int oracle_keyword(const std::vector<Entry>& items, int start_idx, const std::string& start_item,
                   const std::string& kw, std::string& out) {
  // Paths differing only in case compare equal here, so their order comes from the sort's swaps.
  auto s = oracle_sort(items, [](const Entry& x, const Entry& y) { return strcasecmp(x.path.c_str(), y.path.c_str()) < 0; });
  int st = oracle_start(s, start_idx, start_item);
  // The start is the last position already seen, so -1 is the lowest valid value and the scan
  // begins one after it.
  if (st < -1) return -14;
  for (size_t i = static_cast<size_t>(st + 1); i < s.size(); ++i) {
    // Only the last path component is searched: "news" does not match "/news/a.mxf". An empty
    // keyword matches everything.
    std::string base = s[i].path.substr(s[i].path.rfind('/') + 1);
    if (strcasestr(base.c_str(), kw.c_str())) {
      out = s[i].path;
      return static_cast<int>(i);
    }
  }
  return -2;
}

int oracle_duration(const std::vector<Entry>& items, int start_idx, const std::string& start_item, double a, double b,
                    std::string& out) {
  auto s = oracle_sort(items, [](const Entry& x, const Entry& y) { return x.dur < y.dur; });
  int st = oracle_start(s, start_idx, start_item);
  if (st < -1) return -14;
  for (size_t i = static_cast<size_t>(st + 1); i < s.size(); ++i) {
    // Both ends of the range count as inside.
    if (a <= s[i].dur && s[i].dur <= b) {
      out = s[i].path;
      return static_cast<int>(i);
    }
  }
  return -2;
}

void add_item(lib_ctx* ctx, const std::string& path, double dur) {
  ASSERT_EQ(meta_register_file(ctx, path.c_str()), 0);
  meta_item* it = meta_creator_take(ctx);
  ASSERT_NE(it, nullptr);
  // The tags are added while the item is held, before settling makes it visible to searches.
  meta_tag_push(&it->tags.get()[META_TAGS_FORMAT], "duration", std::to_string(dur).c_str(), 0);
  meta_tag_push(&it->tags.get()[0], "codec_type", "video", 0);
  // The stream's duration is half a second off on purpose: a search that read it instead of the
  // format's would miss ranges such as 1 to 1.
  meta_tag_push(&it->tags.get()[0], "duration", std::to_string(dur + 0.5).c_str(), 0);
  ASSERT_TRUE(meta_creator_settle(ctx, it, 0, true));
}

}  // namespace

TEST(Search, SelectionSortOrderEqualsOracle) {
  std::mt19937 rng(11);
  for (int round = 0; round < 2000; ++round) {
    size_t n = rng() % 24;
    std::vector<int> keys(n);
    // Four key values for up to 23 elements give many ties, the case where sorting methods differ.
    for (auto& k : keys) k = static_cast<int>(rng() % 4);  // heavy ties
    // The function returns positions, not sorted values, so the oracle below permutes indexes in
    // the same way.
    auto order = selection_sort_order(n, [&](size_t x, size_t y) { return keys[x] < keys[y]; });
    std::vector<size_t> oracle(n);
    for (size_t i = 0; i < n; ++i) oracle[i] = i;
    for (size_t i = 0; i < n; ++i) {
      size_t m = i;
      for (size_t j = i + 1; j < n; ++j) {
        if (keys[oracle[j]] < keys[oracle[m]]) m = j;
      }
      std::swap(oracle[i], oracle[m]);
    }
    ASSERT_EQ(order, oracle) << "round " << round;
  }
}

TEST(Search, RandomSetsEqualOracle) {
  std::mt19937 rng(5);
  const char* names[] = {"/a.mxf",         "/A.mxf",    "/b.mxf",  "/B.MXF",
                         "/news/a.mxf",    "/News/A.mxf", "/ab.mov", "/x/AB.mov",
                         "/long/common/prefix/a.mxf", "/LONG/common/prefix/A.mxf", "/long/common/prefix/b.mov",
                         "/long/common/prefi.mxf"};
  const size_t kNames = sizeof names / sizeof names[0];
  for (int round = 0; round < 2000; ++round) {
    // Searches touch no files: a record without trees will do.
    auto ctx = std::make_unique<lib_ctx>();
    // This record is not made by make_ctx, so the roots and extensions are filled in by hand
    // before the store is initialised.
    ctx->lib_root = ctx->lib_meta = "/nonexistent-vantrel-root";
    ctx->lib_ext = {"mxf", "mov"};
    meta_init(ctx.get());
    std::vector<Entry> items;
    size_t n = rng() % 10;
    for (size_t i = 0; i < n; ++i) {
      std::string p = names[rng() % kNames];
      bool dup = false;
      for (const auto& e : items) dup |= e.path == p;
      // Registering a path again would move it to the end of the store's array, and the reference
      // list would then no longer have the same order.
      if (dup) continue;
      double d = static_cast<double>(rng() % 3);
      add_item(ctx.get(), p, d);
      items.push_back({p, d});
    }
    for (int q = 0; q < 6; ++q) {
      // Starts run from -2 to 7, which covers the refused value, the beginning, and positions past
      // the end of the set.
      int start = static_cast<int>(rng() % 10) - 2;
      std::string start_item = rng() % 2 ? std::string() : std::string(names[rng() % kNames]);
      static const char* const kKeywords[] = {"a", "B", "", "ab", "zz", "MXF"};
      std::string kw = kKeywords[rng() % 6];
      std::string a, b;
      int ra = meta_search_keyword(ctx.get(), start, start_item.c_str(), kw.c_str(), a);
      int rb = oracle_keyword(items, start, start_item, kw, b);
      ASSERT_EQ(ra, rb) << "round " << round;
      // The output is compared only on a hit, since the oracle leaves its string alone otherwise.
      if (ra >= 0) {
        ASSERT_EQ(a, b);
      }
      // The upper bound equals the lower one or is one above it, so single-value ranges are tested
      // too.
      double lo = static_cast<double>(rng() % 3), hi = lo + static_cast<double>(rng() % 2);
      ra = meta_search_duration(ctx.get(), start, start_item.c_str(), a, lo, hi);
      rb = oracle_duration(items, start, start_item, lo, hi, b);
      ASSERT_EQ(ra, rb) << "round " << round;
      if (ra >= 0) {
        ASSERT_EQ(a, b);
      }
    }
    meta_release(ctx.get());
  }
}

TEST(Search, StartRules) {
  TempDir t;
  auto ctx = make_ctx(t.path());
  // The items are registered out of order and sort as a, b, c, so the results below are positions
  // in the sorted list.
  for (const char* p : {"/c.mxf", "/a.mxf", "/b.mxf"}) add_item(ctx.get(), p, 1);
  std::string out;
  EXPECT_EQ(meta_search_keyword(ctx.get(), -1, "", "mxf", out), 0);
  EXPECT_EQ(out, "/a.mxf");
  EXPECT_EQ(meta_search_keyword(ctx.get(), -2, "", "mxf", out), -14);
  EXPECT_EQ(meta_search_keyword(ctx.get(), -2, nullptr, "mxf", out), -14);
  EXPECT_EQ(meta_search_keyword(ctx.get(), 2, "", "mxf", out), -2);
  // The largest int must count as past the end, although adding 1 to it as an int would overflow.
  EXPECT_EQ(meta_search_keyword(ctx.get(), 2147483647, "", "mxf", out), -2);
  EXPECT_EQ(meta_search_keyword(ctx.get(), 5, "/unknown.mxf", "mxf", out), 0);  // unknown start: -1
  // The start name is valid, so the index of -2 is ignored and the search goes on after "/a.mxf"
  // at position 0.
  EXPECT_EQ(meta_search_keyword(ctx.get(), -2, "/a.mxf", "mxf", out), 1);
  EXPECT_EQ(out, "/b.mxf");
  EXPECT_EQ(meta_search_duration(ctx.get(), -1, "", out, 1, 1), 0);
  EXPECT_EQ(meta_search_duration(ctx.get(), -1, "", out, 2, 3), -2);
  // The snapshot follows the registered set.
  add_item(ctx.get(), "/0.mxf", 1);
  // '0' sorts before 'a', so the new item takes position 0, which an order kept from the earlier
  // searches would not show.
  EXPECT_EQ(meta_search_keyword(ctx.get(), -1, "", "mxf", out), 0);
  EXPECT_EQ(out, "/0.mxf");
  meta_release(ctx.get());
}
