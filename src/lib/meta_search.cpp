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
  auto snap = std::make_shared<meta_search_snapshot>();
  std::vector<size_t> start;  // offset of each path in snap->text, registered order
  {
    std::lock_guard<std::recursive_mutex> g(ctx->lib_lock);
    snap->generation = ctx->reg_generation;
    if (slot && slot->generation == snap->generation) return slot;
    // Items lie all over the heap: each is asked for ahead of its turn (its
    // record, then its path's bytes), so the reads of many overlap instead
    // of waiting one by one; this pass is most of a large library's first
    // search.
    const std::vector<meta_item*>& reg = ctx->registered;
    size_t n_reg = reg.size();
    size_t bytes = 0;
    for (size_t i = 0; i < n_reg; ++i) {
      if (i + 16 < n_reg) __builtin_prefetch(reg[i + 16]);
      bytes += reg[i]->path.size() + 1;
    }
    snap->text.reserve(bytes);
    start.reserve(n_reg);
    for (size_t i = 0; i < n_reg; ++i) {
      if (i + 8 < n_reg) __builtin_prefetch(reg[i + 8]->path.data());
      start.push_back(snap->text.size());
      snap->text.append(reg[i]->path.c_str(), reg[i]->path.size() + 1);
    }
    if (by_duration) {
      snap->durations.reserve(ctx->registered.size());
      for (const meta_item* it : ctx->registered) snap->durations.push_back(meta_item_duration(it->tags.peek()));
    }
  }
  size_t n = start.size();
  const char* text = snap->text.data();
  std::vector<size_t> order;
  if (by_duration) {
    const std::vector<double>& d = snap->durations;
    order = selection_sort_order(n, [&d](size_t x, size_t y) { return d[x] < d[y]; });
  } else {
    // strcasecmp order: byte order of the lower-cased texts (C locale).
    // The first 16 folded bytes are packed big-endian beside each index in
    // one array that is sorted as it is, so comparisons read memory in
    // order; only equal prefixes compare the whole texts.
    struct Entry {
      uint64_t hi = 0, lo = 0;
      size_t idx = 0;
    };
    auto fold = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c - 'A' + 'a') : c; };
    // <0, 0, >0 as the folded texts of two entries compare.
    auto text_cmp = [&](const Entry& x, const Entry& y) {
      if (x.hi != y.hi) return x.hi < y.hi ? -1 : 1;
      if (x.lo != y.lo) return x.lo < y.lo ? -1 : 1;
      const unsigned char* a = reinterpret_cast<const unsigned char*>(text + start[x.idx]);
      const unsigned char* b = reinterpret_cast<const unsigned char*>(text + start[y.idx]);
      while (*a && fold(*a) == fold(*b)) ++a, ++b;
      return static_cast<int>(fold(*a)) - static_cast<int>(fold(*b));
    };
    std::vector<Entry> entries(n);
    for (size_t i = 0; i < n; ++i) {
      entries[i].idx = i;
      const unsigned char* p = reinterpret_cast<const unsigned char*>(text + start[i]);
      for (size_t b = 0; b < 16 && p[b]; ++b)
        (b < 8 ? entries[i].hi : entries[i].lo) |= uint64_t{fold(p[b])} << (8 * (7 - (b % 8)));
    }
    std::stable_sort(entries.begin(), entries.end(), [&](const Entry& x, const Entry& y) { return text_cmp(x, y) < 0; });
    std::vector<size_t> by_key(n);
    for (size_t i = 0; i < n; ++i) by_key[i] = entries[i].idx;
    order = selection_arrangement(by_key, [&](size_t k) { return text_cmp(entries[k], entries[k + 1]) == 0; });
  }
  snap->paths.reserve(n);
  std::vector<double> sorted_durations;
  if (by_duration) sorted_durations.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    snap->paths.emplace_back(text + start[order[i]]);
    if (by_duration) sorted_durations.push_back(snap->durations[order[i]]);
  }
  snap->durations.swap(sorted_durations);
  slot = snap;
  return snap;
}

int start_position(const meta_search_snapshot& snap, int start_idx, const char* start_item) {
  if (!start_item || !*start_item) return start_idx;
  std::call_once(snap.first_made, [&snap] {
    snap.first.reserve(snap.paths.size());
    for (size_t i = 0; i < snap.paths.size(); ++i) snap.first.emplace(snap.paths[i], static_cast<int>(i));
  });
  auto f = snap.first.find(start_item);
  return f == snap.first.end() ? -1 : f->second;
}

}  // namespace

int meta_search_keyword(lib_ctx* ctx, int start_idx, const char* start_item, const char* keyword, std::string& out) {
  auto snap = current_snapshot(ctx, false);
  int start = start_position(*snap, start_idx, start_item);
  if (start < -1) return -14;
  const char* key = keyword ? keyword : "";
  for (size_t i = static_cast<size_t>(static_cast<long long>(start) + 1); i < snap->paths.size(); ++i) {
    std::string_view p = snap->paths[i];
    const char* base = strrchr(p.data(), '/');  // each path ends in a NUL of the text
    base = base ? base + 1 : p.data();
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
  int start = start_position(*snap, start_idx, start_item);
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
