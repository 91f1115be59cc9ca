// VantrelBoxLibFeeder: fetches the media that the channel automation buses
// miss. Each pass asks the boxes for their absent events, looks for each
// missing media id on the transfer service's remote targets, queues at
// most one fetch and waits for it; what no source holds is kept in the
// absent list file for outside readers.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "maint_clients.h"
#include "maint_opts.h"
#include "opts.h"

#define FEEDER_PROGRAM "VantrelBoxLibFeeder"
#define FEEDER_VERSION "v1.6-207-g1f134a6"

constexpr int FEEDER_BOXES_MAX = 10;
constexpr int FEEDER_SOURCES_MAX = 10;
constexpr int FEEDER_PATHS_MAX = 8192;
constexpr int FEEDER_EXTS_MAX = 32;
constexpr int FEEDER_CACHE_SLOTS = 64;
constexpr int64_t FEEDER_CACHE_SECONDS = 180;
constexpr int64_t FEEDER_DIVE_SECONDS = 3600;

enum { FEEDER_SRC_LIB = 1, FEEDER_SRC_PROBE = 2 };

struct feeder_source {
  int type = 0;
  std::string url;  // library sources only; used by nothing
  std::string target;
  // The configured directories first, then those of the last deep dive,
  // then (during one search) those of the paths file.
  std::vector<std::string> paths;
  // Per path: the names its deep-dive listing holds, or none.
  std::vector<std::optional<std::vector<std::string>>> listings;
  std::vector<std::string> exts;
  std::string paths_file;
  std::string exts_file;  // stored, never read
  int depth = 0;
  size_t configured = 0;   // path count at the start of the loop
  int64_t next_dive = 0;
  int dropped = 0;         // paths refused by a full table during this pass
};

struct feeder_cache_slot {
  int64_t added = 0;  // 0: empty
  std::unique_ptr<vantrel_transfer_request> req;
};

struct feeder_instance {
  std::string transfer_url;
  std::vector<maint_box> boxes;
  std::vector<feeder_source> sources;
  std::string absent_path;
  std::vector<std::string> absent;
  std::unordered_set<std::string> absent_seen;  // the names of absent, for look-ups
  feeder_cache_slot cache[FEEDER_CACHE_SLOTS];
  common_opts common;
  std::string options_file;
  std::atomic<int>* stop = nullptr;
};

inline bool feeder_stopping(const feeder_instance* inst) { return inst->stop && inst->stop->load() != 0; }
// The detailed log lines come with --debug only.
inline bool feeder_debug(const feeder_instance* inst) { return inst->common.debug > 0; }

struct feeder_deps {
  BoxClient* box = nullptr;
  TransferClient* transfer = nullptr;
  maint_clock now = maint_real_now;
  // Waits up to ms milliseconds or until the program stops; true when stopping.
  std::function<bool(int ms)> wait_stop;
};

// 0, or -1 after --help or a refused option.
int feeder_opts_parse(feeder_instance* inst, int argc, char** argv);

// Absent list.
int absent_list_clear(feeder_instance* inst);
int absent_list_save(feeder_instance* inst);
int absent_list_confirm(feeder_instance* inst, const vantrelbox_event& ev);
int absent_list_orphan(feeder_instance* inst, const std::vector<vantrelbox_event>& events);

// Request cache.
int req_cache_expire(feeder_instance* inst, int64_t now);
bool req_cache_allowed(const feeder_instance* inst, const vantrel_transfer_request& req);
void req_cache_store(feeder_instance* inst, int64_t now, const vantrel_transfer_request& req);

// Appends a path to a source; false (counted in dropped) when its table is full.
bool feeder_add_path(feeder_source* src, const std::string& path,
                     std::optional<std::vector<std::string>> listing = std::nullopt);
int deep_dive(feeder_instance* inst, const feeder_deps& deps, int src, const std::string& dir, int depth);
// The search of one media id over the sources: the request to make, if any.
std::optional<vantrel_transfer_request> feeder_search(feeder_instance* inst, const feeder_deps& deps,
                                                      const std::string& media_id);
// The events to search, as indexes into the merged list: by start (of equal
// starts the one listed first), each media id once, at its earliest start;
// events without a media id are left out.
std::vector<size_t> feeder_order_events(const std::vector<vantrelbox_event>& events);
// Adds the request and waits until it ends; then caches it.
void feeder_handle_request(feeder_instance* inst, const feeder_deps& deps, vantrel_transfer_request req);
// One pass after its sleep.
void feeder_pass(feeder_instance* inst, const feeder_deps& deps);
// The loop: the set-up, then passes until the stop.
int watch_run(feeder_instance* inst, const feeder_deps& deps);
