// What the library maintenance daemons (feeder, cleaner, adapter) need of
// their peers, as small interfaces: the library, the boxes and the clock.
// The programs use the real client calls behind them; the unit tests put
// in-process fakes in their place, and a clock that can stand days later.
#pragma once
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "librefs.h"
#include "vantrel_lib.h"
#include "vantrel_sched.h"
#include "vantrelbox_event.h"

// Seconds since 1970.
using maint_clock = std::function<int64_t()>;
int64_t maint_real_now();

struct maint_item_free {
  void operator()(vantrel_meta_item* m) const { free(m); }
};
using maint_item = std::unique_ptr<vantrel_meta_item, maint_item_free>;

// The library totals, and for LibState its journal entries (newest first).
struct maint_lib_totals {
  int total_items = 0;
  int64_t used_space = 0;
  int64_t total_space = 0;
  int64_t free_space = 0;
  int64_t amend_idx = 0;
  std::vector<std::string> amend;
};

// The library's calls; each returns what its client function returns.
class LibClient {
 public:
  virtual ~LibClient() = default;
  virtual int disk_usage(maint_lib_totals* out) = 0;
  virtual int state(int max, maint_lib_totals* out) = 0;
  // Items of one directory from offset, at most limit; the number read.
  virtual int list_items(const std::string& dir, int offset, int limit, std::vector<maint_item>* out) = 0;
  virtual int meta_item(const std::string& item, maint_item* out) = 0;
  virtual int register_cue(const std::string& item, int ignore_update, int64_t* cue_cnt, int64_t* cue_date) = 0;
  virtual int delete_item(const std::string& item) = 0;
  // The item's media path (the reply's "value").
  virtual int basename_item(const std::string& item, std::string* media_path) = 0;
};

// The box calls, on the box URL given with each call.
class BoxClient {
 public:
  virtual ~BoxClient() = default;
  // One of the bus's reference lists into v (initialised here).
  virtual int lib_list(const std::string& url, int bus, int list, librefs* v) = 0;
  // The bus's events with the absent flag (mask 128); their number.
  virtual int errorflag_list128(const std::string& url, int bus, std::vector<vantrelbox_event>* out) = 0;
};

// The transfer service's calls on its URL, and the library call it relays.
class TransferClient {
 public:
  virtual ~TransferClient() = default;
  virtual int probe(const std::string& target, const std::string& remote) = 0;
  // The names of a remote directory (directories end in "/"); their number.
  virtual int list(const std::string& target, const std::string& dir, std::vector<std::string>* out) = 0;
  virtual int request_add(const vantrel_transfer_request& req) = 0;
  // A failed read leaves *req as it was.
  virtual int request_get(int id, vantrel_transfer_request* req) = 0;
  // VantrelLib.LibBasenameItem, relayed by the transfer service.
  virtual int lib_basename_item(const std::string& item) = 0;
};

// The real clients over the pool build of the client calls.
std::unique_ptr<LibClient> maint_lib_client(const std::string& url);
std::unique_ptr<BoxClient> maint_box_client();
std::unique_ptr<TransferClient> maint_transfer_client(const std::string& url);

// A reference vector that frees its entries when it goes.
struct maint_refs {
  librefs refs;
  maint_refs() { librefs_init(&refs); }
  ~maint_refs() { librefs_destroy(&refs); }
  maint_refs(const maint_refs&) = delete;
  maint_refs& operator=(const maint_refs&) = delete;
};
