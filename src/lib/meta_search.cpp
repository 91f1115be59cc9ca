#include "meta_search.h"

#include <strings.h>

#include <algorithm>
#include <cstring>

#include "meta_tags.h"

namespace {

// The snapshot of one order, renewed when the registered set has changed
// since it was built. Only the order a search asks for is sorted.
std::shared_ptr<const meta_search_snapshot> current_snapshot(lib_ctx* ctx, bool by_duration) {
  std::lock_guard<std::mutex> cg(ctx->search->lock);
  auto& slot = by_duration ? ctx->search->by_duration : ctx->search->by_name;
  std::vector<std::string> paths;
  std::vector<double> durations;
  uint64_t gen;
  {
    std::lock_guard<std::recursive_mutex> g(ctx->lib_lock);
    gen = ctx->reg_generation;
    if (slot && slot->generation == gen) return slot;
    paths.reserve(ctx->registered.size());
    for (const meta_item* it : ctx->registered) paths.push_back(it->path);
    if (by_duration) {
      durations.reserve(ctx->registered.size());
      for (const meta_item* it : ctx->registered) durations.push_back(meta_item_duration(it->tags.peek()));
    }
  }
  auto snap = std::make_shared<meta_search_snapshot>();
  snap->generation = gen;
  size_t n = paths.size();
  std::vector<size_t> order;
  if (by_duration) {
    order = selection_sort_order(n, [&](size_t x, size_t y) { return durations[x] < durations[y]; });
  } else {
    // strcasecmp order: byte order of the lower-cased texts (C locale).
    // The first 16 folded bytes are packed big-endian beside each index, so
    // most comparisons stay inside one compact array; only equal prefixes
    // read the whole texts.
    std::vector<std::string> folded(paths);
    struct Key {
      uint64_t hi = 0, lo = 0;
    };
    std::vector<Key> keys(n);
    for (size_t i = 0; i < n; ++i) {
      std::string& f = folded[i];
      for (char& ch : f) {
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
      }
      for (size_t b = 0; b < 16; ++b) {
        uint64_t byte = b < f.size() ? static_cast<unsigned char>(f[b]) : 0;
        (b < 8 ? keys[i].hi : keys[i].lo) |= byte << (8 * (7 - (b % 8)));
      }
    }
    order = selection_sort_order(n, [&](size_t x, size_t y) {
      if (keys[x].hi != keys[y].hi) return keys[x].hi < keys[y].hi;
      if (keys[x].lo != keys[y].lo) return keys[x].lo < keys[y].lo;
      return folded[x] < folded[y];
    });
  }
  snap->paths.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    snap->paths.push_back(std::move(paths[order[i]]));
    if (by_duration) snap->durations.push_back(durations[order[i]]);
  }
  // Views into the finished vector, which is never resized again.
  snap->first.reserve(n);
  for (size_t i = 0; i < n; ++i) snap->first.emplace(snap->paths[i], static_cast<int>(i));
  slot = snap;
  return snap;
}

int start_position(const std::unordered_map<std::string_view, int>& first, int start_idx, const char* start_item) {
  if (!start_item || !*start_item) return start_idx;
  auto f = first.find(start_item);
  return f == first.end() ? -1 : f->second;
}

}  // namespace

int meta_search_keyword(lib_ctx* ctx, int start_idx, const char* start_item, const char* keyword, std::string& out) {
  auto snap = current_snapshot(ctx, false);
  int start = start_position(snap->first, start_idx, start_item);
  if (start < -1) return -14;
  const char* key = keyword ? keyword : "";
  for (size_t i = static_cast<size_t>(static_cast<long long>(start) + 1); i < snap->paths.size(); ++i) {
    const std::string& p = snap->paths[i];
    const char* base = strrchr(p.c_str(), '/');
    base = base ? base + 1 : p.c_str();
    if (strcasestr(base, key)) {
      out = p;
      return static_cast<int>(i);
    }
  }
  return -2;
}

int meta_search_duration(lib_ctx* ctx, int start_idx, const char* start_item, std::string& out, double dur_a,
                         double dur_b) {
  auto snap = current_snapshot(ctx, true);
  int start = start_position(snap->first, start_idx, start_item);
  if (start < -1) return -14;
  for (size_t i = static_cast<size_t>(static_cast<long long>(start) + 1); i < snap->paths.size(); ++i) {
    double d = snap->durations[i];
    if (dur_a <= d && d <= dur_b) {
      out = snap->paths[i];
      return static_cast<int>(i);
    }
  }
  return -2;
}
