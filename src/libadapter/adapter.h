// VantrelBoxLibAdapter: keeps the media of chosen library directories in
// one picture format. It scans them at the start, then follows the
// library's change journal; every item whose size or frame rate differs
// from the configured one is queued, and the converter thread re-encodes
// it in place with the outside encoder (ffmpeg).
#pragma once
#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "maint_clients.h"
#include "opts.h"

#define ADAPTER_PROGRAM "VantrelBoxLibAdapter"
#define ADAPTER_VERSION "v1.6-207-g1f134a6"

constexpr int ADAPTER_PATHS_MAX = 128;
constexpr int ADAPTER_ARGS_MAX = 128;
constexpr int ADAPTER_PAGE = 200;          // items per listing call of the scan
constexpr int ADAPTER_JOURNAL_MAX = 64;    // journal entries asked for per poll

struct adapter_ctx {
  std::string lib_url;
  std::vector<std::string> paths;
  std::string encoder_path;
  std::vector<std::string> encoder_args;
  int width = 0;  // 0: not checked, as the three below
  int height = 0;
  int rate_num = 0;
  int rate_den = 0;

  // The queue: items in the order queued; the converter takes the newest.
  std::mutex queue_lock;
  std::condition_variable queue_cond;
  std::vector<maint_item> queue;
  bool stopping = false;  // under queue_lock: the converter takes no more

  // The running encoder, 0 when none (written by the converter's spawn).
  pid_t child = 0;

  common_opts common;
  std::string options_file;
  std::atomic<int>* stop = nullptr;
};

struct adapter_deps {
  LibClient* lib = nullptr;
  // Waits up to ms milliseconds or until the program stops; true when stopping.
  std::function<bool(int ms)> wait_stop;
};

// 0, or -1 after --help or a refused option.
int adapter_opts_parse(adapter_ctx* ctx, int argc, char** argv);

// The number of checked properties in which the item differs; 0 when it
// matches or lies outside the configured directories.
int is_to_convert(const adapter_ctx* ctx, const vantrel_meta_item* item);

// Re-encodes one queued item in place (the converter's work on one item).
void adapter_convert_item(adapter_ctx* ctx, const adapter_deps& deps, const vantrel_meta_item* item);
// The converter thread: takes the newest queued item until the stop.
void adapter_converter(adapter_ctx* ctx, const adapter_deps& deps);

// The scan, then the journal follower until the stop; the converter runs
// beside it and is ended (its encoder killed) before this returns.
int watch_run(adapter_ctx* ctx, const adapter_deps& deps);

// Pieces of watch_run, for the tests.
void adapter_scan(adapter_ctx* ctx, const adapter_deps& deps);
// One journal entry ("+name", "-name").
void adapter_journal_entry(adapter_ctx* ctx, const adapter_deps& deps, const std::string& entry);

// Follows the journal: each poll hands the new entries, oldest first.
class JournalFollower {
 public:
  // Entries new since the last poll, oldest first; the first successful
  // poll only records the index.
  std::vector<std::string> take(const maint_lib_totals& state);

 private:
  bool have_ = false;
  int64_t idx_ = 0;
};
