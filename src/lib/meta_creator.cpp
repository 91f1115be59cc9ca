/*
 * Runs the background thread that turns queued media files into catalogue items. It takes one
 * pending item at a time under lib_lock, then works without the lock: ffprobe writes a
 * description, the tags are loaded from it, ffmpeg makes a thumbnail, and an empty marker file is
 * left in the item's meta dir. A marker that matches the media file on a later run lets the thread
 * load the stored results instead of probing again. Each step's result goes to
 * meta_creator_settle, which says when the item is finished. meta_run starts the thread; meta_stop
 * wakes and joins it.
 */
#include "meta_creator.h"

#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <vector>

#include "amend.h"
#include "beneath.h"
#include "item_files.h"
#include "log.h"
#include "meta_store.h"
#include "meta_tags.h"
#include "utils.h"

namespace {

// Lies outside the working steps 0 to 4, so process_item can tell a marker hit from an ordinary
// step 0.
constexpr int kStepReuse = 5;

// readlink writes no terminating NUL, so the length comes from its result. Empty on failure.
std::string own_exe() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "";
  return std::string(buf, static_cast<size_t>(n));
}

// args leaves out the program name, which is put in front as argv[0]. A null env gives a list with
// only its terminator, not the service's own environment. The pointer arrays borrow the strings'
// memory, so program, args and env must stay unchanged during the call.
int run(const std::string& program, const std::vector<std::string>& args, const std::vector<std::string>* env,
        const std::string& out, const std::string& err) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  if (env) {
    for (const auto& e : *env) envp.push_back(const_cast<char*>(e.c_str()));
  }
  envp.push_back(nullptr);
  pid_t child;
  return utils_spawn_wait(program.c_str(), &child, argv.data(), envp.data(), out.c_str(), err.c_str());
}

// One item, outside the lock; the item is held (in-creator flag).
class ItemRun {
 public:
  ItemRun(lib_ctx* ctx, meta_item* item)
      : ctx_(ctx), item_(item), media_(ctx->lib_root + item->path), dir_(ctx->lib_meta + item->path) {}

  // Opens the item's meta dir, making it when missing. The files in it are
  // then reached relative to it: one walk of the long path per item, not
  // one per file (a restart over a large library is mostly these walks).
  bool open_dir() {
    dir_fd_.reset(open(dir_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!dir_fd_.valid()) {
      // A plain mkdir is enough when the parent exists, and EEXIST is no failure. Other errors,
      // such as a missing parent, go to utils_mkdir_p; the second open decides whether it worked.
      if (mkdir(dir_.c_str(), 0777) != 0 && errno != EEXIST) utils_mkdir_p(dir_, 0777);
      dir_fd_.reset(open(dir_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    }
    return dir_fd_.valid();
  }

  // Returns the step result; sets step to kStepReuse when the marker
  // matches. seen: the media file's lstat, taken just before (a regular
  // file, so stat would say the same).
  int step0(int& step, const struct stat& seen) {
    const struct stat& st = seen;
    item_->st = st;
    char name[128];
    // Inode 12, size 3400 and mtime 1700000000 give "ino-12.size-3400.mtime-1700000000". A change
    // in any of the three gives another name, so the old marker no longer matches.
    snprintf(name, sizeof name, "ino-%ld.size-%ld.mtime-%ld", static_cast<long>(st.st_ino),
             static_cast<long>(st.st_size), static_cast<long>(st.st_mtime));
    marker_ = dir_ + "/" + name;
    marker_name_ = name;
    struct stat mst;
    if (fstatat(dir_fd_.get(), name, &mst, 0) == 0) {
      step = kStepReuse;
      return 0;
    }
    // Stale results must not outlive a new probe (a shorter output would
    // leave the old tail behind).
    unlinkat(dir_fd_.get(), "desc.txt", 0);
    unlinkat(dir_fd_.get(), "desc.xml", 0);
    return 0;
  }

  // The child's environment is just these three strings. load() later reads desc.txt and, with
  // shm_cache set, the cache path named here.
  int flat_probe() {
    std::vector<std::string> env = {"VantrelLib_cache_target=" + media_, "VantrelLib_cache_store=" + dir_ + "/cache",
                                    "LD_PRELOAD=" + own_exe() + "_cache_monitor.so"};
    int r = run(ctx_->ffprobe, {"-show_format", "-show_streams", "-of", "flat", media_}, &env, dir_ + "/desc.txt",
                "/dev/null");
    if (r != 0) log_msg(LOG_ERROR, "meta_creator_proc: ffprobe(%s, flat) failed r=%d", media_.c_str(), r);
    return r;
  }

  // Serves both a new probe and a marker hit. Only the tag load decides the result; without a
  // cache segment the item keeps -1 and goes on.
  int load() {
    subclips_load(ctx_, item_, dir_fd_.get());
    vars_load(ctx_, item_, dir_fd_.get());
    item_->cache_shm_id = ctx_->shm_cache ? cache_load((dir_ + "/cache").c_str()) : -1;
    std::string desc = dir_ + "/desc.txt";
    int r = meta_data_load_at(dir_fd_.get(), "desc.txt", item_->tags.get());
    if (r != 0) log_msg(LOG_ERROR, "meta_creator_proc: meta_data_load(%s) failed r=%d", desc.c_str(), r);
    return r;
  }

  int thumbnail() {
    const meta_tag_list* tags = item_->tags.peek();
    const char* width = meta_tag_get(tags, 'v', "width", nullptr);
    const char* dts = meta_tag_get(tags, 'v', "duration_ts", nullptr);
    const char* duration = meta_tag_get(tags, 'f', "duration", nullptr);
    // Without these three tags no picture is made, and that counts as success: an audio file still
    // goes on to the XML probe and its marker.
    if (!width || !dts || !duration) return 0;
    std::vector<std::string> args;
    int frames = atoi(dts);
    // A video duration_ts of 1 is taken as a single picture, so no seek is asked for.
    if (frames != 1) {
      std::string offset;
      if (!ctx_->thumb_offset.empty()) {
        offset = ctx_->thumb_offset.substr(0, 127);
      } else {
        // p is only for the log; meta_thumb_offset works out the position itself. A duration of
        // 120 with ratio 30 gives 36 seconds, "00:00:36.00".
        double p = atof(duration) * ctx_->thumb_ratio / 100;
        offset = meta_thumb_offset(atof(duration), ctx_->thumb_ratio);
        log_msg(LOG_INFO, "meta_creator_proc: src=[%s], f=[%s][%d], d=[%s], p=[%lf], offset=[%s]", media_.c_str(), dts,
                frames, duration, p, offset.c_str());
      }
      // Placed before -i, -ss makes ffmpeg seek in the input rather than decode and drop
      // everything up to the offset.
      args = {"-ss", offset};
    }
    for (const char* a : {"-i"}) args.push_back(a);
    args.push_back(media_);
    for (const char* a : {"-vcodec", "png", "-vframes", "1", "-an", "-f", "rawvideo", "-y"}) args.push_back(a);
    args.push_back(dir_ + "/thumb.png");
    int r = run(ctx_->ffmpeg, args, nullptr, "/dev/null", "/dev/null");
    if (r != 0) log_msg(LOG_ERROR, "meta_creator_proc: ffmpeg(%s, thumb) failed r=%d", media_.c_str(), r);
    return r;
  }

  int xml_probe() {
    int r = run(ctx_->ffprobe, {"-show_format", "-show_streams", "-of", "xml", media_}, nullptr, dir_ + "/desc.xml",
                "/dev/null");
    if (r != 0) log_msg(LOG_ERROR, "meta_creator_proc: ffprobe(%s, xml) failed r=%d", media_.c_str(), r);
    return r;
  }

  // The marker goes last: it vouches for every file the steps made.
  int make_marker() {
    // The file stays empty because only its name carries information. O_NOFOLLOW refuses a
    // symbolic link in its place.
    int fd = openat(dir_fd_.get(), marker_name_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0) {
      log_msg(LOG_ERROR, "meta_creator_proc: failed to create marker [%s], errno=%d", marker_.c_str(), -errno);
      return -1;
    }
    close(fd);
    return 0;
  }

  const std::string& media() const { return media_; }
  const std::string& dir() const { return dir_; }

 private:
  lib_ctx* ctx_;
  meta_item* item_;
  std::string media_;
  std::string dir_;
  UniqueFd dir_fd_;
  std::string marker_;
  std::string marker_name_;
};

// Either the process-wide stop counter or meta_stop's own flag ends the thread.
bool quitting(lib_ctx* ctx) { return ctx->stop->load() != 0 || ctx->creator_quit.load(); }

// A new file runs steps 0, 1, 2, 3 and then the empty step 4, which settles it as finished. On a
// marker hit step 0 loads the stored data and sets step to 4, so that same settle call is the last
// one. A failed step is not handled here: its result goes to meta_creator_settle like any other.
void process_item(lib_ctx* ctx, meta_item* item) {
  ItemRun run(ctx, item);
  // Only a regular file gets a meta dir; a directory named like media
  // keeps the meta of the items below it.
  struct stat st;
  // lstat does not follow links, so a symbolic link to a media file is dropped too.
  if (lstat(run.media().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    log_msg(LOG_ERROR, "meta_creator_proc: [%s] is not a regular file, dropped", run.media().c_str());
    meta_creator_discard(ctx, item);
    return;
  }
  bool dir_ok = run.open_dir();
  for (int step = 0;; ++step) {
    int r = 0;
    switch (step) {
      case 0:
        // Tested inside the loop so that a missing meta dir reaches meta_creator_settle as a
        // failed step.
        if (!dir_ok) {
          log_msg(LOG_ERROR, "meta_creator_proc: failed to open [%s], errno=%d", run.dir().c_str(), -errno);
          r = -1;
          break;
        }
        r = run.step0(step, st);
        if (r == 0 && step == kStepReuse) {
          r = run.load();
          step = 4;
        }
        break;
      case 1:
        r = run.flat_probe();
        if (r == 0) r = run.load();
        break;
      case 2: r = run.thumbnail(); break;
      case 3:
        r = run.xml_probe();
        if (r == 0) r = run.make_marker();
        break;
      default: break;
    }
    if (meta_creator_settle(ctx, item, r, step >= 4)) return;
  }
}

void meta_creator_proc(lib_ctx* ctx) {
  log_msg(LOG_INFO, "meta_creator_proc: started");
  while (!quitting(ctx)) {
    meta_item* item = nullptr;
    {
      // Waiting gives up one hold of the recursive mutex, so the thread must hold it just once
      // here. The block ends before process_item, leaving the lock free during the probes.
      std::unique_lock<std::recursive_mutex> g(ctx->lib_lock);
      // Bounded waits: the stop counter is polled even without a wake.
      while (!quitting(ctx) && ctx->pending.empty()) ctx->work.wait_for(g, std::chrono::seconds(1));
      if (quitting(ctx)) break;
      item = meta_creator_take(ctx);  // under the same hold of the lock
    }
    // The end of the item's run wakes the waiters of LibRegisterItem
    // (meta_creator_settle and meta_creator_discard).
    if (item) process_item(ctx, item);
  }
}

}  // namespace

// Formats the given percentage of duration as HH:MM:SS.cc, cut off rather than rounded. Duration
// 5025.5 with ratio 50 gives p = 2512.75, so s = 2512, cs = 75 and the text is "00:41:52.75".
// Hours wrap at 24.
std::string meta_thumb_offset(double duration, int ratio) {
  double p = duration * ratio / 100;
  long s = static_cast<long>(p);
  long cs = static_cast<long>(p * 100) % 100;
  char buf[64];
  snprintf(buf, sizeof buf, "%.2ld:%.2ld:%.2ld.%.2ld", (s / 3600) % 24, (s / 60) % 60, s % 60, cs);
  return buf;
}

// Copies a file into a new System V shared memory segment and returns its id, or -1. The segment
// outlives the process unless removed, so each failure after shmget removes it; on success the
// id's holder must do so. An empty file ends in -1, as shmget refuses a new segment of size 0.
int cache_load(const char* path) {
  struct stat st;
  if (stat(path, &st) != 0) {
    log_msg(LOG_ERROR, "cache_load: failed to stat [%s]", path);
    return -1;
  }
  int id = shmget(IPC_PRIVATE, static_cast<size_t>(st.st_size), IPC_CREAT | 0666);
  if (id < 0) {
    int e = errno;
    log_msg(LOG_ERROR, "cache_load: shmget(%ld) failed with %d (%s)", static_cast<long>(st.st_size), e, strerror(e));
    return -1;
  }
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    int e = errno;
    log_msg(LOG_ERROR, "cache_load: failed to open [%s], r=%d (%s)", path, e, strerror(e));
    shmctl(id, IPC_RMID, nullptr);
    return -1;
  }
  void* mem = shmat(id, nullptr, 0);
  if (mem == reinterpret_cast<void*>(-1)) {
    int e = errno;
    log_msg(LOG_ERROR, "cache_load: shmat failed, filename=[%s], r=%d (%s)", path, e, strerror(e));
    close(fd);
    shmctl(id, IPC_RMID, nullptr);
    return -1;
  }
  // Short reads are continued: the segment must hold the whole file.
  size_t want = static_cast<size_t>(st.st_size), got = 0;
  while (got < want) {
    ssize_t n = read(fd, static_cast<char*>(mem) + got, want - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  close(fd);
  // Detaching leaves the segment in place; only the id is needed from here on.
  shmdt(mem);
  // Catches a file that shrank after the stat; bytes added since then are not read.
  if (got != want) {
    log_msg(LOG_ERROR, "cache_load: short read of [%s], %zu of %zu bytes", path, got, want);
    shmctl(id, IPC_RMID, nullptr);
    return -1;
  }
  return id;
}

int meta_run(lib_ctx* ctx) {
  // Cleared before the thread starts, or a creator started after an earlier meta_stop would quit
  // at once.
  ctx->creator_quit = false;
  try {
    ctx->creator = std::thread(meta_creator_proc, ctx);
  } catch (const std::system_error& e) {
    int code = e.code().value();
    // The creator then stays unjoinable, which meta_stop checks before joining.
    log_msg(LOG_ERROR, "meta_run: pthread_create(meta_creator_proc) failed, errno=%d (%s)", -code, strerror(code));
  }
  return 0;
}

int meta_stop(lib_ctx* ctx) {
  // Set before the notify under lib_lock: the creator either sees the flag at its next test or is
  // already waiting and gets the wake. The lock is released before the join because the creator
  // must retake it to leave its wait.
  ctx->creator_quit = true;
  {
    std::lock_guard<std::recursive_mutex> g(ctx->lib_lock);
    ctx->work.notify_all();
    ctx->done.notify_all();
  }
  if (ctx->creator.joinable()) ctx->creator.join();
  return 0;
}
