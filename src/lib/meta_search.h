// Keyword and duration searches over a sorted snapshot of the registered
// items, renewed only when the registered set changes.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "lib_ctx.h"

struct meta_search_snapshot {
  uint64_t generation = 0;
  std::vector<std::string> by_name;  // ascending, case-insensitive
  std::unordered_map<std::string, int> by_name_first;
  std::vector<std::string> by_duration;  // ascending duration
  std::vector<double> durations;
  std::unordered_map<std::string, int> by_duration_first;
};

struct meta_search_cache {
  std::mutex lock;
  std::shared_ptr<const meta_search_snapshot> snap;
};

int meta_search_keyword(lib_ctx* ctx, int start_idx, const char* start_item, const char* keyword, std::string& out);
int meta_search_duration(lib_ctx* ctx, int start_idx, const char* start_item, std::string& out, double dur_a,
                         double dur_b);

// The arrangement that a selection sort (each position takes the first
// smallest remaining element, by swapping) leaves, computed in n log n:
// result[pos] = original index. less must be a strict weak order.
std::vector<size_t> selection_sort_order(size_t n, const std::function<bool(size_t, size_t)>& less);
