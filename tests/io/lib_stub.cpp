/*
 * Answers the media library's calls from maps that a test fills beforehand. The constructor
 * registers one handler per method on the RPC stub; a handler first goes through before(), which
 * sleeps any delay set for the method and returns any forced result, then looks the name up and
 * builds the reply. The maps and the root are shared between the test's setters and the handlers,
 * so lock_ is held around each use of them. A name that isn't in the maps gives -2, whatever
 * result was forced.
 */
#include "lib_stub.h"

#include <chrono>
#include <thread>

namespace {

// Gives an empty string for a parameter that is missing, unreadable or no string, so the handlers
// need no error path of their own: such a call ends as an unknown name.
std::string param_string(xmlrpc_value* params, int index) {
  XrEnv env;
  if (xmlrpc_array_size(env.get(), params) <= index) return "";
  xmlrpc_value* v = nullptr;
  xmlrpc_array_read_item(env.get(), params, index, &v);
  if (env.failed() || !v) return "";
  // xmlrpc_array_read_item hands out a reference that the caller has to drop; owned does so on
  // each return below.
  XrValue owned(v);
  if (xmlrpc_value_type(v) != XMLRPC_TYPE_STRING) return "";
  XrStr s;
  xmlrpc_read_string(env.get(), v, s.out());
  return env.failed() ? "" : s.c_str();
}

}  // namespace

LibStub::LibStub() : stub_(fresh_stub()) { script(); }

// The handlers hold this object's address, and stub_ is a reference that isn't destroyed with it.
// The reset runs in the destructor's body, while the maps and the mutex still exist.
LibStub::~LibStub() { stub_.reset(); }

void LibStub::add_item(const std::string& name, const std::string& path, const std::string& timecode, int shm) {
  std::lock_guard<std::mutex> g(lock_);
  items_[name] = Item{path, timecode, shm};
}

void LibStub::add_overlay(const std::string& name, const std::string& path) {
  std::lock_guard<std::mutex> g(lock_);
  overlays_[name] = path;
}

// The method is given by its full wire name, such as VantrelLib.LibMetaItem, since before() looks
// it up by that text. A misspelt name is stored and has no effect.
void LibStub::fail(const std::string& method, int result) {
  std::lock_guard<std::mutex> g(lock_);
  fail_[method] = result;
}

void LibStub::delay_ms(const std::string& method, int ms) {
  std::lock_guard<std::mutex> g(lock_);
  delay_[method] = ms;
}

void LibStub::set_root(const std::string& root) {
  std::lock_guard<std::mutex> g(lock_);
  root_ = root;
}

std::vector<RpcStub::Call> LibStub::calls_of(const std::string& method) {
  std::vector<RpcStub::Call> out;
  for (auto& c : stub_.calls()) {
    if (c.method == method) out.push_back(c);
  }
  return out;
}

std::string LibStub::first_string(const RpcStub::Call& call) { return param_string(call.params.get(), 0); }

int LibStub::before(const std::string& method) {
  int ms = 0, result = 0;
  {
    std::lock_guard<std::mutex> g(lock_);
    if (auto it = delay_.find(method); it != delay_.end()) ms = it->second;
    if (auto it = fail_.find(method); it != fail_.end()) result = it->second;
  }
  // Sleeps after the lock is released, so a delayed method holds up neither the other handlers nor
  // a test that changes the maps meanwhile.
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  return result;
}

xmlrpc_value* LibStub::basename_item(xmlrpc_env* env, xmlrpc_value* params) {
  int forced = before("VantrelLib.LibBasenameItem");
  std::string name = param_string(params, 0);
  std::string ext = param_string(params, 1);
  std::lock_guard<std::mutex> g(lock_);
  auto it = items_.find(name);
  // An unknown name: -2, with the path and object a new item would get.
  int result = it == items_.end() ? -2 : forced;
  // With the root as set in the header, the unknown name "new" and the extension "mxf" give
  // /nonexistent/library/new.mxf. For a known item the extension is ignored, and a forced result
  // still comes with its path.
  std::string value = it == items_.end() ? root_ + "/" + name + (ext.empty() ? "" : "." + ext) : it->second.path;
  int shm = it == items_.end() ? -1 : it->second.shm;
  return xmlrpc_build_value(env, "{s:i,s:s,s:s,s:I}", "result", result, "value", value.c_str(), "object", name.c_str(),
                            "cache_shm_id", static_cast<xmlrpc_int64>(shm));
}

xmlrpc_value* LibStub::basename_overlay(xmlrpc_env* env, xmlrpc_value* params) {
  int forced = before("VantrelLib.LibBasenameOverlay");
  std::string name = param_string(params, 0);
  // Held until the reply is built, because the value passed below points into the map's own
  // string.
  std::lock_guard<std::mutex> g(lock_);
  auto it = overlays_.find(name);
  int result = it == overlays_.end() ? -2 : forced;
  return xmlrpc_build_value(env, "{s:i,s:s}", "result", result, "value",
                            it == overlays_.end() ? "" : it->second.c_str());
}

xmlrpc_value* LibStub::meta_item(xmlrpc_env* env, xmlrpc_value* params) {
  int forced = before("VantrelLib.LibMetaItem");
  std::string name = param_string(params, 0);
  std::lock_guard<std::mutex> g(lock_);
  auto it = items_.find(name);
  // A failure carries the result alone, with no item for the client to read.
  if (it == items_.end() || forced != 0) {
    return xmlrpc_build_value(env, "{s:i}", "result", it == items_.end() ? -2 : forced);
  }
  return xmlrpc_build_value(env, "{s:i,s:{s:s,s:s,s:I,s:I,s:I,s:I,s:I,s:s,s:i}}", "result", 0, "item", "name",
                            name.c_str(), "timecode", it->second.timecode.c_str(), "st_ino",
                            static_cast<xmlrpc_int64>(1), "st_size", static_cast<xmlrpc_int64>(0), "st_mtime",
                            static_cast<xmlrpc_int64>(0), "st_ctime", static_cast<xmlrpc_int64>(0), "st_atime",
                            static_cast<xmlrpc_int64>(0), "format_name", "mxf", "subclips", 0);
}

xmlrpc_value* LibStub::simple(const std::string& method) {
  int forced = before(method);
  XrEnv env;
  return xr_result_struct(env.get(), forced);
}

void LibStub::script() {
  stub_.reply_fn("VantrelLib.LibBasenameItem", [this](xmlrpc_env* e, xmlrpc_value* p) { return basename_item(e, p); });
  stub_.reply_fn("VantrelLib.LibBasenameOverlay",
                 [this](xmlrpc_env* e, xmlrpc_value* p) { return basename_overlay(e, p); });
  stub_.reply_fn("VantrelLib.LibMetaItem", [this](xmlrpc_env* e, xmlrpc_value* p) { return meta_item(e, p); });
  for (const char* m : {"VantrelLib.LibRegisterItem", "VantrelLib.LibDeleteItem"}) {
    // The handler runs long after this loop, so it captures its own copy of the name.
    std::string method = m;
    stub_.reply_fn(method, [this, method](xmlrpc_env*, xmlrpc_value*) { return simple(method); });
  }
  // The count is 1 however often a cue is registered; nothing is kept between calls.
  stub_.reply_fn("VantrelLib.LibRegisterCue", [this](xmlrpc_env* e, xmlrpc_value*) {
    int forced = before("VantrelLib.LibRegisterCue");
    return xmlrpc_build_value(e, "{s:i,s:I,s:I}", "result", forced, "cue_cnt", static_cast<xmlrpc_int64>(1),
                              "cue_date", static_cast<xmlrpc_int64>(0));
  });
}
