// The library service's one instance record and the catalogue's item record.
#pragma once
#include <sys/stat.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "instance.h"
#include "meta_index.h"

constexpr int LIB_EXT_MAX = 32;
constexpr int META_TAG_STREAMS = 32;
constexpr int META_TAGS_FORMAT = 32;
constexpr int META_TAGS_THUMBS = 33;
constexpr int META_TAG_LISTS = 34;
constexpr int AMEND_SIZE = 256;
constexpr size_t AMEND_ENTRY_MAX = 4095;

constexpr uint32_t META_ITEM_DELETE_ASKED = 1u;
constexpr uint32_t META_ITEM_IN_CREATOR = 2u;

// One list of tags (name, value) in a single block: a text value keeps its
// terminating NUL, the thumbnail cache keeps raw bytes. Names of text tags
// are interned once for the process (the same few hundred probe keys recur
// in every item); other names are kept inline. Newest tag last; lookups
// walk from the back so the later of two equal names wins. An empty list
// holds nothing but its pointer. Functions: meta_tags.h.
class meta_tag_list {
 public:
  meta_tag_list() = default;
  ~meta_tag_list();
  meta_tag_list(meta_tag_list&& o) noexcept : block_(o.block_) { o.block_ = nullptr; }
  meta_tag_list& operator=(meta_tag_list&& o) noexcept;
  meta_tag_list(const meta_tag_list&) = delete;
  meta_tag_list& operator=(const meta_tag_list&) = delete;

  struct block;
  block* block_ = nullptr;
};

// The 34 lists of an item: streams 0-31, the format section, the thumbnail
// cache. Allocated on the first write, so queued items stay small.
class meta_tag_lists {
 public:
  meta_tag_list* get() {
    if (!lists_) lists_ = std::make_unique<meta_tag_list[]>(META_TAG_LISTS);
    return lists_.get();
  }
  const meta_tag_list* peek() const { return lists_.get(); }  // nullptr before any tag
  void clear() { lists_.reset(); }

 private:
  std::unique_ptr<meta_tag_list[]> lists_;
};

struct subclip {
  int mark_in = 0;
  int duration = 0;
  std::string title;
};

struct meta_var {
  std::string key;
  std::string val;
};

struct meta_item {
  uint32_t flags = 0;
  size_t reg_idx = 0;  // position in the registered array while registered (beside flags: one cache line per lookup)
  std::string path;  // relative to lib_root, always beginning with "/"
  int ext = -1;      // index of the matched lib_ext entry
  struct stat st {};
  meta_tag_lists tags;
  std::vector<subclip> subclips;
  int cache_shm_id = -1;
  std::vector<meta_var> vars;
};

struct watch_ctx;
struct meta_search_cache;


struct lib_ctx : service_instance_base {
  void* control = nullptr;
  int port = 8000;
  int cpu_affinity = -1;
  bool realtime_io = false;
  int realtime_cpu = -1;
  std::atomic<int>* stop = nullptr;
  int debug = 0;
  bool demonize = false;
  bool nodemonize = false;
  std::string options_file;
  std::string log_file_name = "VantrelLib.log";
  int log_rotate_interval = 86400;
  std::string lib_root;
  std::string lib_meta;
  std::vector<std::string> lib_ext;  // at most LIB_EXT_MAX, option order
  std::string thumb_offset;
  int thumb_ratio = 30;
  std::string overlays;
  std::string ffprobe;
  std::string ffmpeg;
  watch_ctx* watcher = nullptr;
  std::thread creator;
  std::atomic<bool> creator_quit{false};  // meta_stop: ends the creator even with the counter at 0

  std::recursive_mutex lib_lock;  // arrays, items, journal
  std::condition_variable_any work;
  std::condition_variable_any done;
  std::deque<meta_item*> pending;
  int register_hold = 0;  // > 0 while a run of files is queued: one wake at its end
  std::vector<meta_item*> registered;
  uint64_t amend_idx = 0;
  std::array<std::string, AMEND_SIZE> journal;  // ring, newest at journal_head
  size_t journal_head = 0;
  std::recursive_mutex thumb_lock;  // always taken before lib_lock

  std::string bypass_transcoder;
  std::string bypass_transfer;
  std::string bypass_io;
  std::string templates;
  std::string fonts;
  int shm_cache = 0;

  // Lookup indexes over the arrays above, kept under lib_lock.
  meta_index reg_by_path;
  meta_index reg_by_stem;  // path minus "." and its matched extension
  meta_index pending_by_path;
  uint64_t reg_generation = 0;  // bumped on every change of the registered set
  std::unique_ptr<meta_search_cache> search;

  lib_ctx();
  ~lib_ctx();
};
