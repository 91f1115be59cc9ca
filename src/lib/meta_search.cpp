#include "meta_search.h"

#include <strings.h>

#include <algorithm>
#include <cstring>
#include <numeric>

#include "meta_tags.h"

std::vector<size_t> selection_sort_order(size_t n, const std::function<bool(size_t, size_t)>& less) {
  std::vector<size_t> a(n), where(n), by_key(n);
  std::iota(a.begin(), a.end(), 0);
  std::iota(where.begin(), where.end(), 0);
  std::iota(by_key.begin(), by_key.end(), 0);
  std::stable_sort(by_key.begin(), by_key.end(), less);
  // Groups of equal keys are placed in ascending order. Within a group the
  // selection sort takes the members in the order of their positions when
  // the group's turn comes, and each pick swaps with the element at the
  // window; earlier swaps moved those positions, so they are tracked.
  std::vector<size_t> pos;
  size_t window = 0;
  for (size_t g = 0; g < n;) {
    size_t e = g + 1;
    while (e < n && !less(by_key[g], by_key[e]) && !less(by_key[e], by_key[g])) ++e;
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

namespace {

std::shared_ptr<const meta_search_snapshot> current_snapshot(lib_ctx* ctx) {
  std::lock_guard<std::mutex> cg(ctx->search->lock);
  std::vector<std::string> paths;
  std::vector<double> durations;
  uint64_t gen;
  {
    std::lock_guard<std::recursive_mutex> g(ctx->lib_lock);
    gen = ctx->reg_generation;
    if (ctx->search->snap && ctx->search->snap->generation == gen) return ctx->search->snap;
    paths.reserve(ctx->registered.size());
    durations.reserve(ctx->registered.size());
    for (const meta_item* it : ctx->registered) {
      paths.push_back(it->path);
      durations.push_back(meta_item_duration(it->tags.peek()));
    }
  }
  auto snap = std::make_shared<meta_search_snapshot>();
  snap->generation = gen;
  size_t n = paths.size();
  auto by_name = selection_sort_order(
      n, [&](size_t x, size_t y) { return strcasecmp(paths[x].c_str(), paths[y].c_str()) < 0; });
  auto by_dur = selection_sort_order(n, [&](size_t x, size_t y) { return durations[x] < durations[y]; });
  snap->by_name.reserve(n);
  snap->by_duration.reserve(n);
  snap->durations.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    snap->by_name.push_back(paths[by_name[i]]);
    snap->by_name_first.emplace(snap->by_name.back(), static_cast<int>(i));
    snap->by_duration.push_back(paths[by_dur[i]]);
    snap->durations.push_back(durations[by_dur[i]]);
    snap->by_duration_first.emplace(snap->by_duration.back(), static_cast<int>(i));
  }
  ctx->search->snap = snap;
  return snap;
}

int start_position(const std::unordered_map<std::string, int>& first, int start_idx, const char* start_item) {
  if (!start_item || !*start_item) return start_idx;
  auto f = first.find(start_item);
  return f == first.end() ? -1 : f->second;
}

}  // namespace

int meta_search_keyword(lib_ctx* ctx, int start_idx, const char* start_item, const char* keyword, std::string& out) {
  auto snap = current_snapshot(ctx);
  int start = start_position(snap->by_name_first, start_idx, start_item);
  if (start < -1) return -14;
  const char* key = keyword ? keyword : "";
  for (size_t i = static_cast<size_t>(static_cast<long long>(start) + 1); i < snap->by_name.size(); ++i) {
    const std::string& p = snap->by_name[i];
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
  auto snap = current_snapshot(ctx);
  int start = start_position(snap->by_duration_first, start_idx, start_item);
  if (start < -1) return -14;
  for (size_t i = static_cast<size_t>(static_cast<long long>(start) + 1); i < snap->by_duration.size(); ++i) {
    double d = snap->durations[i];
    if (dur_a <= d && d <= dur_b) {
      out = snap->by_duration[i];
      return static_cast<int>(i);
    }
  }
  return -2;
}
