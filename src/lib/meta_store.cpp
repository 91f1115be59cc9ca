/*
 * Keeps the library's items in two arrays, pending and registered, with hash indexes over their
 * paths and stems that must change together with the arrays. A registered file is queued as
 * pending, meta_creator_take marks the front item as held, and meta_creator_settle either moves it
 * to the registered array or drops it with its meta directory. Removing a held item only marks it,
 * and the settle call then carries the removal out. This state is guarded by ctx->lib_lock, which
 * is recursive because the locking functions call one another; the lookups and the array append
 * and remove take no lock, so their caller must hold it.
 */
#include "meta_store.h"

#include <strings.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "amend.h"
#include "item_files.h"
#include "log.h"
#include "meta_tags.h"
#include "signals.h"
#include "utils.h"

namespace {

void index_add(meta_index& idx, std::string_view key, meta_item* item) { idx.add(key, item); }

void index_remove(meta_index& idx, std::string_view key, meta_item* item) { idx.remove(key, item); }

// The path without its dot and extension: "/a/b.mxf" with extension "mxf" cuts 4 of 8 characters
// and leaves "/a/b". The view points into the item's own path, so it lives no longer than the
// item.
std::string_view stem_of(const lib_ctx* ctx, const meta_item* item) {
  size_t cut = ctx->lib_ext[static_cast<size_t>(item->ext)].size() + 1;
  return std::string_view(item->path).substr(0, item->path.size() - cut);
}

void registered_index_add(lib_ctx* ctx, meta_item* item) {
  index_add(ctx->reg_by_path, item->path, item);
  index_add(ctx->reg_by_stem, stem_of(ctx, item), item);
  // A search snapshot built under an older generation is rebuilt at the next search.
  ++ctx->reg_generation;
}

// Must run while the item is still alive, because both keys are views of its path.
void registered_index_remove(lib_ctx* ctx, meta_item* item) {
  index_remove(ctx->reg_by_path, item->path, item);
  index_remove(ctx->reg_by_stem, stem_of(ctx, item), item);
  ++ctx->reg_generation;
}

// The registered item of that key that comes first in array order (flags 0).
int earliest(const meta_index& idx, std::string_view key, meta_item** found) {
  meta_item* best = nullptr;
  idx.for_each(key, [&best](meta_item* m) {
    // The index yields equal keys in no set order, so the smallest reg_idx decides which item
    // comes first.
    if (m->flags == 0 && (!best || m->reg_idx < best->reg_idx)) best = m;
  });
  if (!best) return -2;
  if (found) *found = best;
  return static_cast<int>(best->reg_idx);
}

// The sanitiser's result, without its copies and passes when the path is
// already in its final form (the common case of the scan and the lookups).
std::string store_path(const char* path) {
  std::string_view v(path ? path : "");
  // An empty path, which is also what null becomes, is not in final form and goes through the
  // sanitiser.
  bool clean = !v.empty() && v[0] == '/' && v.size() <= 4094 && v.find_first_of("\\\"<>&") == std::string_view::npos &&
               v.find("//") == std::string_view::npos && v.find("/./") == std::string_view::npos &&
               v.find("/../") == std::string_view::npos && !v.ends_with("/.") && !v.ends_with("/..");
  return clean ? std::string(v) : utils_path_sanitize(std::string(v));
}

// True when a pending item of that path is not held by the creator. A held one does not count,
// since its run may have begun before the file changed.
bool pending_has_free(lib_ctx* ctx, const std::string& path) {
  bool found = false;
  ctx->pending_by_path.for_each(path, [&found](meta_item* m) { found = found || m->flags == 0; });
  return found;
}

ssize_t pending_index_of(lib_ctx* ctx, meta_item* item) {
  auto it = std::find(ctx->pending.begin(), ctx->pending.end(), item);
  return it == ctx->pending.end() ? -1 : it - ctx->pending.begin();
}

// Restores the rule that reg_idx equals the position in the array. Items before from have not
// moved and need no update.
void renumber_registered(lib_ctx* ctx, size_t from) {
  for (size_t j = from; j < ctx->registered.size(); ++j) ctx->registered[j]->reg_idx = j;
}

bool below_dir(const std::string& path, const std::string& dir) {
  size_t l = dir.size();
  // The slash test keeps siblings apart: "/a/bc" is not below "/a/b", and neither is "/a/b"
  // itself.
  return path.size() > l && path[l] == '/' && path.compare(0, l, dir) == 0;
}

}  // namespace

std::string meta_item_dir(const lib_ctx* ctx, const std::string& item_path) { return ctx->lib_meta + item_path; }

int meta_init(lib_ctx* ctx) {
  std::lock_guard<std::recursive_mutex> g(ctx->lib_lock);
  if (!ctx->stop) ctx->stop = &stop_counter;
  ctx->pending.clear();
  ctx->registered.clear();
  ctx->reg_by_path.clear();
  ctx->reg_by_stem.clear();
  ctx->pending_by_path.clear();
  return 0;
}

// Frees the items and their shared-memory segments but leaves the meta directories on disk, unlike
// meta_item_drop.
void meta_release(lib_ctx* ctx) {
  std::lock_guard<std::recursive_mutex> g(ctx->lib_lock);
  ctx->reg_by_path.clear();
  ctx->reg_by_stem.clear();
  ctx->pending_by_path.clear();
  for (meta_item* it : ctx->pending) {
    it->flags = 0;
    meta_item_free(it);
  }
  for (meta_item* it : ctx->registered) {
    it->flags = 0;
    meta_item_free(it);
  }
  ctx->pending.clear();
  ctx->registered.clear();
  ctx->reg_by_path.clear();
  ctx->reg_by_stem.clear();
  ctx->pending_by_path.clear();
  ++ctx->reg_generation;
}

int lib_ext_match(const lib_ctx* ctx, const char* name) {
  if (!name) return -1;
  // Only the last component counts: "/.mxf" and "a/.mxf" name no media.
  const char* slash = strrchr(name, '/');
  const char* base = slash ? slash + 1 : name;
  size_t n = strlen(base);
  size_t count = std::min<size_t>(ctx->lib_ext.size(), LIB_EXT_MAX);
  for (size_t i = 0; i < count; ++i) {
    const std::string& e = ctx->lib_ext[i];
    // An empty entry ends the list, so extensions after it are not looked at.
    if (e.empty()) break;
    // Needs at least one character before the dot: with "mxf", "a.mxf" has the required 5
    // characters and ".mxf" has only 4.
    if (n < e.size() + 2) continue;
    if (base[n - e.size() - 1] != '.') continue;
    if (strcasecmp(base + n - e.size(), e.c_str()) == 0) return static_cast<int>(i);
  }
  return -1;
}

int meta_array_append(lib_ctx* ctx, meta_array_kind array, meta_item* item) {
  if (array == META_PENDING) {
    ctx->pending.push_back(item);
    index_add(ctx->pending_by_path, item->path, item);
  } else {
    // Taken before the push, when the size is the position the item is about to get.
    item->reg_idx = ctx->registered.size();
    ctx->registered.push_back(item);
    registered_index_add(ctx, item);
  }
  return 0;
}

// Returns -22 for an index out of range and -16 for an item the creator holds, which is only
// marked. With a null release the item stays alive and belongs to the caller.
int meta_array_remove(lib_ctx* ctx, meta_array_kind array, size_t index, meta_release_fn release) {
  meta_item* item;
  if (array == META_PENDING) {
    if (index >= ctx->pending.size()) return -22;
    item = ctx->pending[index];
  } else {
    if (index >= ctx->registered.size()) return -22;
    item = ctx->registered[index];
  }
  if (item->flags & META_ITEM_IN_CREATOR) {
    item->flags |= META_ITEM_DELETE_ASKED;
    return -16;
  }
  if (array == META_PENDING) {
    ctx->pending.erase(ctx->pending.begin() + static_cast<ssize_t>(index));
    index_remove(ctx->pending_by_path, item->path, item);
  } else {
    ctx->registered.erase(ctx->registered.begin() + static_cast<ssize_t>(index));
    registered_index_remove(ctx, item);
    renumber_registered(ctx, index);
  }
  // Comes last, because the index removal above still reads the item's path.
  if (release) release(ctx, item);
  return 0;
}

void meta_item_free(meta_item* item) {
  if (!item) return;
  // IPC_RMID only marks the segment: processes attached to it keep their mapping, and it goes away
  // with the last detach.
  if (item->cache_shm_id != -1) shmctl(item->cache_shm_id, IPC_RMID, nullptr);
  delete item;
}

void meta_item_free_fn(lib_ctx*, meta_item* item) { meta_item_free(item); }

void meta_item_drop(lib_ctx* ctx, meta_item* item) {
  std::string dir = meta_item_dir(ctx, item->path);
  struct stat st;
  if (lstat(dir.c_str(), &st) == 0) {
    // Never follow a link planted in the meta tree: remove the link itself.
    if (S_ISDIR(st.st_mode)) {
      utils_rmdir_r(dir.c_str());
    } else {
      unlink(dir.c_str());
    }
  }
  meta_item_free(item);
}

// The result is a position in the registered array, or -2, and holds only until that array next
// changes.
int meta_item_lookup(lib_ctx* ctx, const char* path) {
  std::string p = store_path(path);
  return earliest(ctx->reg_by_path, p, nullptr);
}

int meta_pending_lookup(lib_ctx* ctx, const char* path) {
  std::string p = store_path(path);
  // The hash index answers the common miss without walking the whole pending array.
  if (!pending_has_free(ctx, p)) return -2;
  for (size_t i = 0; i < ctx->pending.size(); ++i) {
    if (ctx->pending[i]->flags == 0 && ctx->pending[i]->path == p) return static_cast<int>(i);
  }
  return -2;
}

// Also true for an item the creator holds, unlike meta_pending_lookup. The path is compared as
// given, so it must already be in its stored form.
bool meta_pending_known(lib_ctx* ctx, const std::string& path) {
  return ctx->pending_by_path.contains(path);
}

int meta_register_file(lib_ctx* ctx, const char* path) {
  std::string p = store_path(path);
  log_msg(LOG_INFO, "meta_register_file: %s", p.c_str());
  std::lock_guard<std::recursive_mutex> g(ctx->lib_lock);
  int ext = lib_ext_match(ctx, p.c_str());
  if (ext < 0) return -125;
  // The creator waits only while nothing is pending: a wake is needed only
  // when the array was empty (a busy creator would take the futex for nothing).
  bool was_empty = ctx->pending.empty();
  if (!pending_has_free(ctx, p)) {
    // Clears out older entries of the path first. If the creator holds one, it is marked for
    // deletion and the new item queues behind it, so the file is processed again from the start.
    meta_unregister_file(ctx, p.c_str());
    auto* item = new meta_item();
    item->path = p;
    item->ext = ext;
    item->cache_shm_id = -1;
    meta_array_append(ctx, META_PENDING, item);
  }
  if (ctx->register_hold == 0 && (was_empty || ctx->pending.size() == 1)) ctx->work.notify_all();
  return 0;
}

void meta_register_files(lib_ctx* ctx, const std::vector<std::string>& paths) {
  if (paths.empty()) return;
  std::lock_guard<std::recursive_mutex> g(ctx->lib_lock);
  // While the hold is above zero the single registrations wake nobody, so a batch costs one wake.
  // It is a counter so that nested holds leave the wake to the outermost.
  ++ctx->register_hold;
  for (const std::string& p : paths) meta_register_file(ctx, p.c_str());
  --ctx->register_hold;
  if (ctx->register_hold == 0 && !ctx->pending.empty()) ctx->work.notify_all();
}

int meta_unregister_file(lib_ctx* ctx, const char* path) {
  std::string p = store_path(path);
  log_msg(LOG_INFO, "meta_unregister_file: %s", p.c_str());
  std::lock_guard<std::recursive_mutex> g(ctx->lib_lock);
  if (lib_ext_match(ctx, p.c_str()) < 0) return -125;
  // Collected first, because meta_array_remove changes the index that for_each is walking.
  std::vector<meta_item*> items;
  ctx->pending_by_path.for_each(p, [&items](meta_item* m) { items.push_back(m); });
  if (!items.empty()) {
    for (meta_item* it : items) {
      // Looked up anew for each item, since every removal shifts the positions behind it.
      ssize_t i = pending_index_of(ctx, it);
      if (i >= 0) meta_array_remove(ctx, META_PENDING, static_cast<size_t>(i), meta_item_free_fn);
    }
  }
  meta_item* found = nullptr;
  // Ends because earliest returns only items with flags 0, which meta_array_remove never refuses,
  // so each round takes one out.
  while (earliest(ctx->reg_by_path, p, &found) >= 0) {
    meta_array_remove(ctx, META_REGISTERED, found->reg_idx, meta_item_drop);
    amend_push(ctx, '-', p);
  }
  return 0;
}

// Takes out the pending and registered items below the directory and queues nothing itself. Held
// items stay in the pending array, marked, until the creator settles them.
int meta_register_path(lib_ctx* ctx, const char* dir) {
  std::string d = store_path(dir);
  log_msg(LOG_INFO, "meta_register_path: %s", d.c_str());
  std::lock_guard<std::recursive_mutex> g(ctx->lib_lock);
  // One compaction pass per array, so removing a large tree stays linear.
  std::deque<meta_item*> keep_pending;
  for (meta_item* it : ctx->pending) {
    if (!below_dir(it->path, d)) {
      keep_pending.push_back(it);
    } else if (it->flags & META_ITEM_IN_CREATOR) {
      it->flags |= META_ITEM_DELETE_ASKED;
      keep_pending.push_back(it);
    } else {
      index_remove(ctx->pending_by_path, it->path, it);
      meta_item_free(it);
    }
  }
  ctx->pending.swap(keep_pending);
  std::vector<meta_item*> keep, gone;
  for (meta_item* it : ctx->registered) (below_dir(it->path, d) ? gone : keep).push_back(it);
  if (!gone.empty()) {
    ctx->registered.swap(keep);
    renumber_registered(ctx, 0);
    for (meta_item* it : gone) {
      registered_index_remove(ctx, it);
      // Copied because the drop frees the item, and the amend record still needs its path.
      std::string p = it->path;
      meta_item_drop(ctx, it);
      amend_push(ctx, '-', p);
    }
  }
  return 0;
}

// Tries the exact path first, then the path with the extension added, or, when no extension is
// given, the earliest item with that stem. Returns its registered position, -2 for no match or -22
// for a path ending in a slash; out holds the path last tried.
int meta_item_find(lib_ctx* ctx, const char* name, const char* ext, std::string& out) {
  std::string n = name ? name : "";
  std::string e = ext ? ext : "";
  out = store_path(n.c_str());
  if (out.back() == '/') return -22;
  // A trailing '#' widens the search: "/a/b#" with "mxf" tries "/a/b", then "/a/b.mxf", and then
  // any extension through the stem index.
  if (!n.empty() && n.back() == '#') {
    std::string cut = n.substr(0, n.size() - 1);
    int r = meta_item_find(ctx, cut.c_str(), e.c_str(), out);
    if (r >= 0) return r;
    return meta_item_find(ctx, cut.c_str(), "", out);
  }
  int r = earliest(ctx->reg_by_path, out, nullptr);
  if (r >= 0) return r;
  if (!e.empty()) {
    std::string suffix = "." + e;
    // A name that already ends in the extension is not given it twice.
    if (out.size() < suffix.size() || out.compare(out.size() - suffix.size(), suffix.size(), suffix) != 0) {
      out += suffix;
    }
    r = earliest(ctx->reg_by_path, out, nullptr);
  } else {
    meta_item* found = nullptr;
    r = earliest(ctx->reg_by_stem, out, &found);
    if (r >= 0) out = found->path;
  }
  log_msg(LOG_INFO, "meta_item_find([%s],[%s],[%s])=%d", n.c_str(), e.c_str(), out.c_str(), r);
  return r;
}

// The item stays at the front of the pending array while it is worked on, and the flag keeps other
// threads from freeing it. A second take before it is settled would return the same item.
meta_item* meta_creator_take(lib_ctx* ctx) {
  std::lock_guard<std::recursive_mutex> g(ctx->lib_lock);
  if (ctx->pending.empty()) return nullptr;
  meta_item* item = ctx->pending.front();
  item->flags |= META_ITEM_IN_CREATOR;
  return item;
}

// With finish false this is a checkpoint between steps: false means carry on, true means the item
// was dropped. After true the creator must not touch the item, which is either freed or owned by
// the registered array.
bool meta_creator_settle(lib_ctx* ctx, meta_item* item, int result, bool finish) {
  std::lock_guard<std::recursive_mutex> g(ctx->lib_lock);
  bool drop = (item->flags & META_ITEM_DELETE_ASKED) || result != 0;
  if (!drop && !finish) return false;
  // Must precede the removal, which would otherwise refuse the item with -16 and leave it in the
  // pending array.
  item->flags = 0;
  ssize_t i = pending_index_of(ctx, item);
  if (i >= 0) meta_array_remove(ctx, META_PENDING, static_cast<size_t>(i), nullptr);
  ctx->done.notify_all();  // the run has ended either way
  if (drop) {
    meta_item_drop(ctx, item);
    return true;
  }
  log_msg(LOG_INFO, "meta_creator_proc: %s DONE", item->path.c_str());
  meta_array_append(ctx, META_REGISTERED, item);
  amend_push(ctx, '+', item->path);
  return true;
}

// Ends a run without registering the item or touching its meta directory, where a drop in
// meta_creator_settle would delete that too.
void meta_creator_discard(lib_ctx* ctx, meta_item* item) {
  std::lock_guard<std::recursive_mutex> g(ctx->lib_lock);
  item->flags = 0;
  ssize_t i = pending_index_of(ctx, item);
  if (i >= 0) meta_array_remove(ctx, META_PENDING, static_cast<size_t>(i), nullptr);
  meta_item_free(item);
  ctx->done.notify_all();
}
