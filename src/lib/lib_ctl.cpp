/*
 * Serves the library's remote calls: it lists, renames and deletes files and directories beneath
 * lib_root, looks up and registers items, reports disk space, and relays calls meant for other
 * services. ctl_init builds the server from the method table here plus the caller's extra methods
 * and keeps it in ctx->control, where ctl_run, ctl_stop and ctl_release find it. A handler decodes
 * its parameters, checks any name it was given, does its work and answers with a struct whose
 * "result" is zero, a count or a negative code. The registered items are read only under
 * ctx->lib_lock, while the handlers that change files work on the disk and leave that set alone.
 */
#include "lib_ctl.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include "amend.h"
#include "beneath.h"
#include "global_client.h"
#include "log.h"
#include "meta_store.h"
#include "meta_tags.h"
#include "qt_reference_probe.h"
#include "rpc_server.h"
#include "utf8.h"
#include "utils.h"
#include "watch.h"
#include "xr.h"

namespace {

constexpr const char* kUpperDir = "forbidden access to upper dir";

// Allocated by ctl_init and deleted by ctl_release; in between, ctx->control is its only owner.
struct ctl_state {
  RpcServer server;
};

// Gives nullptr once ctl_release has run, which is why callers test the result before using it.
ctl_state* state(lib_ctx* ctx) { return static_cast<ctl_state*>(ctx->control); }

// Joins text only: "a/b" and "/a/b" both give lib_root + "/a/b". It resolves no links, so the
// deletions themselves go through beneath_entry, and this path serves the log lines and the
// reference probe.
std::string full_path(const lib_ctx* ctx, const std::string& name) {
  return ctx->lib_root + (!name.empty() && name[0] == '/' ? "" : "/") + name;
}

// The description is added only when one is given, so clients cannot count on that member being
// there.
xmlrpc_value* reply(xmlrpc_env* env, int result, const char* description = nullptr) {
  xmlrpc_value* r = xr_result_struct(env, result);
  if (description && r) xr_struct_set_string(env, r, "description", description);
  return r;
}

// Microseconds, so the 1000000 in the PERF WARNING checks is one second.
int64_t now_us() { return utils_now_us(); }

// The 14 probe members of the item record: kind, ffprobe key, member.
struct probe_member {
  char kind;
  const char* key;
  const char* member;
};
// Key and member differ where kinds share a key: "duration" exists for the container, the video
// and the audio, and becomes duration, duration_v and duration_a.
const probe_member kProbeMembers[] = {
    {'f', "format_name", "format_name"},
    {'f', "duration", "duration"},
    {'f', "nb_streams", "nb_streams"},
    {'v', "width", "width"},
    {'v', "height", "height"},
    {'v', "display_aspect_ratio", "display_aspect_ratio"},
    {'v', "sample_aspect_ratio", "sample_aspect_ratio"},
    {'v', "r_frame_rate", "r_frame_rate"},
    {'v', "duration", "duration_v"},
    {'v', "nb_frames", "nb_frames"},
    {'a', "sample_fmt", "sample_fmt"},
    {'a', "sample_rate", "sample_rate"},
    {'a', "channels", "channels"},
    {'a', "duration", "duration_a"},
};

// Reads the item without locking, so the caller has to hold lib_lock until the record is finished;
// ctl_meta does.
xmlrpc_value* build_meta(xmlrpc_env* env, const meta_item* it) {
  xmlrpc_value* s = xmlrpc_struct_new(env);
  // "/a/b.mov" gives "b.mov". Without a slash, rfind returns npos, and npos + 1 wraps to 0, which
  // keeps the whole path.
  std::string name = it->path.substr(it->path.rfind('/') + 1);
  xr_struct_set_string(env, s, "name", name, "ctl_meta");
  xr_struct_set_i8(env, s, "st_ino", static_cast<int64_t>(it->st.st_ino));
  xr_struct_set_i8(env, s, "st_size", static_cast<int64_t>(it->st.st_size));
  xr_struct_set_i8(env, s, "st_mtime", static_cast<int64_t>(it->st.st_mtime));
  xr_struct_set_i8(env, s, "st_atime", static_cast<int64_t>(it->st.st_atime));
  xr_struct_set_i8(env, s, "st_ctime", static_cast<int64_t>(it->st.st_ctime));
  const meta_tag_list* tags = it->tags.peek();
  for (const auto& m : kProbeMembers) {
    const char* v = meta_tag_get(tags, m.kind, m.key, nullptr);
    // A tag the probe did not deliver is sent as an empty string, so absence and emptiness look
    // the same to the client.
    std::string text = v ? v : "";
    if (!utf8_valid(text.data(), text.size())) continue;  // a bad value leaves its member out
    xr_struct_set_string(env, s, m.member, text, "ctl_meta");
  }
  // The container's timecode wins over that of the video stream. Unlike the probe members, a
  // timecode with invalid UTF-8 is sent empty and not left out.
  const char* tc = meta_tag_get(tags, 'f', "tags.timecode", nullptr);
  if (!tc) tc = meta_tag_get(tags, 'v', "tags.timecode", nullptr);
  std::string tct = tc ? tc : "";
  if (!utf8_valid(tct.data(), tct.size())) tct.clear();
  xr_struct_set_string(env, s, "timecode", tct, "ctl_meta");
  // Only the number of subclips; their contents come from LibListSubclips.
  xr_struct_set_int(env, s, "subclips", static_cast<int>(it->subclips.size()));
  return s;
}

// Goes by the fault flag alone and logs only when it is set, so handlers can chain it after a
// failed decode and return nullptr with the fault still in env.
bool decode_failed(xmlrpc_env* env, const char* line) {
  if (!env->fault_occurred) return false;
  log_msg(LOG_ERROR, "%s", line);
  return true;
}

// Deletes one regular file and, for a reference movie, what it points to. Only the disk is touched
// here; the registered set is left as it is.
xmlrpc_value* ctl_method_LibDeleteItem(xmlrpc_env* env, xmlrpc_value* params, void* data, void*) {
  auto* ctx = static_cast<lib_ctx*>(data);
  XrStr item;
  if (!xr_decompose(env, params, "(s)", item.out()) &&
      decode_failed(env, "ctl_method_LibDeleteItem: xmlrpc_decompose_value('item') failed"))
    return nullptr;
  if (ctl_name_check(item.str())) return reply(env, -13, kUpperDir);
  std::string path = full_path(ctx, item.str());
  BeneathEntry entry;
  // Splits the name into an open parent directory and a last component. The check and the unlink
  // below both use that pair, so they act on the same directory even if the path above it is
  // renamed meanwhile.
  int r = beneath_entry(ctx->lib_root, item.str(), &entry);
  if (r == BENEATH_OUTSIDE) return reply(env, -13, kUpperDir);
  struct stat st;
  // The link itself is examined, not its target, so a symbolic link to a file is refused as "not a
  // file".
  if (r != 0 || fstatat(entry.dir.get(), entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
    return reply(env, -2, "given path is not a file");
  // The essence a reference movie points to goes with it, inside the root.
  qt_set_log_hook(qt_log_silent);
  qt_removal_ctx rc{path.c_str(), ctx->lib_root.c_str()};
  // Has to come before the unlink: once the movie is gone, there is nothing left to read its
  // references from.
  qt_reference_probe(path.c_str(), qt_reference_probe_callback, &rc);
  if (unlinkat(entry.dir.get(), entry.name.c_str(), 0) != 0) {
    // Saved at once, because later calls may overwrite errno before it is used twice in the reply.
    int e = errno;
    return reply(env, -e, strerror(e));
  }
  return reply(env, 0);
}

// Removes a directory together with its plain leftover files, but refuses with -17 when it holds a
// subdirectory or a file whose extension belongs to the library.
xmlrpc_value* ctl_method_LibDeleteDir(xmlrpc_env* env, xmlrpc_value* params, void* data, void*) {
  auto* ctx = static_cast<lib_ctx*>(data);
  XrStr dir;
  if (!xr_decompose(env, params, "(s)", dir.out()) &&
      decode_failed(env, "ctl_method_LibDeleteDir: xmlrpc_decompose_value('dir') failed"))
    return nullptr;
  if (ctl_name_check(dir.str())) return reply(env, -13, kUpperDir);
  std::string path = full_path(ctx, dir.str());
  BeneathEntry entry;
  int r = beneath_entry(ctx->lib_root, dir.str(), &entry);
  if (r == BENEATH_OUTSIDE) return reply(env, -13, kUpperDir);
  struct stat st;
  if (r != 0 || fstatat(entry.dir.get(), entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode))
    return reply(env, -2, "given path is not a dir");
  // O_NOFOLLOW makes the open fail if the entry has become a link since the check above. From here
  // on, the files are reached through this descriptor and not through the path.
  int dfd = openat(entry.dir.get(), entry.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  DIR* d = dfd < 0 ? nullptr : fdopendir(dfd);
  if (!d) {
    int e = errno;
    // fdopendir takes over the descriptor only on success, when closedir closes it; after a
    // failure it is still ours to close. errno was saved first because close may change it.
    if (dfd >= 0) close(dfd);
    log_msg(LOG_ERROR, "%s: opendir(%s) failed, r=%d", "ctl_method_LibDeleteDir", path.c_str(), -e);
    return reply(env, -e);
  }
  // Every entry is checked before anything goes: a refused directory keeps
  // all its files.
  std::vector<std::string> files;
  int result = 0;
  while (struct dirent* de = readdir(d)) {
    if (!strcmp(de->d_name, ".") || !strcmp(de->d_name, "..")) continue;
    std::string entry_path = path + "/" + de->d_name;
    struct stat est;
    if (fstatat(dirfd(d), de->d_name, &est, AT_SYMLINK_NOFOLLOW) != 0) {
      // Stored negative, so the check after the loop sees a nonzero result and the removal is
      // skipped.
      result = -errno;
      log_msg(LOG_ERROR, "%s: stat(%s) failed, errno=%d", "ctl_method_LibDeleteDir", entry_path.c_str(), result);
      break;
    }
    // fstatat does not follow links, so a link to a directory is not taken for a subdirectory; it
    // joins the list and only the link is removed.
    if (S_ISDIR(est.st_mode)) {
      log_msg(LOG_ERROR, "%s: no deleting [%s] would happens, sub directory [%s] found", "ctl_method_LibDeleteDir",
              path.c_str(), de->d_name);
      result = -17;
      break;
    }
    // A return of zero or more means a known extension, so one media file is enough to keep the
    // whole directory.
    if (lib_ext_match(ctx, de->d_name) >= 0) {
      result = -17;
      break;
    }
    // The name is copied, since the next readdir may reuse the entry's memory.
    files.push_back(de->d_name);
  }
  if (result) {
    closedir(d);
    return reply(env, result);
  }
  for (const auto& f : files) {
    std::string file_path = path + "/" + f;
    log_msg(LOG_INFO, "%s: remove(%s)", "ctl_method_LibDeleteDir", file_path.c_str());
    // Stops at the first failure. Files removed before it stay removed, and the directory remains
    // with the rest.
    if (unlinkat(dirfd(d), f.c_str(), 0) != 0) {
      int e = errno;
      log_msg(LOG_ERROR, "%s: remove(%s) failed, r=%d", "ctl_method_LibDeleteDir", file_path.c_str(), -e);
      closedir(d);
      return reply(env, -e);
    }
  }
  closedir(d);
  // Succeeds only on an empty directory, so a file that arrived after the scan makes this fail and
  // is kept.
  if (unlinkat(entry.dir.get(), entry.name.c_str(), AT_REMOVEDIR) != 0) {
    int e = errno;
    log_msg(LOG_ERROR, "%s: rmdir(%s) failed, errno=%d (%s)", "ctl_method_LibDeleteDir", path.c_str(), -e,
            strerror(e));
    return reply(env, -e);
  }
  log_msg(LOG_INFO, "%s: rmdir(%s)", "ctl_method_LibDeleteDir", path.c_str());
  return reply(env, 0);
}

// Opens a listed directory: nullptr with the reply set when refused.
DIR* open_listing(lib_ctx* ctx, xmlrpc_env* env, const std::string& name, std::string& rel_dir, xmlrpc_value** out) {
  if (ctl_name_check(name)) {
    *out = reply(env, -13, kUpperDir);
    return nullptr;
  }
  // The root becomes an empty string so that rel_dir + "/" + name gives "/name" and not "//name".
  rel_dir = name == "/" ? "" : name;
  int fd = beneath_open(ctx->lib_root, rel_dir, O_RDONLY | O_DIRECTORY | O_NONBLOCK);
  if (fd == BENEATH_OUTSIDE) {
    *out = reply(env, -13, kUpperDir);
    return nullptr;
  }
  if (fd == -ENOENT || fd == -ENOTDIR) {
    *out = reply(env, -2, "given path is not a directory");
    return nullptr;
  }
  DIR* d = fd < 0 ? nullptr : fdopendir(fd);
  if (!d) {
    // beneath_open returns a negated error number, while fdopendir reports through errno, so e is
    // taken from whichever of the two failed.
    int e = fd < 0 ? -fd : errno;
    if (fd >= 0) close(fd);
    *out = reply(env, -e, "failed to open directory for reading content");
  }
  return d;
}

// Lists the registered items of one directory, optionally a page of them. Names are read from the
// disk first and then looked up one by one, so lib_lock is taken anew for each name and not held
// for the whole listing.
xmlrpc_value* ctl_method_LibListItems(xmlrpc_env* env, xmlrpc_value* params, void* data, void*) {
  auto* ctx = static_cast<lib_ctx*>(data);
  XrStr dir;
  int offset = -1, limit = -1;
  if (!xr_decompose(env, params, "(s)", dir.out())) {
    // The failed first try left a fault in env; without this reset, the second format would be
    // judged by the old fault even when it decodes.
    xmlrpc_env_clean(env);
    xmlrpc_env_init(env);
    if (!xr_decompose(env, params, "(sii)", dir.out(), &offset, &limit) &&
        decode_failed(env, "ctl_method_LibListItems: xmlrpc_decompose_value('dir') failed"))
      return nullptr;
  }
  std::string rel_dir;
  xmlrpc_value* refused = nullptr;
  DIR* d = open_listing(ctx, env, dir.str(), rel_dir, &refused);
  if (!d) return refused;
  std::vector<std::string> names;
  // A name the sanitiser would change is none of the library's (the
  // watcher logged it): its look-up would list another file under it.
  bool refused_dir = watch_name_refused(rel_dir.c_str());
  while (struct dirent* de = readdir(d)) {
    // Skips hidden names, "." and ".." among them, and names starting with "~". A refused
    // directory name empties the whole list.
    if (de->d_name[0] == '.' || de->d_name[0] == '~' || refused_dir || watch_name_refused(de->d_name)) continue;
    struct stat st;
    if (fstatat(dirfd(d), de->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    names.push_back(de->d_name);
  }
  closedir(d);
  XrValue list(xmlrpc_array_new(env));
  // found counts the registered items met so far and is the position used for paging; listed
  // counts those put in the reply.
  int found = 0, listed = 0;
  for (const auto& n : names) {
    std::string rel = rel_dir + "/" + n;
    // With offset 2, limit 2 and five items, positions 2 and 3 are listed and the others only
    // counted. A negative offset or limit lists everything. The sum is made in 64 bits so that a
    // large offset plus limit cannot overflow.
    bool in_page = offset < 0 || limit < 0 || (found >= offset && found < static_cast<long long>(offset) + limit);
    if (!in_page) {
      // One lookup tells whether the entry counts; no record is built.
      std::lock_guard<std::recursive_mutex> g(ctx->lib_lock);
      // Applies the same two conditions as ctl_meta, valid UTF-8 and a successful look-up, so an
      // item counts the same inside the page and outside it.
      if (utf8_valid(rel.data(), rel.size()) && meta_item_lookup(ctx, rel.c_str()) >= 0) ++found;
      continue;
    }
    xmlrpc_value* rec = ctl_meta(ctx, env, rel);
    // A file that is not registered gives no record and does not advance found, so it takes no
    // place in a page.
    if (!rec) continue;
    ++found;
    ++listed;
    xr_array_append(env, list.get(), rec);
  }
  // The result is the number of records in this reply, not the total in the directory.
  xmlrpc_value* r = reply(env, listed);
  // release() ends the holder's ownership as the list passes into the reply, so it is not dropped
  // a second time here.
  xr_struct_set(env, r, "list", list.release());
  return r;
}

// Lists the names of the direct subdirectories. It works from the disk alone and needs no
// lib_lock.
xmlrpc_value* ctl_method_LibListDirs(xmlrpc_env* env, xmlrpc_value* params, void* data, void*) {
  auto* ctx = static_cast<lib_ctx*>(data);
  XrStr dir;
  if (!xr_decompose(env, params, "(s)", dir.out()) &&
      decode_failed(env, "ctl_method_LibListDirs: xmlrpc_decompose_value('dir') failed"))
    return nullptr;
  std::string rel_dir;
  xmlrpc_value* refused = nullptr;
  DIR* d = open_listing(ctx, env, dir.str(), rel_dir, &refused);
  if (!d) return refused;
  XrValue list(xmlrpc_array_new(env));
  int count = 0;
  while (struct dirent* de = readdir(d)) {
    if (de->d_name[0] == '.' || de->d_name[0] == '~' || watch_name_refused(de->d_name)) continue;
    struct stat st;
    // Entries are examined without following links, so a link to a directory is left out, as is
    // one that vanished after readdir.
    if (fstatat(dirfd(d), de->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) continue;
    xmlrpc_value* e = xmlrpc_struct_new(env);
    xr_struct_set_string(env, e, "name", de->d_name, "ctl_method_LibListDirs");
    xr_array_append(env, list.get(), e);
    ++count;
  }
  closedir(d);
  xmlrpc_value* r = reply(env, count);
  xr_struct_set(env, r, "list", list.release());
  return r;
}

// Turns a name into the paths a client needs: the object relative to the root, its full path in
// "value", and the cache location of a held item. A second parameter, the extension, is optional.
xmlrpc_value* ctl_method_LibBasenameItem(xmlrpc_env* env, xmlrpc_value* params, void* data, void*) {
  auto* ctx = static_cast<lib_ctx*>(data);
  XrStr item, ext;
  if (!xr_decompose(env, params, "(ss)", item.out(), ext.out())) {
    // env is reset because the fault of the two-parameter try would otherwise hide a good
    // one-parameter decode.
    xmlrpc_env_clean(env);
    xmlrpc_env_init(env);
    if (!xr_decompose(env, params, "(s)", item.out()) &&
        decode_failed(env, "ctl_method_LibBasenameItem: xmlrpc_decompose_value('item') failed"))
      return nullptr;
  }
  int result;
  std::string object, cache;
  int shm_id = -1;
  if (ctl_name_check(item.str())) {
    result = -13;
  } else {
    int64_t t0 = now_us();
    std::lock_guard<std::recursive_mutex> g(ctx->lib_lock);
    int64_t t1 = now_us();
    result = meta_item_find(ctx, item.c_str(), ext.c_str(), object);
    int64_t t2 = now_us();
    // A result of zero or more is an index into registered, valid only while the lock is held.
    // What the reply needs is copied here, and the index is replaced by 0 so that it does not
    // reach the client.
    if (result >= 0) {
      const meta_item* it = ctx->registered[static_cast<size_t>(result)];
      shm_id = it->cache_shm_id;
      cache = ctx->lib_meta + it->path + "/cache";
      result = 0;
    }
    // Measures from before the lock was requested, so a long wait alone can trigger the line; the
    // two figures tell waiting and searching apart.
    if (t2 - t0 > 1000000) {
      log_msg(LOG_ERROR, "%s: PERF WARNING! lock wait %ld us, meta_item_find(%s) takes %ld us",
              "ctl_method_LibBasenameItem", static_cast<long>(t1 - t0), item.c_str(), static_cast<long>(t2 - t1));
    }
  }
  // A name not held yet is where a writer will create the file: what
  // exists of its path is resolved beneath the root, as for held names, so
  // a link planted in the library never leads a recording or a fetch out.
  if (result < 0 && result != -13 && result != -22 && beneath_existing(ctx->lib_root, object) == BENEATH_OUTSIDE) {
    result = -13;
    object.clear();
  }
  xmlrpc_value* r = xmlrpc_struct_new(env);
  // Stays -1 unless the item is held.
  xr_struct_set_i8(env, r, "cache_shm_id", shm_id);
  xr_struct_set_int(env, r, "result", result);
  xr_struct_set_string(env, r, "object", object, "ctl_method_LibBasenameItem");
  // Filled even when the name is not held, so a writer learns where to put the file; a -13 gets no
  // path at all.
  xr_struct_set_string(env, r, "value", result == -13 ? std::string() : ctx->lib_root + object,
                       "ctl_method_LibBasenameItem");
  xr_struct_set_string(env, r, "cache", cache, "ctl_method_LibBasenameItem");
  return r;
}

xmlrpc_value* ctl_method_LibMetaItem(xmlrpc_env* env, xmlrpc_value* params, void* data, void*) {
  auto* ctx = static_cast<lib_ctx*>(data);
  XrStr item;
  if (!xr_decompose(env, params, "(s)", item.out()) &&
      decode_failed(env, "ctl_method_LibMetaItem: xmlrpc_decompose_value('item') failed"))
    return nullptr;
  if (ctl_name_check(item.str())) return reply(env, -13, kUpperDir);
  xmlrpc_value* rec = ctl_meta(ctx, env, item.str());
  // ctl_meta gives nullptr both for an unregistered item and for a path with invalid UTF-8, so
  // both are answered with -2.
  if (!rec) return reply(env, -2, "item not found");
  xmlrpc_value* r = reply(env, 0);
  xr_struct_set(env, r, "item", rec);
  return r;
}

// Queues one file for registration and does not answer until it has been dealt with or the program
// stops. A file already registered gets -17, an unknown extension -125.
xmlrpc_value* ctl_method_LibRegisterItems(xmlrpc_env* env, xmlrpc_value* params, void* data, void*) {
  auto* ctx = static_cast<lib_ctx*>(data);
  XrStr item;
  if (!xr_decompose(env, params, "(s)", item.out()) &&
      decode_failed(env, "ctl_method_LibRegisterItems: xmlrpc_decompose_value('item') failed"))
    return nullptr;
  if (ctl_name_check(item.str())) return reply(env, -13, kUpperDir);
  // From here on, the sanitised path is used for the check, the queue and the look-ups, so they
  // all speak of the same name.
  std::string path = utils_path_sanitize(item.str());
  // Only a file reached without leaving the root is probed.
  int fd = beneath_open(ctx->lib_root, path, O_PATH);
  if (fd == BENEATH_OUTSIDE) return reply(env, -13, kUpperDir);
  if (fd >= 0) close(fd);
  // A unique_lock because the wait below has to let go of the mutex while it sleeps. It gives up
  // one level of a recursive mutex, so this thread must not already hold lib_lock.
  std::unique_lock<std::recursive_mutex> g(ctx->lib_lock);
  if (meta_item_lookup(ctx, path.c_str()) >= 0) return reply(env, -17);
  if (lib_ext_match(ctx, path.c_str()) < 0) return reply(env, -125);
  // A path already queued or held is waited for, never queued again.
  if (!meta_pending_known(ctx, path)) {
    // A refusal by the queue is answered at once, since there would be nothing to wait for.
    int r = meta_register_file(ctx, path.c_str());
    if (r) return reply(env, r);
  }
  while (meta_pending_known(ctx, path) && ctx->stop->load() == 0) ctx->done.wait_for(g, std::chrono::seconds(1));
  // The wait ends when the path is no longer pending or when stop is set, noticed within about a
  // second. Neither proves success, so a fresh look-up decides between 0 and -2.
  return reply(env, meta_item_lookup(ctx, path.c_str()) >= 0 ? 0 : -2);
}

// Reports the recent amendments, the disk space and the number of items in one reply. The
// parameter limits the amendments and may be left out, which means 256.
xmlrpc_value* ctl_method_LibState(xmlrpc_env* env, xmlrpc_value* params, void* data, void*) {
  auto* ctx = static_cast<lib_ctx*>(data);
  int max = 256;
  if (xmlrpc_array_size(env, params) > 0) {
    if (!xr_decompose(env, params, "(i)", &max) &&
        decode_failed(env, "ctl_method_LibState: xmlrpc_decompose_value('max') failed"))
      return nullptr;
  }
  uint64_t free_b = 0, total_b = 0;
  // A failed query gives zeros and not an error, so the rest of the state still reaches the
  // client. It runs before the lock, so a slow disk does not hold up others.
  if (utils_fs_space(ctx->lib_root.c_str(), &free_b, &total_b) != 0) free_b = total_b = 0;
  XrValue list(xmlrpc_array_new(env));
  int total_items;
  uint64_t idx;
  {
    // The list, the item count and amend_idx are read under one lock and so describe the same
    // moment.
    std::lock_guard<std::recursive_mutex> g(ctx->lib_lock);
    for (const auto& e : amend_list(ctx, max)) {
      // Every entry is wrapped in an array of its own: two amendments arrive as [[a], [b]], not
      // [a, b].
      xmlrpc_value* one = xmlrpc_array_new(env);
      xr_array_append(env, one, xr_string_new(env, e, "ctl_method_LibState"));
      xr_array_append(env, list.get(), one);
    }
    total_items = static_cast<int>(ctx->registered.size());
    idx = ctx->amend_idx;
  }
  xmlrpc_value* r = reply(env, 0);
  xr_struct_set(env, r, "amend_list", list.release());
  xr_struct_set_i8(env, r, "free_space", static_cast<int64_t>(free_b));
  xr_struct_set_i8(env, r, "total_space", static_cast<int64_t>(total_b));
  xr_struct_set_int(env, r, "total_items", total_items);
  xr_struct_set_i8(env, r, "amend_idx", static_cast<int64_t>(idx));
  return r;
}

xmlrpc_value* ctl_method_LibRenameItem(xmlrpc_env* env, xmlrpc_value* params, void* data, void*) {
  auto* ctx = static_cast<lib_ctx*>(data);
  XrStr src, dst;
  if (!xr_decompose(env, params, "(ss)", src.out(), dst.out()) &&
      decode_failed(env, "ctl_method_LibRenameItem: xmlrpc_decompose_value('src','dst') failed"))
    return nullptr;
  // Used for the log lines only; the rename works on the entries resolved below.
  std::string s = ctx->lib_root + "/" + src.str(), d = ctx->lib_root + "/" + dst.str();
  log_msg(LOG_INFO, "%s: src=[%s], dst=[%s]", "ctl_method_LibRenameItem", s.c_str(), d.c_str());
  if (ctl_name_check(src.str()) || ctl_name_check(dst.str())) {
    log_msg(LOG_ERROR, "ctl_method_LibRenameItem: upper dir access, src=[%s], dst=[%s]", s.c_str(), d.c_str());
    return reply(env, -13, kUpperDir);
  }
  // Both names are resolved beneath the root; the last components are
  // renamed as they are (a link is moved, never its target).
  BeneathEntry from, to;
  int r = beneath_entry(ctx->lib_root, src.str(), &from);
  // The destination is resolved only after the source succeeded, so r keeps the first error.
  if (r == 0) r = beneath_entry(ctx->lib_root, dst.str(), &to);
  if (r == BENEATH_OUTSIDE) {
    log_msg(LOG_ERROR, "ctl_method_LibRenameItem: upper dir access, src=[%s], dst=[%s]", s.c_str(), d.c_str());
    return reply(env, -13, kUpperDir);
  }
  // An existing file at the destination is replaced, as renameat does. The short-circuit keeps
  // renameat from running on unresolved entries.
  if (r != 0 || renameat(from.dir.get(), from.name.c_str(), to.dir.get(), to.name.c_str()) != 0) {
    // r is negative and errno positive, so both are brought to a positive e: an r of -2 gives 2
    // for strerror and -2 again in the reply.
    int e = r != 0 ? -r : errno;
    log_msg(LOG_ERROR, "ctl_method_LibRenameItem: rename([%s], [%s]) failed. r=%d, error=[%s]", s.c_str(), d.c_str(),
            e, strerror(e));
    return reply(env, -e);
  }
  return reply(env, 0);
}

xmlrpc_value* ctl_method_LibDiskUsage(xmlrpc_env* env, xmlrpc_value*, void* data, void*) {
  auto* ctx = static_cast<lib_ctx*>(data);
  uint64_t free_b = 0, total_b = 0;
  if (utils_fs_space(ctx->lib_root.c_str(), &free_b, &total_b) != 0) free_b = total_b = 0;
  int64_t used = 0;
  int total_items;
  {
    std::lock_guard<std::recursive_mutex> g(ctx->lib_lock);
    // Adds up the file sizes of the registered items only, so used_space need not equal total
    // minus free: other files on the same file system are not in it.
    for (const meta_item* it : ctx->registered) used += static_cast<int64_t>(it->st.st_size);
    total_items = static_cast<int>(ctx->registered.size());
  }
  xmlrpc_value* r = reply(env, 0);
  xr_struct_set_i8(env, r, "free_space", static_cast<int64_t>(free_b));
  xr_struct_set_i8(env, r, "total_space", static_cast<int64_t>(total_b));
  xr_struct_set_int(env, r, "total_items", total_items);
  xr_struct_set_i8(env, r, "used_space", used);
  return r;
}

xmlrpc_value* ctl_method_LibCreateDir(xmlrpc_env* env, xmlrpc_value* params, void* data, void*) {
  auto* ctx = static_cast<lib_ctx*>(data);
  XrStr dir;
  if (!xr_decompose(env, params, "(s)", dir.out()) &&
      decode_failed(env, "ctl_method_LibCreateDir: xmlrpc_decompose_value('dir') failed"))
    return nullptr;
  if (ctl_name_check(dir.str())) return reply(env, -13, kUpperDir);
  BeneathEntry entry;
  int r = beneath_entry(ctx->lib_root, dir.str(), &entry);
  if (r == BENEATH_OUTSIDE) return reply(env, -13, kUpperDir);
  struct stat st;
  // Anything of that name counts as existing, even a plain file or a dangling link, because the
  // link itself is examined.
  if (r == 0 && fstatat(entry.dir.get(), entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
    return reply(env, -2, "given path already exist");
  if (r == -EINVAL) return reply(env, -2, "given path already exist");  // the root itself
  // Other errors from beneath_entry do not end the call; the attempt to create the directory
  // decides, and its code becomes the result.
  r = beneath_mkdirs(ctx->lib_root, dir.str(), 0777);
  return r == BENEATH_OUTSIDE ? reply(env, -13, kUpperDir) : reply(env, r);
}

// Takes the calls that no registered method matches and passes them on, under their full name and
// with unchanged parameters, to the service whose prefix they carry.
xmlrpc_value* ctl_method_default(xmlrpc_env* env, const char*, const char* method, xmlrpc_value* params,
                                 void* data) {
  auto* ctx = static_cast<lib_ctx*>(data);
  struct relay {
    const char* prefix;
    // Points at the setting in ctx and copies nothing; an empty setting switches that relay off.
    const std::string* target;
  } relays[] = {{"VantrelFileTranscoder.", &ctx->bypass_transcoder},
                {"VantrelFileTransfer.", &ctx->bypass_transfer},
                {"VantrelIO.", &ctx->bypass_io}};
  for (const auto& r : relays) {
    // The prefixes end in a dot, so a service whose name merely starts the same way does not
    // match.
    if (strncmp(method, r.prefix, strlen(r.prefix)) == 0 && !r.target->empty()) {
      std::string url = "http://" + *r.target + "/RPC2";
      return global_client_relay(env, url, method, params);
    }
  }
  // Reached for an unknown prefix and for a known one without a target; the client gets a fault
  // and not a result struct.
  xmlrpc_env_set_fault_formatted(env, 1, "%s: method %s not bypassed", "ctl_method_default", method);
  return nullptr;
}

}  // namespace

int ctl_name_check(const std::string& name) { return beneath_name_check(name); }

// Returns a new record that the caller has to place in a reply, or nullptr. It takes lib_lock
// itself; the mutex is recursive, so a thread that already holds it may call this too.
xmlrpc_value* ctl_meta(lib_ctx* ctx, xmlrpc_env* env, const std::string& path) {
  // Checked before the lock is taken, so a bad name costs other threads nothing.
  if (!utf8_valid(path.data(), path.size())) {
    log_msg(LOG_ERROR, "ctl_meta: UTF8 validate of [%s] FAILED", path.c_str());
    return nullptr;
  }
  int64_t t0 = now_us();
  std::unique_lock<std::recursive_mutex> g(ctx->lib_lock);
  int64_t t1 = now_us();
  int i = meta_item_lookup(ctx, path.c_str());
  int64_t t2 = now_us();
  // The record copies what it needs while the lock still protects the item, and stays usable after
  // the unlock.
  xmlrpc_value* rec = i >= 0 ? build_meta(env, ctx->registered[static_cast<size_t>(i)]) : nullptr;
  g.unlock();
  int64_t t3 = now_us();
  if (t3 - t0 > 1000000) {
    log_msg(LOG_ERROR, "%s: PERF WARNING! lock wait %ld us, meta_item_lookup(%s) takes %ld us, rest takes %ldus",
            "ctl_meta", static_cast<long>(t1 - t0), path.c_str(), static_cast<long>(t2 - t1),
            static_cast<long>(t3 - t2));
  }
  return rec;
}

// Has to come before ctl_run. It returns -22 without a context, -14 when the server or the relay
// client cannot start, and 0 otherwise.
int ctl_init(lib_ctx* ctx, const std::vector<rpc_method>& more) {
  if (!ctx) return -22;
  auto* st = new ctl_state();
  // Stored before the steps that can fail, so after a -14 the state is still reachable and
  // ctl_release can free it.
  ctx->control = st;
  rpc_server_config cfg;
  cfg.port = static_cast<unsigned>(ctx->port);
  cfg.max_conn = 128;
  cfg.max_conn_backlog = 128;
  // Arrives in the handlers as their data argument, which they cast back to lib_ctx; the type must
  // match that cast.
  cfg.server_data = ctx;
  cfg.methods = {
      {"VantrelLib.LibDeleteItem", ctl_method_LibDeleteItem},
      {"VantrelLib.LibDeleteDir", ctl_method_LibDeleteDir},
      {"VantrelLib.LibListItems", ctl_method_LibListItems},
      {"VantrelLib.LibListDirs", ctl_method_LibListDirs},
      {"VantrelLib.LibBasenameItem", ctl_method_LibBasenameItem},
      {"VantrelLib.LibMetaItem", ctl_method_LibMetaItem},
      {"VantrelLib.LibRegisterItem", ctl_method_LibRegisterItems},
      {"VantrelLib.LibState", ctl_method_LibState},
      {"VantrelLib.LibRenameItem", ctl_method_LibRenameItem},
      {"VantrelLib.LibDiskUsage", ctl_method_LibDiskUsage},
      {"VantrelLib.LibCreateDir", ctl_method_LibCreateDir},
  };
  // The item methods of the other sources come in through this list, so this table needs no
  // knowledge of them.
  cfg.methods.insert(cfg.methods.end(), more.begin(), more.end());
  cfg.default_method = ctl_method_default;
  cfg.default_data = ctx;
  if (st->server.init(cfg) != 0) return -14;
  std::string err;
  if (global_client_start(LIB_PROGRAM, LIB_VERSION, &err) != 0) {
    log_msg(LOG_ERROR, "ctl_init: xmlrpc_client_init2 failed");
    return -14;
  }
  return 0;
}

// Without a state, before ctl_init or after ctl_release, it answers -22 and serves nothing.
int ctl_run(lib_ctx* ctx) { return state(ctx) ? state(ctx)->server.run() : -22; }

int ctl_stop(lib_ctx* ctx) { return state(ctx) ? state(ctx)->server.stop() : -22; }

// The server is released before the client is stopped, because its default method relays through
// that client.
void ctl_release(lib_ctx* ctx) {
  ctl_state* st = state(ctx);
  if (!st) return;
  st->server.release();
  global_client_stop();
  delete st;
  // Makes a second release return at once, and lets ctl_run and ctl_stop answer -22 without
  // touching freed memory.
  ctx->control = nullptr;
}
