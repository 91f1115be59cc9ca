/*
 * Makes, removes and reads files and directories, measures file systems, flattens paths and finds
 * files near the executable. The operations on files and directories report 0 or a negative code.
 * Of the paired overloads, the string mkdir runs the buffer one on a copy, while the buffer
 * sanitiser copies out what the string one returns. Tree removal works through open directory
 * descriptors, and full paths below the top serve only the log.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>

#include "log.h"
#include "utils.h"

// Cuts the path at each slash in turn, so the buffer must be writable; "/a/b" tries "/a", then
// "/a/b". Starting at path + 1 keeps a leading slash from giving an empty name. A null or empty
// path returns 0.
int utils_mkdir_p(char* path, mode_t mode) {
  if (!path || !*path) return 0;
  for (char* p = path + 1; *p; ++p) {
    if (*p != '/') continue;
    *p = '\0';
    mkdir(path, mode);  // errors of the prefixes are found by the last step
    *p = '/';
  }
  if (mkdir(path, mode) == 0) return 0;
  int e = errno;
  // An existing directory counts as success. stat follows links, so a link to a directory does
  // too.
  if (e == EEXIST) {
    struct stat st;
    if (stat(path, &st) == 0 && !S_ISDIR(st.st_mode)) return -ENOTDIR;
    return 0;
  }
  return -e;
}

int utils_mkdir_p(const std::string& path, mode_t mode) {
  std::string copy = path;
  return utils_mkdir_p(copy.data(), mode);
}

namespace {

// Removes the entries of the open directory dfd (named path for the log).
// Never follows symbolic links: a link is removed as a file.
void rmdir_contents(int dfd, const std::string& path) {
  // On success the stream owns dfd and closedir closes it; on failure it is closed here. Either
  // way the caller must not close it.
  DIR* dir = fdopendir(dfd);
  if (!dir) {
    int e = errno;
    close(dfd);
    log_msg(LOG_ERROR, "utils_rmdir_r: opendir(%s) failed, errno=%d (%s)", path.c_str(), -e, strerror(e));
    return;
  }
  while (struct dirent* de = readdir(dir)) {
    if (!strcmp(de->d_name, ".") || !strcmp(de->d_name, "..")) continue;
    std::string child = path + "/" + de->d_name;
    struct stat st;
    if (fstatat(dirfd(dir), de->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      log_msg(LOG_ERROR, "utils_rmdir_r: stat(%s) failed, errno=%d", child.c_str(), -errno);
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      // O_NOFOLLOW repeats the link check at the open itself, in case the entry was swapped for a
      // link after fstatat.
      int cfd = openat(dirfd(dir), de->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (cfd < 0) {
        int e = errno;
        log_msg(LOG_ERROR, "utils_rmdir_r: opendir(%s) failed, errno=%d (%s)", child.c_str(), -e, strerror(e));
      } else {
        rmdir_contents(cfd, child);
      }
      // Tried even when the open failed, since an empty directory that cannot be read can still be
      // removed.
      if (unlinkat(dirfd(dir), de->d_name, AT_REMOVEDIR) == 0) {
        log_msg(LOG_ERROR, "utils_rmdir_r: rmdir(%s)", child.c_str());
      } else {
        int e = errno;
        log_msg(LOG_ERROR, "utils_rmdir_r: rmdir(%s) failed, errno=%d (%s)", child.c_str(), -e, strerror(e));
      }
    } else if (unlinkat(dirfd(dir), de->d_name, 0) == 0) {
      log_msg(LOG_ERROR, "utils_rmdir_r: remove(%s)", child.c_str());
    } else {
      int e = errno;
      log_msg(LOG_ERROR, "utils_rmdir_r: remove(%s) failed, errno=%d (%s)", child.c_str(), -e, strerror(e));
    }
  }
  closedir(dir);
}

}  // namespace

// Failures on single entries are only logged. The result comes from opening the top directory and
// from the final rmdir, which fails if anything is left inside.
int utils_rmdir_r(const char* path) {
  int fd = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    // errno is saved before log_msg, whose own calls could change it.
    int e = errno;
    log_msg(LOG_ERROR, "utils_rmdir_r: opendir(%s) failed, errno=%d (%s)", path, -e, strerror(e));
    return -e;
  }
  rmdir_contents(fd, path);
  if (rmdir(path) != 0) {
    int e = errno;
    log_msg(LOG_ERROR, "utils_rmdir_r: rmdir(%s) failed, errno=%d (%s)", path, -e, strerror(e));
    return -e;
  }
  log_msg(LOG_ERROR, "utils_rmdir_r: rmdir(%s)", path);
  return 0;
}

// On success *out is a heap buffer the caller must free() and *len is the number of bytes read. On
// failure neither is written. Returns -errno, -2 when the path is not a regular file, or -12 when
// memory runs out.
int utils_load_file(const char* path, char** out, int32_t* len) {
  struct stat st;
  if (stat(path, &st) != 0) {
    int e = errno;
    log_msg(LOG_ERROR, "utils_load_file: stat(%s) failed, r=%d: %s", path, e, strerror(e));
    return -e;
  }
  if (!S_ISREG(st.st_mode)) return -2;
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    int e = errno;
    log_msg(LOG_ERROR, "utils_load_file: failed to open '%s'", path);
    return -e;
  }
  size_t size = static_cast<size_t>(st.st_size);
  // The extra zeroed byte ends the text even after a short read, and gives an empty file a valid
  // buffer.
  char* buf = static_cast<char*>(calloc(size + 1, 1));
  if (!buf) {
    close(fd);
    return -12;
  }
  size_t got = 0;
  while (got < size) {
    ssize_t r = read(fd, buf + got, size - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;  // the file shrank: keep what was there
    got += static_cast<size_t>(r);
  }
  close(fd);
  *out = buf;
  *len = static_cast<int32_t>(got);
  return 0;
}

// Free space counts the blocks open to unprivileged users, so a reserve for root is left out.
// Either output may be null.
int utils_fs_space(const char* path, uint64_t* free_bytes, uint64_t* total_bytes) {
  struct statvfs sv;
  if (statvfs(path, &sv) != 0) return -errno;
  // f_frsize is the unit of both block counts.
  if (free_bytes) *free_bytes = static_cast<uint64_t>(sv.f_bavail) * sv.f_frsize;
  if (total_bytes) *total_bytes = static_cast<uint64_t>(sv.f_blocks) * sv.f_frsize;
  return 0;
}

namespace {

// Searches from the start after each replacement, so matches it creates are found too: "///"
// becomes "//", then "/". It ends only if repl cannot form find again without end; the callers
// here pass a shorter repl, so the string shrinks each time.
bool replace_all_once(std::string& s, const std::string& find, const std::string& repl) {
  bool changed = false;
  size_t pos;
  while ((pos = s.find(find)) != std::string::npos) {
    s.replace(pos, find.size(), repl);
    changed = true;
  }
  return changed;
}

bool ends_with(const std::string& s, const char* tail) {
  size_t n = strlen(tail);
  return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

}  // namespace

// The cut at 4094 leaves room for an added leading slash and the terminator in a 4096-byte buffer.
// "a/../b" becomes "/a/../b", then "/a/b", not "/b". The result always starts with a slash.
std::string utils_path_sanitize(const std::string& src) {
  std::string s = src.substr(0, 4094);
  // The five characters first, so they cannot be used to hide "..".
  std::string clean;
  clean.reserve(s.size() + 1);
  for (char c : s) {
    if (c != '\\' && c != '"' && c != '<' && c != '>' && c != '&') clean += c;
  }
  if (clean.empty() || clean[0] != '/') clean.insert(clean.begin(), '/');
  // Climbs are flattened, never resolved; repeat until nothing changes.
  for (bool changed = true; changed;) {
    changed = false;
    changed |= replace_all_once(clean, "/./", "/");
    changed |= replace_all_once(clean, "/../", "/");
    changed |= replace_all_once(clean, "//", "/");
    // A trailing climb has no slash after it, so the replacements above miss it. Dropping only the
    // dots turns "/a/.." into "/a/" and "/.." into "/".
    if (ends_with(clean, "/..")) {
      clean.resize(clean.size() - 2);
      changed = true;
    } else if (ends_with(clean, "/.")) {
      clean.resize(clean.size() - 1);
      changed = true;
    }
  }
  return clean;
}

// A dst given by the caller must hold 4096 bytes. A null src gives "/", and null comes back only
// when the allocation fails.
char* utils_path_sanitize(const char* src, char* dst) {
  if (!dst) dst = static_cast<char*>(calloc(4096, 1));
  if (!dst) return nullptr;
  std::string s = utils_path_sanitize(std::string(src ? src : ""));
  utils_strlcpy(dst, s.c_str(), 4096);
  return dst;
}

// The result keeps its trailing slash, so "/opt/x/prog" gives "/opt/x/"; it is empty when the link
// cannot be read.
std::string utils_exe_dir() {
  char buf[4096];
  // readlink adds no terminator, so one byte is kept free for it.
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "";
  buf[n] = '\0';
  char* slash = strrchr(buf, '/');
  if (!slash) return "";
  slash[1] = '\0';
  return buf;
}

// Tries the sub-directories in the order given and stops at the first where name exists; each try
// overwrites out. If none matches, out holds the bare name, so a returned path is no proof that
// the file exists.
char* utils_find_near_exe(char* out, size_t size, const char* name, ...) {
  std::string dir = utils_exe_dir();
  va_list ap;
  va_start(ap, name);
  while (const char* sub = va_arg(ap, const char*)) {
    snprintf(out, size, "%s%s/%s", dir.c_str(), sub, name);
    struct stat st;
    if (stat(out, &st) == 0) {
      va_end(ap);
      return out;
    }
  }
  va_end(ap);
  utils_strlcpy(out, name, size);
  return out;
}
