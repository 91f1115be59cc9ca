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

// One sorted copy of the registered paths, for one of the two orders.
struct meta_search_snapshot {
  uint64_t generation = 0;
  std::vector<std::string> paths;             // ascending
  std::vector<double> durations;              // the duration order only
  std::unordered_map<std::string_view, int> first;  // views into paths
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
// smallest remaining element, by swapping) leaves, computed in n log n:
// result[pos] = original index. less must be a strict weak order.
template <class Less>
std::vector<size_t> selection_sort_order(size_t n, Less less) {
  std::vector<size_t> a(n), where(n), by_key(n);
  for (size_t i = 0; i < n; ++i) a[i] = where[i] = by_key[i] = i;
  std::stable_sort(by_key.begin(), by_key.end(), less);
  // Groups of equal keys are placed in ascending order. Within a group the
  // selection sort takes the members in the order of their positions when
  // the group's turn comes, and each pick swaps with the element at the
  // window; earlier swaps moved those positions, so they are tracked.
  std::vector<size_t> pos;
  size_t window = 0;
  for (size_t g = 0; g < n;) {
    size_t e = g + 1;
    while (e < n && !less(by_key[g], by_key[e])) ++e;  // sorted: not less means equal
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
