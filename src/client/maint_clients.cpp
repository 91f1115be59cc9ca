/*
 * Adapts the C client calls to the interfaces the maintenance daemons work with. Each method
 * passes its arguments on, copies or takes over what the call allocated, releases the rest and
 * hands back the call's own result code. The library and transfer clients keep the URL given to
 * their factory, while the box client has no state and gets a URL with each call. Output is
 * rebuilt even when a call fails, so callers must judge by the result and not by what they find
 * there.
 */
#include "maint_clients.h"

#include <ctime>

#include "vantrelbox.h"

int64_t maint_real_now() { return static_cast<int64_t>(time(nullptr)); }

namespace {

void totals_from(const lib_usage* u, maint_lib_totals* out) {
  *out = maint_lib_totals{};
  // With no reply the totals stay at zero, so values from an earlier call cannot pass for fresh
  // ones.
  if (!u) return;
  out->total_items = u->total_items;
  out->used_space = u->used_space;
  out->total_space = u->total_space;
  out->free_space = u->free_space;
  out->amend_idx = u->amend_idx;
  // Each journal entry becomes a string of its own, since the callers free u right after this.
  for (int i = 0; i < u->amend_count; ++i) out->amend.emplace_back(u->amend[i]);
}

class RealLibClient : public LibClient {
 public:
  explicit RealLibClient(std::string url) : url_(std::move(url)) {}

  int disk_usage(maint_lib_totals* out) override {
    lib_usage* u = nullptr;
    int r = vantrel_lib_disk_usage(url_.c_str(), &u);
    totals_from(u, out);
    free(u);
    return r;
  }

  int state(int max, maint_lib_totals* out) override {
    lib_usage* u = nullptr;
    int r = vantrel_lib_state(url_.c_str(), max, &u);
    totals_from(u, out);
    free(u);
    return r;
  }

  int list_items(const std::string& dir, int offset, int limit, std::vector<maint_item>* out) override {
    out->clear();
    vantrel_meta_item** arr = nullptr;
    int r = vantrel_lib_list_items2(url_.c_str(), dir.c_str(), offset, limit, &arr);
    // A negative r skips the loop, so an error code is never taken for a number of items.
    for (int i = 0; arr && i < r; ++i) out->emplace_back(arr[i]);
    // Frees just the array; the items in it now belong to out, whose maint_item deleter frees them
    // one by one.
    free(arr);
    return r;
  }

  int meta_item(const std::string& item, maint_item* out) override {
    vantrel_meta_item* m = nullptr;
    int r = vantrel_lib_meta_item(url_.c_str(), item.c_str(), &m);
    // Takes ownership of the new item and frees the one *out held before; a null m leaves *out
    // empty.
    out->reset(m);
    return r;
  }

  int register_cue(const std::string& item, int ignore_update, int64_t* cue_cnt, int64_t* cue_date) override {
    return vantrel_lib_register_cue(url_.c_str(), item.c_str(), ignore_update, cue_cnt, cue_date);
  }

  int delete_item(const std::string& item) override { return vantrel_lib_delete_item(url_.c_str(), item.c_str()); }

  int basename_item(const std::string& item, std::string* media_path) override {
    std::string value(VANTREL_TEXT, '\0');
    int r = vantrel_lib_basename_item(url_.c_str(), item.c_str(), nullptr, value.data(), nullptr, nullptr);
    // Cuts the fixed-size buffer at its first NUL, as the string would otherwise keep VANTREL_TEXT
    // characters with zeros at the end. If the call wrote nothing, the path comes out empty.
    value.resize(value.find('\0') == std::string::npos ? value.size() : value.find('\0'));
    *media_path = value;
    return r;
  }

 private:
  std::string url_;
};

class RealBoxClient : public BoxClient {
 public:
  int lib_list(const std::string& url, int bus, int list, librefs* v) override {
    return vantrelbox_lib_list(url.c_str(), bus, list, v, nullptr);
  }

  int errorflag_list128(const std::string& url, int bus, std::vector<vantrelbox_event>* out) override {
    out->clear();
    vantrelbox_event* events = nullptr;
    int r = vantrelbox_errorflag_list128(url.c_str(), bus, &events, nullptr);
    // Copies the events by value before the array is released below.
    for (int i = 0; events && i < r; ++i) out->push_back(events[i]);
    vantrelbox_errorflag_free(&events);
    return r;
  }
};

class RealTransferClient : public TransferClient {
 public:
  explicit RealTransferClient(std::string url) : url_(std::move(url)) {}

  int probe(const std::string& target, const std::string& remote) override {
    return vantrel_filetransfer_probe(url_.c_str(), target.c_str(), remote.c_str());
  }

  int list(const std::string& target, const std::string& dir, std::vector<std::string>* out) override {
    out->clear();
    char** vec = nullptr;
    int r = vantrel_filetransfer_list(url_.c_str(), target.c_str(), dir.c_str(), &vec);
    // Runs to the NULL that ends the vector and not to r, so the names copied do not depend on the
    // result code.
    for (int i = 0; vec && vec[i]; ++i) out->emplace_back(vec[i]);
    vantrel_strv_free(&vec);
    return r;
  }

  int request_add(const vantrel_transfer_request& req) override {
    return vantrel_filetransfer_request_add(url_.c_str(), &req);
  }

  int request_get(int id, vantrel_transfer_request* req) override {
    return vantrel_filetransfer_request_get(url_.c_str(), id, req);
  }

  int lib_basename_item(const std::string& item) override {
    // Scratch space for the media path, which is dropped on return; the caller learns only the
    // result code.
    std::string value(VANTREL_TEXT, '\0');
    return vantrel_lib_basename_item(url_.c_str(), item.c_str(), nullptr, value.data(), nullptr, nullptr);
  }

 private:
  std::string url_;
};

}  // namespace

std::unique_ptr<LibClient> maint_lib_client(const std::string& url) { return std::make_unique<RealLibClient>(url); }
std::unique_ptr<BoxClient> maint_box_client() { return std::make_unique<RealBoxClient>(); }
std::unique_ptr<TransferClient> maint_transfer_client(const std::string& url) {
  return std::make_unique<RealTransferClient>(url);
}
