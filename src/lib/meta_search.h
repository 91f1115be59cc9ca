// Keyword and duration searches over a sorted snapshot of the registered
// items, renewed only when the registered set changes.
#pragma once
#include <algorithm>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "lib_ctx.h"

// One sorted copy of the registered paths, for one of the two orders. The
// texts live in one buffer; the positions of paths are looked up only by
// paged searches, so their table is made on the first such search.
struct meta_search_snapshot {
  uint64_t generation = 0;
  std::string text;                    // every path, NUL after each
  std::vector<std::string_view> paths;  // ascending, views into text
  std::vector<double> durations;        // the duration order only
  mutable std::once_flag first_made;
  mutable std::unordered_map<std::string_view, int> first;  // views into text
};

struct meta_search_cache {
  std::mutex lock;
  std::shared_ptr<const meta_search_snapshot> by_name;
  std::shared_ptr<const meta_search_snapshot> by_duration;
};

int meta_search_keyword(lib_ctx* ctx, int start_idx, const char* start_item, const char* keyword, std::string& out);
int meta_search_duration(lib_ctx* ctx, int start_idx, const char* start_item, std::string& out, double dur_a,
                         double dur_b);

// The arrangement that a selection sort (each position takes the first
// smallest remaining element, by swapping) leaves, from the elements'
// indices in stable ascending order of their keys (by_key) and whether
// by_key[k + 1] has the same key as by_key[k] (same_next(k)), in n log n:
// result[pos] = original index.
template <class SameNext>
std::vector<size_t> selection_arrangement(const std::vector<size_t>& by_key, SameNext same_next) {
  size_t n = by_key.size();
  std::vector<size_t> a(n), where(n);
  for (size_t i = 0; i < n; ++i) a[i] = where[i] = i;
  // Groups of equal keys are placed in ascending order. Within a group the
  // selection sort takes the members in the order of their positions when
  // the group's turn comes, and each pick swaps with the element at the
  // window; earlier swaps moved those positions, so they are tracked.
  std::vector<size_t> pos;
  size_t window = 0;
  for (size_t g = 0; g < n;) {
    size_t e = g + 1;
    while (e < n && same_next(e - 1)) ++e;
    pos.clear();
    for (size_t k = g; k < e; ++k) pos.push_back(where[by_key[k]]);
    std::sort(pos.begin(), pos.end());
    for (size_t j = 0; j < pos.size(); ++j) {
      size_t target = window + j;
      size_t p = pos[j];
      if (p != target) {
        std::swap(a[target], a[p]);
        where[a[target]] = target;
        where[a[p]] = p;
      }
    }
    window += e - g;
    g = e;
  }
  return a;
}

// The same from a strict weak order over the original indices.
template <class Less>
std::vector<size_t> selection_sort_order(size_t n, Less less) {
  std::vector<size_t> by_key(n);
  for (size_t i = 0; i < n; ++i) by_key[i] = i;
  std::stable_sort(by_key.begin(), by_key.end(), less);
  // Sorted: not less means equal.
  return selection_arrangement(by_key, [&](size_t k) { return !less(by_key[k], by_key[k + 1]); });
}
