// In-process stand-ins for the peers of the library maintenance daemons
// (library, boxes), a log captured into a temporary file, and item records.
#pragma once
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "log.h"
#include "maint_clients.h"
#include "test_support.h"

// The log of one test: opened on a temporary file, read back after close.
class LogCapture {
 public:
  LogCapture() { log_open((dir_ / "test.log").c_str(), 86400); }
  ~LogCapture() {
    if (open_) log_close();
  }
  // Closes the log (so every queued line is written) and returns it.
  std::string text() {
    if (open_) {
      log_close();
      open_ = false;
    }
    return read_file(dir_ / "test.log");
  }

 private:
  TempDir dir_;
  bool open_ = true;
};

// A command line for an option parser: the program, then the arguments.
class TestArgv {
 public:
  TestArgv(const std::string& program, const std::vector<std::string>& args) : store_(args) {
    store_.insert(store_.begin(), program);
    for (auto& a : store_) ptrs_.push_back(a.data());
    ptrs_.push_back(nullptr);
  }
  int argc() const { return static_cast<int>(store_.size()); }
  char** argv() { return ptrs_.data(); }

 private:
  std::vector<std::string> store_;
  std::vector<char*> ptrs_;
};

inline maint_item make_item(const std::string& dir, const std::string& name, int width = 1920, int height = 1080,
                            int64_t mtime = 0, double dur = 10.0) {
  auto* m = static_cast<vantrel_meta_item*>(calloc(1, sizeof(vantrel_meta_item)));
  snprintf(m->name, sizeof m->name, "%s", name.c_str());
  std::string full = dir.empty() || dir.back() == '/' ? dir + name : dir + "/" + name;
  snprintf(m->path, sizeof m->path, "%s", full.c_str());
  m->width = width;
  m->height = height;
  m->rate_num = 25;
  m->rate_den = 1;
  m->mtime = mtime;
  m->ctime = mtime;
  m->dur = dur;
  m->duration = dur;
  return maint_item(m);
}

inline maint_item copy_item(const vantrel_meta_item* src) {
  auto* m = static_cast<vantrel_meta_item*>(malloc(sizeof(vantrel_meta_item)));
  memcpy(m, src, sizeof *m);
  return maint_item(m);
}

// A library: directories of items, play counters, usage replies in turn.
class FakeLib : public LibClient {
 public:
  struct usage_reply {
    int r;
    int64_t used, total;
  };
  std::vector<usage_reply> usage{{0, 90, 100}};  // in turn, the last kept
  std::map<std::string, std::vector<maint_item>> dirs;
  std::map<std::string, std::pair<int64_t, int64_t>> cues;  // full name -> (count, date)
  int list_result = 0;     // < 0: every listing fails
  int delete_result = 0;   // < 0: every delete fails
  int cue_result = 0;
  std::vector<maint_lib_totals> states;  // LibState replies in turn, the last kept
  int state_result = 0;
  std::map<std::string, maint_item> meta;
  std::map<std::string, std::string> media;  // basename_item replies

  mutable std::mutex lock;
  std::vector<std::string> calls;
  std::vector<std::string> deleted;

  int disk_usage(maint_lib_totals* out) override {
    std::lock_guard<std::mutex> g(lock);
    calls.push_back("LibDiskUsage");
    usage_reply u = usage.front();
    if (usage.size() > 1) usage.erase(usage.begin());
    *out = maint_lib_totals{};
    out->used_space = u.used;
    out->total_space = u.total;
    return u.r;
  }
  int state(int max, maint_lib_totals* out) override {
    std::lock_guard<std::mutex> g(lock);
    calls.push_back("LibState " + std::to_string(max));
    if (state_result < 0) return state_result;
    if (states.empty()) return -14;
    *out = states.front();
    if (states.size() > 1) states.erase(states.begin());
    return static_cast<int>(out->amend.size());
  }
  int list_items(const std::string& dir, int offset, int limit, std::vector<maint_item>* out) override {
    std::lock_guard<std::mutex> g(lock);
    calls.push_back("LibListItems " + dir + " " + std::to_string(offset) + " " + std::to_string(limit));
    out->clear();
    if (list_result < 0) return list_result;
    auto it = dirs.find(dir);
    if (it == dirs.end()) return -2;
    for (int i = offset; i < offset + limit && i < static_cast<int>(it->second.size()); ++i) {
      out->push_back(copy_item(it->second[i].get()));
    }
    return static_cast<int>(out->size());
  }
  int meta_item(const std::string& item, maint_item* out) override {
    std::lock_guard<std::mutex> g(lock);
    calls.push_back("LibMetaItem " + item);
    auto it = meta.find(item);
    if (it == meta.end()) return -2;
    *out = copy_item(it->second.get());
    snprintf((*out)->path, sizeof (*out)->path, "%s", item.c_str());
    return 0;
  }
  int register_cue(const std::string& item, int ignore_update, int64_t* cnt, int64_t* date) override {
    std::lock_guard<std::mutex> g(lock);
    calls.push_back("LibRegisterCue " + item + " " + std::to_string(ignore_update));
    if (cue_result < 0) return cue_result;
    auto it = cues.find(item);
    *cnt = it == cues.end() ? 0 : it->second.first;
    *date = it == cues.end() ? 0 : it->second.second;
    return 0;
  }
  int delete_item(const std::string& item) override {
    std::lock_guard<std::mutex> g(lock);
    calls.push_back("LibDeleteItem " + item);
    if (delete_result < 0) return delete_result;
    deleted.push_back(item);
    return 0;
  }
  int basename_item(const std::string& item, std::string* path) override {
    std::lock_guard<std::mutex> g(lock);
    calls.push_back("LibBasenameItem " + item);
    auto it = media.find(item);
    if (it == media.end()) return -2;
    *path = it->second;
    return 0;
  }
  int count(const std::string& prefix) const {
    std::lock_guard<std::mutex> g(lock);
    int n = 0;
    for (const auto& c : calls) n += c.rfind(prefix, 0) == 0;
    return n;
  }
};

// Boxes: present references per box URL, or a failing list.
class FakeBox : public BoxClient {
 public:
  struct ref {
    std::string origin, object;
  };
  std::map<std::string, std::vector<ref>> refs;
  int result = 0;
  std::vector<std::string> calls;
  // Absent events per box URL; a URL missing here fails its list.
  std::map<std::string, std::vector<vantrelbox_event>> absent;

  int lib_list(const std::string& url, int bus, int list, librefs* v) override {
    calls.push_back(url + " " + std::to_string(bus) + " " + std::to_string(list));
    librefs_init(v);
    if (result < 0) return result;
    for (const auto& r : refs[url]) {
      auto* e = new librefs_entry();
      if (!r.origin.empty()) e->origin = r.origin;
      e->object = r.object;
      librefs_push(v, e);
    }
    return v->count();
  }

  int errorflag_list128(const std::string& url, int bus, std::vector<vantrelbox_event>* out) override {
    calls.push_back("ErrorFlagList " + url + " " + std::to_string(bus));
    out->clear();
    auto it = absent.find(url);
    if (it == absent.end()) return -14;
    *out = it->second;
    return static_cast<int>(out->size());
  }
};

inline vantrelbox_event absent_event(const std::string& media_id, int64_t start) {
  vantrelbox_event ev;
  ev.media_id = media_id;
  ev.start = start;
  ev.start_time = "10:00:00:00";
  ev.flags = 128;
  return ev;
}

// A transfer service: remote files per target, listings, requests whose
// reads follow a script of states.
class FakeTransfer : public TransferClient {
 public:
  std::map<std::string, std::vector<std::string>> files;     // target -> remote names
  std::map<std::string, std::vector<std::string>> listings;  // "target dir" -> names
  std::vector<std::string> library;                          // objects the library holds
  int next_id = 1;
  int add_result = 0;                 // < 0: every add fails
  std::vector<int> get_results{0};    // in turn, the last kept
  std::vector<int> states{2};         // in turn, the last kept
  std::vector<std::string> calls;
  std::function<void()> on_get;       // runs in each RequestGet

  int probe(const std::string& target, const std::string& remote) override {
    calls.push_back("ProbeRemote " + target + " " + remote);
    for (const auto& f : files[target]) {
      if (f == remote) return 0;
    }
    return -2;
  }
  int list(const std::string& target, const std::string& dir, std::vector<std::string>* out) override {
    calls.push_back("ListRemote " + target + " " + dir);
    auto it = listings.find(target + " " + dir);
    if (it == listings.end()) return -14;
    *out = it->second;
    return static_cast<int>(out->size());
  }
  int request_add(const vantrel_transfer_request& req) override {
    calls.push_back(std::string("RequestAdd ") + req.target + " " + std::to_string(req.f_import) + " " +
                    std::to_string(req.f_delete) + " " + req.object_local + " " + req.object_remote);
    return add_result < 0 ? add_result : next_id++;
  }
  int request_get(int id, vantrel_transfer_request* req) override {
    calls.push_back("RequestGet " + std::to_string(id));
    if (on_get) on_get();
    int r = take(get_results);
    if (r < 0) return r;
    req->state = take(states);
    // A service that sends back other names than it was given must not
    // open the cache to the same object again.
    snprintf(req->object_local, sizeof req->object_local, "%s", "");
    return 0;
  }
  int lib_basename_item(const std::string& item) override {
    calls.push_back("LibBasenameItem " + item);
    for (const auto& o : library) {
      if (o == item) return 0;
    }
    return -2;
  }
  int count(const std::string& prefix) const {
    int n = 0;
    for (const auto& c : calls) n += c.rfind(prefix, 0) == 0;
    return n;
  }

 private:
  static int take(std::vector<int>& v) {
    int x = v.front();
    if (v.size() > 1) v.erase(v.begin());
    return x;
  }
};
