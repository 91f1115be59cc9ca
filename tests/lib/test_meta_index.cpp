// The items' hash index against a reference multimap: random adds and
// removals of items sharing keys, with runs that wrap around the array.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "lib_ctx.h"

namespace {

std::multiset<meta_item*> found(const meta_index& idx, std::string_view key) {
  std::multiset<meta_item*> out;
  idx.for_each(key, [&out](meta_item* m) { out.insert(m); });
  return out;
}

TEST(MetaIndex, MatchesAMultimapThroughAddsAndRemovals) {
  std::mt19937 rng(7);
  std::vector<std::unique_ptr<meta_item>> items;
  // Few distinct paths, so many items share a key; stems are prefixes.
  for (int i = 0; i < 3000; ++i) {
    auto it = std::make_unique<meta_item>();
    it->path = "/d" + std::to_string(rng() % 40) + "/clip" + std::to_string(rng() % 50) + ".mxf";
    items.push_back(std::move(it));
  }
  meta_index by_path, by_stem;
  std::map<std::string, std::multiset<meta_item*>> ref_path, ref_stem;
  std::vector<meta_item*> in, out;
  for (auto& it : items) out.push_back(it.get());
  auto stem = [](const meta_item* m) { return std::string_view(m->path).substr(0, m->path.size() - 4); };
  for (int step = 0; step < 20000; ++step) {
    bool add = in.empty() || (rng() % 3 != 0 && !out.empty());
    if (add) {
      size_t pick = rng() % out.size();
      meta_item* m = out[pick];
      out[pick] = out.back();
      out.pop_back();
      in.push_back(m);
      by_path.add(m->path, m);
      by_stem.add(stem(m), m);
      ref_path[m->path].insert(m);
      ref_stem[std::string(stem(m))].insert(m);
    } else {
      size_t pick = rng() % in.size();
      meta_item* m = in[pick];
      in[pick] = in.back();
      in.pop_back();
      out.push_back(m);
      by_path.remove(m->path, m);
      by_stem.remove(stem(m), m);
      ref_path[m->path].erase(ref_path[m->path].find(m));
      ref_stem[std::string(stem(m))].erase(ref_stem[std::string(stem(m))].find(m));
    }
    if (step % 997 == 0 || step == 19999) {
      ASSERT_EQ(by_path.size(), in.size());
      for (const auto& [k, v] : ref_path) ASSERT_EQ(found(by_path, k), v) << k;
      for (const auto& [k, v] : ref_stem) ASSERT_EQ(found(by_stem, k), v) << k;
      EXPECT_FALSE(by_path.contains("/d1/clip1"));  // a stem is no path
    }
  }
  // Removing what is not there changes nothing.
  meta_item stranger;
  stranger.path = "/none.mxf";
  by_path.remove(stranger.path, &stranger);
  EXPECT_EQ(by_path.size(), in.size());
  by_path.clear();
  EXPECT_EQ(by_path.size(), 0u);
  EXPECT_TRUE(found(by_path, in.empty() ? "x" : in[0]->path).empty());
}

}  // namespace
