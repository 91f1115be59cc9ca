/*
 * Carries one conversion from reader events to a finished playlist. Opening creates the staging
 * folder and a temporary file there, each event is appended to it as a line, and finish() either
 * commits the file to its destination name or discards it. A failed open is remembered, so events
 * that still arrive are ignored and finish() reports the error. The cleanup relies on the pid that
 * open() puts into the staging name.
 */
#include "plyconv_output.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "log.h"

namespace {

// The pid of a staging file named "<pid>.XXXXXX" (mkostemp's six letters
// or digits), or 0 for any other name.
pid_t staging_owner(const char* name) {
  // strtol alone would also take leading blanks, a sign or zeros; the first character must
  // therefore be 1 to 9.
  if (name[0] < '1' || name[0] > '9') return 0;
  char* end = nullptr;
  errno = 0;
  long pid = strtol(name, &end, 10);
  // "4711.a1B2c3" gives 4711, while "4711.abc" or a number too large for pid_t gives 0.
  if (errno != 0 || *end != '.' || pid != static_cast<pid_t>(pid) || strlen(end + 1) != 6) return 0;
  for (const char* p = end + 1; *p; ++p) {
    if (!isalnum(static_cast<unsigned char>(*p))) return 0;
  }
  return static_cast<pid_t>(pid);
}

// Signal 0 delivers nothing and just tests for the process; EPERM means it exists under another
// user.
bool runs(pid_t pid) { return kill(pid, 0) == 0 || errno == EPERM; }

}  // namespace

void plyconv_staging_cleanup(const std::string& dst_dir) {
  if (dst_dir.empty()) return;
  std::string staging = dst_dir + "/" + PLYCONV_STAGING_DIR;
  int fd = ::open(staging.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;  // none yet
  DIR* d = fdopendir(fd);
  if (!d) {
    // fdopendir takes over the descriptor only when it succeeds; after that closedir closes it.
    close(fd);
    return;
  }
  pid_t self = getpid();
  while (struct dirent* de = readdir(d)) {
    pid_t owner = staging_owner(de->d_name);
    // Files under our own pid count as leftovers, so this must not run while this process has an
    // output open.
    if (owner == 0 || (owner != self && runs(owner))) continue;
    struct stat st;
    if (fstatat(dirfd(d), de->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    if (unlinkat(dirfd(d), de->d_name, 0) == 0) {
      log_msg(LOG_INFO, "%s: removed stale staging file [%s/%s]", "plyconv_staging_cleanup", staging.c_str(),
              de->d_name);
    } else {
      int e = errno;
      log_msg(LOG_ERROR, "%s: unlink(%s/%s) failed, errno=%d (%s)", "plyconv_staging_cleanup", staging.c_str(),
              de->d_name, e, strerror(e));
    }
  }
  closedir(d);
}

int PlyOutput::open(const std::string& file_name) {
  if (dst_dir_.empty()) {
    // Without --dst nothing is written: never into the root folder.
    open_err_ = -ENOENT;
    return open_err_;
  }
  path_ = dst_dir_ + "/" + file_name;
  std::string staging = dst_dir_ + "/" + PLYCONV_STAGING_DIR;
  if (mkdir(staging.c_str(), 0700) != 0 && errno != EEXIST) {
    open_err_ = -errno;
    return open_err_;
  }
  auto file = std::make_unique<AtomicFile>(path_, -1, staging, std::to_string(getpid()));
  int r = file->open();
  if (r != 0) {
    open_err_ = r;
    return r;
  }
  // Kept only after a successful open, so a non-null file_ means events can be written.
  file_ = std::move(file);
  return 0;
}

int PlyOutput::open_dated(const char* pattern, time_t t) {
  struct tm tm;
  char name[256] = "";
  if (!localtime_r(&t, &tm) || strftime(name, sizeof name, pattern, &tm) == 0) {
    open_err_ = -EINVAL;
    return open_err_;
  }
  return open(name);
}

void PlyOutput::write_event(const vantrelbox_event* ev, char first_start_mode) {
  if (!file_ || !ev) return;
  line_.clear();
  if (first_start_mode && events_ == 0) {
    // The start mode is changed on a copy, leaving the caller's event as it was.
    vantrelbox_event first = *ev;
    first.start_mode = first_start_mode;
    vantrelbox_event_line_append(&first, line_);
  } else {
    vantrelbox_event_line_append(ev, line_);
  }
  line_ += '\n';
  file_->write(line_);
  ++events_;
}

int PlyOutput::finish(int reader_result) {
  int r = 0;
  // The earliest cause wins: a reader error hides an open error, and commit is reached only with
  // at least one event written.
  if (reader_result < 0) r = reader_result;
  else if (open_err_ != 0) r = open_err_;
  else if (!file_ || events_ == 0) r = -ENOENT;
  else r = file_->commit();
  // Uncommitted, the temporary file goes with the object.
  file_.reset();
  return r;
}
