/*
 * Opens, creates and reads paths given relative to a root directory, and answers BENEATH_OUTSIDE
 * when a path would lead out of it. A path is split into components, the root is opened as a
 * handle, and the lookup goes through openat2 or, where the kernel lacks it, through a walk that
 * refuses links. The choice between the two is one process-wide flag shared by all calls. Failures
 * come back as negative errno values, and UniqueFd closes the handles on every way out.
 */
#include "beneath.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <string_view>
#include <cerrno>
#include <vector>

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) close(fd_);
  fd_ = fd;
}

namespace {

// Kernels (or sandboxes) without openat2 get the component walk.
std::atomic<bool> g_walk_only{false};

// Drops empty and "." parts but keeps "..", which the callers judge: "/a//./b/" gives a and b. A
// leading slash vanishes, so an absolute path is also taken from the root.
std::vector<std::string> components(const std::string& rel) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= rel.size()) {
    size_t end = rel.find('/', start);
    if (end == std::string::npos) end = rel.size();
    if (end > start) {
      std::string c = rel.substr(start, end - start);
      if (c != ".") out.push_back(std::move(c));
    }
    start = end + 1;
  }
  return out;
}

std::string joined(const std::vector<std::string>& comps, size_t count) {
  std::string out;
  for (size_t i = 0; i < count; ++i) {
    if (i) out += '/';
    out += comps[i];
  }
  // No components means the root itself, which openat2 needs spelled as ".".
  return out.empty() ? "." : out;
}

int open_root(const std::string& root) {
  int fd = open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  return fd < 0 ? -errno : fd;
}

int openat2_beneath(int rootfd, const std::string& rel, int flags, mode_t mode) {
  struct open_how how {};
  how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
  // openat2 rejects a nonzero mode with EINVAL when nothing is to be created.
  how.mode = (flags & O_CREAT) ? mode : 0;
  // Links and ".." are followed as long as they stay under rootfd; a step out of it fails with
  // EXDEV, reported below as BENEATH_OUTSIDE.
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  for (int tries = 0;; ++tries) {
    long fd = syscall(SYS_openat2, rootfd, rel.c_str(), &how, sizeof how);
    if (fd >= 0) return static_cast<int>(fd);
    if (errno == EAGAIN && tries < 16) continue;  // a rename elsewhere raced the walk
    if (errno == EXDEV) return BENEATH_OUTSIDE;
    return -errno;
  }
}

bool is_link(int dirfd, const std::string& name) {
  struct stat st;
  return fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

// One component at a time, never following a link.
int walk_nofollow(int rootfd, const std::vector<std::string>& comps, int flags, mode_t mode) {
  // A duplicate, since cur closes its handle at each step and the caller still owns rootfd.
  UniqueFd cur(fcntl(rootfd, F_DUPFD_CLOEXEC, 0));
  if (!cur.valid()) return -errno;
  if (comps.empty()) {
    int fd = openat(cur.get(), ".", flags | O_CLOEXEC, mode);
    return fd < 0 ? -errno : fd;
  }
  for (size_t i = 0; i < comps.size(); ++i) {
    const std::string& c = comps[i];
    // Stricter than openat2: "a/../b" is refused here even though it stays under the root.
    if (c == "..") return BENEATH_OUTSIDE;
    bool last = i + 1 == comps.size();
    // The caller's flags and mode apply to the last component only; those before it are just
    // directories to pass through.
    int f = last ? (flags | O_NOFOLLOW | O_CLOEXEC) : (O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    int fd = openat(cur.get(), c.c_str(), f, last ? mode : 0);
    if (fd < 0) {
      int e = errno;
      // A refused link shows up as ELOOP, or as ENOTDIR when O_DIRECTORY is set. A plain file
      // gives ENOTDIR too, so is_link tells them apart and the file keeps its errno, saved in e
      // before the stat can change it.
      if ((e == ELOOP || e == ENOTDIR) && is_link(cur.get(), c)) return BENEATH_OUTSIDE;
      return -e;
    }
    // O_PATH with O_NOFOLLOW succeeds on a link and returns a handle to the link itself, so it has
    // to be recognised after the open.
    if (last && (flags & O_PATH)) {
      struct stat st;
      if (fstat(fd, &st) == 0 && S_ISLNK(st.st_mode)) {
        close(fd);
        return BENEATH_OUTSIDE;
      }
    }
    cur.reset(fd);
  }
  return cur.release();
}

int open_in(int rootfd, const std::vector<std::string>& comps, int flags, mode_t mode) {
  if (!g_walk_only.load(std::memory_order_relaxed)) {
    int fd = openat2_beneath(rootfd, joined(comps, comps.size()), flags, mode);
    // Only ENOSYS switches to the walk, and the flag then spares later calls the failing attempt.
    // Any other error is the answer.
    if (fd != -ENOSYS) return fd;
    g_walk_only = true;
  }
  return walk_nofollow(rootfd, comps, flags, mode);
}

}  // namespace

int beneath_name_check(const std::string& name) {
  std::string clean;
  for (char c : name) {
    if (c != '\\' && c != '"' && c != '<' && c != '>' && c != '&') clean += c;
  }
  size_t start = 0;
  while (start <= clean.size()) {
    size_t end = clean.find('/', start);
    if (end == std::string::npos) end = clean.size();
    std::string_view comp(clean.data() + start, end - start);
    if (comp == "." || comp == "..") return BENEATH_OUTSIDE;
    start = end + 1;
  }
  return 0;
}

int beneath_open(const std::string& root, const std::string& rel, int flags, mode_t mode) {
  UniqueFd rootfd(open_root(root));
  if (!rootfd.valid()) return rootfd.release();
  return open_in(rootfd.get(), components(rel), flags, mode);
}

// Opens the parent and leaves the last name unresolved, so it may be missing or be a link. For
// "a/b/c", dir is a/b and name is "c". out is changed only on success, and a path that names the
// root itself gives -EINVAL.
int beneath_entry(const std::string& root, const std::string& rel, BeneathEntry* out) {
  std::vector<std::string> comps = components(rel);
  if (comps.empty()) return -EINVAL;
  if (comps.back() == "..") return BENEATH_OUTSIDE;
  UniqueFd rootfd(open_root(root));
  if (!rootfd.valid()) return rootfd.release();
  std::string name = comps.back();
  comps.pop_back();
  int fd = open_in(rootfd.get(), comps, O_PATH | O_DIRECTORY, 0);
  if (fd < 0) return fd;
  out->dir.reset(fd);
  out->name = std::move(name);
  return 0;
}

int beneath_mkdirs(const std::string& root, const std::string& rel, mode_t mode) {
  std::vector<std::string> comps = components(rel);
  UniqueFd rootfd(open_root(root));
  if (!rootfd.valid()) return rootfd.release();
  UniqueFd parent(fcntl(rootfd.get(), F_DUPFD_CLOEXEC, 0));
  if (!parent.valid()) return -errno;
  for (size_t i = 0; i < comps.size(); ++i) {
    std::vector<std::string> prefix(comps.begin(), comps.begin() + static_cast<ssize_t>(i) + 1);
    // Each longer prefix is opened from the root, not from parent, so that links and ".." are
    // judged against the whole tree.
    int fd = open_in(rootfd.get(), prefix, O_PATH | O_DIRECTORY, 0);
    if (fd == -ENOENT) {
      // mkdirat never follows a link in the last place: a dangling link
      // gives EEXIST and the open below judges where it leads.
      if (mkdirat(parent.get(), comps[i].c_str(), mode) != 0 && errno != EEXIST) return -errno;
      fd = open_in(rootfd.get(), prefix, O_PATH | O_DIRECTORY, 0);
    }
    if (fd < 0) return fd;
    parent.reset(fd);
  }
  return 0;
}

// Tries ever shorter prefixes until one opens. If only a exists, "a/b/c" fails twice and then
// gives 0, so 0 does not mean that rel itself exists. BENEATH_OUTSIDE ends the search at once.
int beneath_existing(const std::string& root, const std::string& rel) {
  std::vector<std::string> comps = components(rel);
  UniqueFd rootfd(open_root(root));
  if (!rootfd.valid()) return rootfd.release();
  for (size_t n = comps.size();; --n) {
    std::vector<std::string> prefix(comps.begin(), comps.begin() + static_cast<ssize_t>(n));
    int fd = open_in(rootfd.get(), prefix, O_PATH, 0);
    if (fd >= 0) {
      close(fd);
      return 0;
    }
    // Missing, or a file or a link loop where a directory was meant: the
    // writer fails there, and what leads to it is judged one place up.
    if (n == 0 || (fd != -ENOENT && fd != -ENOTDIR && fd != -ELOOP)) return fd;
  }
}

int beneath_read_file(const std::string& root, const std::string& rel, std::string* bytes) {
  bytes->clear();
  // O_NONBLOCK keeps the open of a FIFO from waiting for a writer; the type check below then turns
  // away whatever is not a regular file.
  UniqueFd fd(beneath_open(root, rel, O_RDONLY | O_NONBLOCK));
  if (!fd.valid()) return fd.release();
  struct stat st;
  if (fstat(fd.get(), &st) != 0) return -errno;
  if (!S_ISREG(st.st_mode)) return -EISDIR;
  // The size is only a hint for the reserve. The loop reads until end of file, so a file that
  // grows meanwhile is still read on.
  bytes->reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -errno;
    }
    if (n == 0) return 0;
    bytes->append(buf, static_cast<size_t>(n));
  }
}

// Turning it off lets openat2 be tried again; an ENOSYS turns it back on.
void beneath_force_walk(bool on) { g_walk_only = on; }
