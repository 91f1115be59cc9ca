/*
 * Keeps an in-memory copy of the library's clip list and answers ID questions from it.
 * vdcp_lib_open loads the first list and must succeed before vdcp_lib_start, whose thread calls
 * vdcp_lib_check about every 10 s. A check reloads the items only when the library's amend_idx has
 * moved, and swaps them in under the instance mutex.
 */
#include "vdcp_lib.h"

#include <mutex>

#include "log.h"
#include "tc_timecode.h"

namespace {

constexpr int kStateEntries = 128;

void lib_proc(vdcp_instance* inst) {
  log_msg(LOG_INFO, "%s: entering", "lib_proc");
  while (!inst->stopping()) {
    // 10 s in steps of 100 ms, so a stop is seen at once.
    for (int i = 0; i < 100 && !inst->stopping(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (inst->stopping()) break;
    vdcp_lib_check(inst);
  }
  log_msg(LOG_INFO, "%s: exiting ", "lib_proc");
}

}  // namespace

// The library hands over the array and its items, so each item and then the array is freed here.
// On a negative result out is left untouched.
int vdcp_lib_load(const vdcp_instance* inst, std::vector<vdcp_item>* out) {
  vantrel_meta_item** arr = nullptr;
  int n = vantrel_lib_list_items(inst->lib_url.c_str(), inst->root.c_str(), &arr);
  if (n < 0) return n;
  out->clear();
  out->reserve(n);
  for (int i = 0; i < n; ++i) {
    out->push_back({arr[i]->name, arr[i]->dur});
    free(arr[i]);
  }
  free(arr);
  return n;
}

int vdcp_lib_open(vdcp_instance* inst) {
  auto list = std::make_unique<vdcp_lib_list>();
  list->inst = inst;
  int n = vdcp_lib_load(inst, &list->items);
  if (n < 0) {
    log_msg(LOG_ERROR, "%s: failed vantrel_lib_list_items(%s, %s)=%d", "vdcp_run", inst->lib_url.c_str(),
            inst->root.c_str(), n);
    return n;
  }
  log_msg(LOG_INFO, "%s: library loaded %d items", "vdcp_run", n);
  lib_usage* state = nullptr;
  // A missing state is no error: without a reference, the next check that gets a state reloads the
  // list.
  if (vantrel_lib_state(inst->lib_url.c_str(), kStateEntries, &state) >= 0) list->state.reset(state);
  std::lock_guard<std::recursive_mutex> g(inst->lock);
  inst->list = std::move(list);
  return 0;
}

void vdcp_lib_check(vdcp_instance* inst) {
  lib_usage* raw = nullptr;
  // The state is read before the items. A change made during the load then shows up as another
  // amend_idx at the next check and is not lost.
  if (vantrel_lib_state(inst->lib_url.c_str(), kStateEntries, &raw) < 0 || !raw) return;
  std::unique_ptr<lib_usage, lib_usage_free> state(raw);
  {
    std::lock_guard<std::recursive_mutex> g(inst->lock);
    if (inst->list->state && inst->list->state->amend_idx == state->amend_idx) return;
  }
  log_msg(LOG_INFO, "%s: starting reloading content", "lib_proc");
  // Loaded into a local list without the mutex, so the old one stays usable during a slow listing.
  std::vector<vdcp_item> items;
  int n = vdcp_lib_load(inst, &items);
  if (n < 0) {
    // The old list stays, and so does the reference: the next check tries again.
    log_msg(LOG_ERROR, "%s: failed vantrel_lib_list_items(%s, %s)=%d", "lib_proc", inst->lib_url.c_str(),
            inst->root.c_str(), n);
  } else {
    std::lock_guard<std::recursive_mutex> g(inst->lock);
    inst->list->items = std::move(items);
    inst->list->state = std::move(state);
  }
  log_msg(LOG_INFO, "%s: loaded %d items", "lib_proc", n);
}

void vdcp_lib_start(vdcp_instance* inst) { inst->list->thread = std::thread(lib_proc, inst); }

void vdcp_lib_join(vdcp_instance* inst) {
  if (inst->list && inst->list->thread.joinable()) inst->list->thread.join();
}

// Only the last dot counts: "a.b.mxf" gives "a.b".
std::string vdcp_item_id(const std::string& name) {
  size_t dot = name.rfind('.');
  return dot == std::string::npos ? name : name.substr(0, dot);
}

int vdcp_id_size_frames(const std::vector<vdcp_item>& items, const std::string& id) {
  for (const vdcp_item& it : items) {
    // The length must fit as well as the prefix: for "ABC", "ABC.mpeg" is passed over, having 8
    // characters where 7 are needed.
    if (it.name.size() == id.size() + 4 && it.name.compare(0, id.size(), id) == 0) return tc_sec_to_frames(it.dur);
  }
  return 0;
}

// With 25 items, pos 10 gives 10 IDs and more = 5, and pos 20 gives 5 IDs and more = 0. A pos past
// the end gives no IDs, and the negative remainder becomes 0.
void vdcp_list_batch(const std::vector<vdcp_item>& items, int pos, vdcp_fields* out) {
  out->ids.clear();
  int total = static_cast<int>(items.size());
  if (pos < 0) pos = 0;
  for (int i = pos; i < total && i < pos + VDCP_LIST_BATCH; ++i) out->ids.push_back(vdcp_item_id(items[i].name));
  int after = total - pos - static_cast<int>(out->ids.size());
  out->more = after > 0 ? after : 0;
}
