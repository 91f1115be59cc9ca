#include <algorithm>
#include <cstring>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "feeder.h"
#include "log.h"

namespace {

// Waits ms, or less when the program stops; true when stopping.
bool pause(const feeder_instance* inst, const feeder_deps& deps, int ms) {
  if (feeder_stopping(inst)) return true;
  return (deps.wait_stop && deps.wait_stop(ms)) || feeder_stopping(inst);
}

// Steps 3 to 6: the absent events of every box, earliest first, each media
// id kept only at its earliest start.
std::vector<vantrelbox_event> merged_events(feeder_instance* inst, const feeder_deps& deps,
                                           std::vector<size_t>* order) {
  std::vector<vantrelbox_event> merged;
  for (size_t i = 0; i < inst->boxes.size() && !feeder_stopping(inst); ++i) {
    const auto& b = inst->boxes[i];
    log_msg(LOG_INFO, "%s: [%d] getting bus #%d of box %s", "watch_run", static_cast<int>(i), b.bus, b.url.c_str());
    std::vector<vantrelbox_event> events;
    int r = deps.box->errorflag_list128(b.url, b.bus, &events);
    log_msg(LOG_INFO, "%s: [%d] r=%d", "watch_run", static_cast<int>(i), r);
    if (r > 0) merged.insert(merged.end(), events.begin(), events.end());
  }
  log_msg(LOG_INFO, "%s: merged list has %d elements", "watch_run", static_cast<int>(merged.size()));
  *order = feeder_order_events(merged);
  return merged;
}

// Step 7: the deep dives that are due.
void dive_sources(feeder_instance* inst, const feeder_deps& deps) {
  int64_t now = deps.now();
  for (size_t j = 0; j < inst->sources.size(); ++j) {
    feeder_source& src = inst->sources[j];
    if (src.type != FEEDER_SRC_PROBE || src.depth <= 0 || now < src.next_dive) continue;
    src.next_dive = now + FEEDER_DIVE_SECONDS;
    src.paths.resize(src.configured);
    src.listings.assign(src.configured, std::nullopt);
    log_msg(LOG_INFO, "%s: deep dive [%d/%d] started", "watch_run", static_cast<int>(j), src.depth);
    int added = deep_dive(inst, deps, static_cast<int>(j), "/", src.depth);
    log_msg(LOG_INFO, "%s: deep dive [%d/%d] added %d pathes", "watch_run", static_cast<int>(j), src.depth, added);
  }
}

void report_dropped_paths(feeder_instance* inst) {
  for (size_t j = 0; j < inst->sources.size(); ++j) {
    feeder_source& src = inst->sources[j];
    if (src.dropped) {
      log_msg(LOG_ERROR, "%s: source %d (target [%s]) holds %d pathes, %d more dropped", "watch_run",
              static_cast<int>(j), src.target.c_str(), FEEDER_PATHS_MAX, src.dropped);
      src.dropped = 0;
    }
  }
}

}  // namespace

std::vector<size_t> feeder_order_events(const std::vector<vantrelbox_event>& ev) {
  // Earliest start first, of equal starts the one listed first. The events
  // are large: one walk in list order gives each a number per media id,
  // the order is found on small keys, and the events stay where they are.
  std::unordered_map<std::string_view, uint32_t> ids;
  ids.reserve(ev.size());
  struct key {
    int64_t start;
    uint32_t index;
    uint32_t id;  // UINT32_MAX: no media id
  };
  std::vector<key> keys;
  keys.reserve(ev.size());
  for (size_t i = 0; i < ev.size(); ++i) {
    uint32_t id = UINT32_MAX;
    if (!ev[i].media_id.empty()) id = ids.emplace(ev[i].media_id.view(), static_cast<uint32_t>(ids.size())).first->second;
    keys.push_back({ev[i].start, static_cast<uint32_t>(i), id});
  }
  std::sort(keys.begin(), keys.end(),
            [](const key& a, const key& b) { return a.start != b.start ? a.start < b.start : a.index < b.index; });
  std::vector<bool> seen(ids.size(), false);
  std::vector<size_t> order;
  order.reserve(keys.size());
  for (const key& k : keys) {
    if (k.id == UINT32_MAX || seen[k.id]) continue;
    seen[k.id] = true;
    order.push_back(k.index);
  }
  return order;
}

void feeder_handle_request(feeder_instance* inst, const feeder_deps& deps, vantrel_transfer_request req) {
  const vantrel_transfer_request sent = req;
  int r = deps.transfer->request_add(req);
  if (feeder_debug(inst)) log_msg(LOG_INFO, "%s: vantrel_filetransfer_request_add: r=%d", "watch_run", r);
  req.id = r;
  while (r >= 0 && !pause(inst, deps, 1000)) {
    int g = deps.transfer->request_get(req.id, &req);
    if (g == -2) {
      log_msg(LOG_ERROR, "%s: ERROR! request %d was not found", "watch_run", req.id);
      break;
    }
    if (g < 0) {
      log_msg(LOG_ERROR, "%s: NON FATAL ERROR (%d) for request %d", "watch_run", g, req.id);
      if (pause(inst, deps, 5000)) break;
      continue;
    }
    if (req.state == 2 || req.state == 3) break;
    log_msg(LOG_INFO, "%s: request %d, state %d, progress %d", "watch_run", req.id, req.state, req.progress);
  }
  // The cache keys on what was asked for, whatever the reads sent back.
  vantrel_transfer_request asked = req;
  memcpy(asked.target, sent.target, sizeof asked.target);
  memcpy(asked.object_local, sent.object_local, sizeof asked.object_local);
  // A failed add is cached too, with its negative id: the same object is
  // not asked for again before the cache lets it go.
  req_cache_store(inst, deps.now(), asked);
}

void feeder_pass(feeder_instance* inst, const feeder_deps& deps) {
  if (inst->boxes.empty()) {
    log_msg(LOG_INFO, "%s: merged list has %d elements", "watch_run", 0);
    absent_list_orphan(inst, {});
    return;
  }
  std::vector<size_t> order;
  std::vector<vantrelbox_event> events = merged_events(inst, deps, &order);
  if (events.empty()) {
    absent_list_orphan(inst, {});
    return;
  }
  dive_sources(inst, deps);
  absent_list_orphan(inst, events);
  for (size_t i : order) {
    const vantrelbox_event& ev = events[i];
    if (feeder_stopping(inst)) break;
    if (feeder_debug(inst)) {
      log_msg(LOG_INFO, "%s: probing media_id=[%s], time=[%s]", "watch_run", ev.media_id.c_str(),
              ev.start_time.c_str());
    }
    auto req = feeder_search(inst, deps, ev.media_id);
    report_dropped_paths(inst);
    if (req) {
      // One fetch per pass; the other events wait for a later pass.
      feeder_handle_request(inst, deps, *req);
      return;
    }
    if (feeder_stopping(inst)) break;
    absent_list_confirm(inst, ev);
  }
  if (feeder_stopping(inst)) return;
  // Nothing requested: dive again on the next pass.
  for (auto& src : inst->sources) {
    if (src.type == FEEDER_SRC_PROBE && src.depth > 0) src.next_dive = 0;
  }
}

int watch_run(feeder_instance* inst, const feeder_deps& deps) {
  for (auto& src : inst->sources) {
    src.configured = src.paths.size();
    src.listings.resize(src.paths.size());
  }
  absent_list_clear(inst);
  report_dropped_paths(inst);
  while (!feeder_stopping(inst)) {
    log_msg(LOG_INFO, "%s: Sleeping...", "watch_run");
    if (pause(inst, deps, 3000)) break;
    feeder_pass(inst, deps);
  }
  return 0;
}
