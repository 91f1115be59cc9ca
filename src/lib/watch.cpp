#include "watch.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <unordered_map>
#include <unordered_set>

#include "amend.h"
#include "beneath.h"
#include "item_files.h"
#include "log.h"
#include "meta_store.h"
#include "utils.h"

namespace {

// Only the events the dispatch acts on; links are never followed.
constexpr uint32_t kWatchMask =
    IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_ONLYDIR | IN_DONT_FOLLOW;
constexpr size_t kReadBuffer = 4210688;

bool skipped_name(const char* name) { return name[0] == '.' || name[0] == '~'; }

// Logs a name left out of the library; true when it is.
bool refused_name(const char* fn, const std::string& dir, const char* name) {
  if (!watch_name_refused(name)) return false;
  log_msg(LOG_ERROR, "%s: [%s/%s] left out, the path sanitiser would change its name", fn, dir.c_str(), name);
  return true;
}

struct DirCloser {
  DIR* d;
  ~DirCloser() {
    if (d) closedir(d);
  }
};

// The file type readdir reports for an entry, or 0 when the file system
// gives none (lstat must tell then).
mode_t entry_kind_quiet(const struct dirent* de) {
  switch (de->d_type) {
    case DT_REG: return S_IFREG;
    case DT_DIR: return S_IFDIR;
    case DT_LNK: return S_IFLNK;
    case DT_FIFO: return S_IFIFO;
    case DT_SOCK: return S_IFSOCK;
    case DT_CHR: return S_IFCHR;
    case DT_BLK: return S_IFBLK;
    default: return 0;
  }
}

// The file type of a directory entry as lstat gives it (0 on failure). The
// type readdir already reports is used when the file system gives one: the
// same answer without a system call per file.
mode_t entry_kind(DIR* d, const struct dirent* de, const std::string& path) {
  switch (de->d_type) {
    case DT_REG: return S_IFREG;
    case DT_DIR: return S_IFDIR;
    case DT_LNK: return S_IFLNK;
    case DT_UNKNOWN: break;
    default: return S_IFIFO;  // devices, pipes, sockets: never items
  }
  struct stat st;
  if (fstatat(dirfd(d), de->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    log_msg(LOG_ERROR, "watch_attach: stat(%s/%s) failed, errno=%d", path.c_str(), de->d_name, -errno);
    return 0;
  }
  return st.st_mode & S_IFMT;
}

// Registers the media files of a directory and attaches its sub-directories.
void scan_dir(lib_ctx* ctx, const std::string& dir, const std::string& path) {
  DirCloser dc{opendir(path.c_str())};
  if (!dc.d) {
    log_msg(LOG_ERROR, "watch_attach: opendir(%s) failed, errno=%d", path.c_str(), -errno);
    return;
  }
  // Files go to the creator in runs (in directory order, a sub-directory
  // ends a run), so it is woken once per run instead of once per file.
  constexpr size_t kRun = 256;
  std::vector<std::string> run;
  while (struct dirent* de = readdir(dc.d)) {
    if (skipped_name(de->d_name)) continue;
    mode_t kind = entry_kind(dc.d, de, path);
    if ((S_ISREG(kind) || S_ISDIR(kind)) && refused_name("watch_attach", dir, de->d_name)) continue;
    std::string rel = dir + "/" + de->d_name;
    if (S_ISREG(kind)) {
      run.push_back(std::move(rel));
      if (run.size() >= kRun) {
        meta_register_files(ctx, run);
        run.clear();
      }
    } else if (S_ISDIR(kind)) {
      meta_register_files(ctx, run);
      run.clear();
      watch_attach(ctx, rel, true);
    }
  }
  meta_register_files(ctx, run);
}

bool is_regular(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

void remove_meta(const std::string& path, const struct stat& st) {
  if (S_ISDIR(st.st_mode)) {
    utils_rmdir_r(path.c_str());
  } else if (remove(path.c_str()) != 0) {
    int e = errno;
    log_msg(LOG_ERROR, "watch_cleanup_orphaned: remove(%s) failed, errno=%d (%s)", path.c_str(), -e, strerror(e));
  }
}

void dispatch(lib_ctx* ctx, const struct inotify_event* ev) {
  watch_ctx* w = ctx->watcher;
  if (ev->mask & IN_Q_OVERFLOW) {
    w->overflows.fetch_add(1);
    log_msg(LOG_ERROR, "watch_proc: inotify queue overflow, reconciling");
    watch_reconcile(ctx);
    return;
  }
  if (ev->len == 0 || !ev->name[0]) return;
  int idx = watch_find_wd(ctx, ev->wd);
  if (idx < 0) {
    log_msg(LOG_ERROR, "watch_proc: cant found index of event (%s)", ev->name);
    return;
  }
  const std::string dir = w->entries[static_cast<size_t>(idx)].dir;
  const std::string rel = dir + "/" + ev->name;
  const std::string full = ctx->lib_root + rel;
  const bool is_dir = ev->mask & IN_ISDIR;
  // A name the sanitiser changes is none of the library's, in any event:
  // its removal must not unregister the file its sanitised name reaches.
  if (watch_name_refused(ev->name)) {
    if ((ev->mask & (IN_CLOSE_WRITE | IN_MOVED_TO)) || ((ev->mask & IN_CREATE) && is_dir))
      refused_name("watch_proc", dir, ev->name);
    return;
  }
  // Names the scan skips (temporary siblings of recordings, hidden files)
  // are never probed; their removal is still followed.
  if (!skipped_name(ev->name)) {
    if ((ev->mask & (IN_CLOSE_WRITE | IN_MOVED_TO)) && !is_dir && is_regular(full)) {
      meta_register_file(ctx, rel.c_str());
    }
    if ((ev->mask & (IN_CREATE | IN_MOVED_TO)) && is_dir) watch_attach(ctx, rel, true);
    if ((ev->mask & IN_CREATE) && !is_dir && is_regular(full)) meta_register_file(ctx, rel.c_str());
  }
  if (ev->mask & (IN_DELETE | IN_MOVED_FROM)) {
    if (is_dir) {
      watch_drop_path(ctx, rel);
      meta_register_path(ctx, rel.c_str());
    } else {
      meta_unregister_file(ctx, rel.c_str());
    }
    watch_cleanup_orphaned(ctx, rel);
  }
}

void watch_proc(lib_ctx* ctx) {
  watch_ctx* w = ctx->watcher;
  w->running = true;
  std::vector<char> buf(kReadBuffer);
  while (ctx->stop->load() == 0) {
    if (w->hold.load()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    // poll instead of select: a descriptor above FD_SETSIZE stays safe.
    struct pollfd pfd {w->fd, POLLIN, 0};
    int r = poll(&pfd, 1, 1000);
    if (r < 0) {
      if (errno == EINTR) continue;
      log_msg(LOG_ERROR, "watch_proc: select failed: %s", strerror(errno));
      break;
    }
    if (r == 0) continue;
    ssize_t n = read(w->fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      log_msg(LOG_ERROR, "watch_proc: read failed: %s", strerror(errno));
      break;
    }
    for (ssize_t off = 0; off + static_cast<ssize_t>(sizeof(struct inotify_event)) <= n;) {
      const auto* ev = reinterpret_cast<const struct inotify_event*>(buf.data() + off);
      dispatch(ctx, ev);
      off += static_cast<ssize_t>(sizeof(struct inotify_event) + ev->len);
    }
  }
  w->running = false;
}

// Walks the media tree after lost events: watches missing directories
// (watch first, then list, as attach does) and collects the media files.
struct ReconcileWalk {
  lib_ctx* ctx;
  std::unordered_set<std::string> watched;
  std::unordered_set<std::string> dirs;
  std::unordered_map<std::string, struct stat> files;

  void walk(const std::string& dir) {
    watch_ctx* w = ctx->watcher;
    std::string path = ctx->lib_root + dir;
    bool fresh = !watched.count(dir);
    int wd = -1;
    if (fresh) {
      log_msg(LOG_INFO, "watch_attach: [%s]", path.c_str());
      wd = inotify_add_watch(w->fd, path.c_str(), kWatchMask);
      if (wd < 0) {
        int e = errno;
        log_msg(LOG_ERROR, "watch_attach: inotify_add_watch(%s) failed, errno=%d [%s]", path.c_str(), -e,
                strerror(e));
        return;
      }
    }
    dirs.insert(dir);
    {
      DirCloser dc{opendir(path.c_str())};
      if (!dc.d) {
        log_msg(LOG_ERROR, "watch_attach: opendir(%s) failed, errno=%d", path.c_str(), -errno);
      } else {
        while (struct dirent* de = readdir(dc.d)) {
          if (skipped_name(de->d_name) || watch_name_refused(de->d_name)) continue;
          struct stat st;
          if (fstatat(dirfd(dc.d), de->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
          std::string rel = dir + "/" + de->d_name;
          if (S_ISREG(st.st_mode)) {
            if (lib_ext_match(ctx, rel.c_str()) >= 0) files.emplace(rel, st);
          } else if (S_ISDIR(st.st_mode)) {
            walk(rel);
          }
        }
      }
    }
    if (fresh) {
      w->entries.push_back(watch_entry{dir, wd});
      amend_push_locked(ctx, '&', dir);
    }
  }
};

bool same_version(const struct stat& a, const struct stat& b) {
  return a.st_ino == b.st_ino && a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
         a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

}  // namespace

bool watch_name_refused(const char* name) { return strpbrk(name, "\\\"<>&") != nullptr; }

void watch_reconcile(lib_ctx* ctx) {
  watch_ctx* w = ctx->watcher;
  ReconcileWalk rw{ctx, {}, {}, {}};
  for (const watch_entry& e : w->entries) rw.watched.insert(e.dir);
  rw.walk("");
  std::vector<std::string> vanished_dirs;
  for (int i = static_cast<int>(w->entries.size()) - 1; i >= 0; --i) {
    if (i >= static_cast<int>(w->entries.size())) continue;
    const std::string dir = w->entries[static_cast<size_t>(i)].dir;
    if (!rw.dirs.count(dir)) {
      watch_drop_by_idx(ctx, i);
      vanished_dirs.push_back(dir);
    }
  }
  std::vector<std::string> gone, changed, fresh;
  {
    std::lock_guard<std::recursive_mutex> g(ctx->lib_lock);
    for (const meta_item* it : ctx->registered) {
      auto f = rw.files.find(it->path);
      if (f == rw.files.end()) {
        gone.push_back(it->path);
      } else if (!same_version(f->second, it->st)) {
        changed.push_back(it->path);
      }
    }
    for (const auto& [path, st] : rw.files) {
      if (!ctx->reg_by_path.contains(path) && !meta_pending_known(ctx, path)) fresh.push_back(path);
    }
  }
  log_msg(LOG_INFO, "watch_reconcile: %zu gone, %zu changed, %zu new", gone.size(), changed.size(), fresh.size());
  for (const auto& p : gone) meta_unregister_file(ctx, p.c_str());
  for (const auto& p : changed) meta_register_file(ctx, p.c_str());
  for (const auto& p : fresh) meta_register_file(ctx, p.c_str());
  for (const auto& d : vanished_dirs) watch_cleanup_orphaned(ctx, d);
}

int watch_attach(lib_ctx* ctx, const std::string& dir, bool scan) {
  watch_ctx* w = ctx->watcher;
  std::string path = ctx->lib_root + dir;
  log_msg(LOG_INFO, "watch_attach: [%s]", path.c_str());
  // The watch comes before the scan, so files copied in while the scan
  // runs still produce events.
  int wd = inotify_add_watch(w->fd, path.c_str(), kWatchMask);
  if (wd < 0) {
    int e = errno;
    log_msg(LOG_ERROR, "watch_attach: inotify_add_watch(%s) failed, errno=%d [%s]", path.c_str(), -e, strerror(e));
    return -e;
  }
  if (scan) scan_dir(ctx, dir, path);
  w->entries.push_back(watch_entry{dir, wd});
  amend_push_locked(ctx, '&', dir);
  return wd;
}

int watch_drop_by_idx(lib_ctx* ctx, int index) {
  watch_ctx* w = ctx->watcher;
  if (index < 0 || index >= static_cast<int>(w->entries.size())) {
    log_msg(LOG_ERROR, "watch_drop_by_idx: index %d OUT OF RANGE", index);
    return -34;
  }
  watch_entry e = w->entries[static_cast<size_t>(index)];
  amend_push_locked(ctx, '^', e.dir);
  log_msg(LOG_INFO, "watch_drop_by_idx: %d [%s]", index, e.dir.c_str());
  inotify_rm_watch(w->fd, e.wd);  // already gone with its directory: nothing to do
  w->entries.erase(w->entries.begin() + index);
  return static_cast<int>(w->entries.size());
}

int watch_drop_path(lib_ctx* ctx, const std::string& dir) {
  watch_ctx* w = ctx->watcher;
  int dropped = 0;
  std::string prefix = dir + "/";
  for (int i = static_cast<int>(w->entries.size()) - 1; i >= 0; --i) {
    const std::string& d = w->entries[static_cast<size_t>(i)].dir;
    if (d == dir || d.compare(0, prefix.size(), prefix) == 0) {
      watch_drop_by_idx(ctx, i);
      ++dropped;
    }
  }
  return dropped;
}

int watch_find_wd(lib_ctx* ctx, int wd) {
  watch_ctx* w = ctx->watcher;
  for (size_t i = 0; i < w->entries.size(); ++i) {
    if (w->entries[i].wd == wd) return static_cast<int>(i);
  }
  return -2;
}

namespace {

// One directory of the orphan walk: dir names it for the log lines; the
// meta and media sides are reached as names below directories the walk
// holds open (or as whole paths below AT_FDCWD at the top), so a walk over
// a large library costs one short lookup per entry instead of a walk of
// the whole path.
int cleanup_at(lib_ctx* ctx, const std::string& dir, int meta_at, const char* meta_name, int media_at,
               const char* media_name) {
  std::string meta = ctx->lib_meta + dir;
  log_msg(LOG_INFO, "watch_cleanup_orphaned(%s)", dir.c_str());
  struct stat mst;
  if (fstatat(meta_at, meta_name, &mst, AT_SYMLINK_NOFOLLOW) != 0) {
    int e = errno;
    log_msg(LOG_ERROR, "watch_cleanup_orphaned: stat(%s) failed, errno=%d (%s)", meta.c_str(), -e, strerror(e));
    return -e;
  }
  // A link is never descended: it is removed as a link.
  if (!S_ISDIR(mst.st_mode) && !S_ISREG(mst.st_mode)) {
    log_msg(LOG_ERROR, "watch_cleanup_orphaned: strange file [%s]", meta.c_str());
    if (unlinkat(meta_at, meta_name, 0) != 0) return -errno;
    return 0;
  }
  struct stat dst;
  if (fstatat(media_at, media_name, &dst, AT_SYMLINK_NOFOLLOW) != 0 || (!S_ISDIR(dst.st_mode) && !S_ISREG(dst.st_mode))) {
    log_msg(LOG_INFO, "watch_cleanup_orphaned: orphaned [%s]", dir.c_str());
    remove_meta(meta, mst);
    return 0;
  }
  if (!S_ISDIR(mst.st_mode)) return 0;
  int fd = openat(meta_at, meta_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  DirCloser dc{fd < 0 ? nullptr : fdopendir(fd)};
  if (!dc.d) {
    int e = errno;
    if (fd >= 0) close(fd);
    log_msg(LOG_ERROR, "watch_cleanup_orphaned: opendir(%s) failed, errno=%d", meta.c_str(), -e);
    return -e;
  }
  int result = 0;
  std::vector<std::string> subdirs;
  while (struct dirent* de = readdir(dc.d)) {
    if (skipped_name(de->d_name)) continue;
    std::string entry = meta + "/" + de->d_name;
    // What a killed run left beside an item's files goes at start-up.
    if (S_ISREG(dst.st_mode) && item_files_leftover(dirfd(dc.d), de->d_name)) {
      log_msg(LOG_INFO, "watch_cleanup_orphaned: leftover [%s]", entry.c_str());
      if (unlinkat(dirfd(dc.d), de->d_name, 0) != 0) result = -errno;
      continue;
    }
    struct stat est;
    est.st_mode = entry_kind_quiet(de);
    if (est.st_mode == 0 && fstatat(dirfd(dc.d), de->d_name, &est, AT_SYMLINK_NOFOLLOW) != 0) {
      result = -errno;
      log_msg(LOG_ERROR, "watch_cleanup_orphaned: stat(%s) failed, errno=%d", entry.c_str(), result);
      continue;
    }
    if (S_ISREG(est.st_mode) && S_ISDIR(dst.st_mode)) {
      log_msg(LOG_INFO, "watch_cleanup_orphaned: orphaned file [%s]", entry.c_str());
      if (remove(entry.c_str()) != 0) {
        int e = errno;
        result = -e;
        log_msg(LOG_ERROR, "watch_cleanup_orphaned: remove(%s) failed, errno=%d (%s)", entry.c_str(), -e,
                strerror(e));
      }
    } else if (S_ISDIR(est.st_mode) && S_ISREG(dst.st_mode)) {
      log_msg(LOG_INFO, "watch_cleanup_orphaned: orphaned dir [%s]", entry.c_str());
      utils_rmdir_r(entry.c_str());
    } else if (S_ISDIR(est.st_mode) || (!S_ISREG(est.st_mode) && !S_ISDIR(est.st_mode))) {
      subdirs.push_back(de->d_name);
    }
  }
  // Descend after the listing, so the directory is not changed under
  // readdir. The media side is reached below its directory when that
  // opens, else by its whole path.
  UniqueFd media_dir;
  if (!subdirs.empty() && S_ISDIR(dst.st_mode))
    media_dir.reset(openat(media_at, media_name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  for (const auto& sub : subdirs) {
    std::string child = dir + "/" + sub;
    std::string media_path = media_dir.valid() ? sub : ctx->lib_root + child;
    int r = cleanup_at(ctx, child, dirfd(dc.d), sub.c_str(), media_dir.valid() ? media_dir.get() : AT_FDCWD,
                       media_path.c_str());
    if (r < 0) result = r;
  }
  return result;
}

}  // namespace

int watch_cleanup_orphaned(lib_ctx* ctx, const std::string& dir) {
  std::string meta = ctx->lib_meta + dir;
  std::string media = ctx->lib_root + dir;
  return cleanup_at(ctx, dir, AT_FDCWD, meta.c_str(), AT_FDCWD, media.c_str());
}

int watch_init(lib_ctx* ctx) {
  ctx->watcher = new watch_ctx();
  watch_cleanup_orphaned(ctx, "");
  int fd = inotify_init1(IN_CLOEXEC);
  if (fd < 0) {
    int e = errno;
    log_msg(LOG_ERROR, "watch_init: inotify_init() failed, errno=%d (%s)", -e, strerror(e));
    return -e;
  }
  ctx->watcher->fd = fd;
  watch_attach(ctx, "", true);
  return 0;
}

int watch_run(lib_ctx* ctx) {
  try {
    ctx->watcher->thread = std::thread(watch_proc, ctx);
  } catch (const std::system_error& e) {
    int code = e.code().value();
    log_msg(LOG_ERROR, "watch_run: pthread_create(watch_watch_proc) failed, errno=%d (%s)", -code, strerror(code));
    return -code;
  }
  return 0;
}

void watch_join(lib_ctx* ctx) {
  if (ctx->watcher && ctx->watcher->thread.joinable()) ctx->watcher->thread.join();
}

void watch_release(lib_ctx* ctx) {
  watch_ctx* w = ctx->watcher;
  if (!w) return;
  watch_join(ctx);
  while (!w->entries.empty()) watch_drop_by_idx(ctx, static_cast<int>(w->entries.size()) - 1);
  if (w->fd >= 0) close(w->fd);
  delete w;
  ctx->watcher = nullptr;
}

void watch_test_hold(lib_ctx* ctx, bool hold) { ctx->watcher->hold = hold; }

int watch_test_overflows(lib_ctx* ctx) { return ctx->watcher->overflows.load(); }
