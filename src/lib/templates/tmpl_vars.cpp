/*
 * Collects the placeholder names used by a template, walking its directories and the files that
 * its include lists name. read_names is the gate for every path: it applies the limits, checks
 * where the path leads and what it is, then hands an open descriptor to read_dir or read_file,
 * which call it again one level deeper. One vars_walk is shared by the whole recursion. A part
 * that cannot be read is logged or skipped and adds nothing, so the rest is still listed.
 */
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>

#include "beneath.h"
#include "fileio.h"
#include "log.h"
#include "tmpl_store.h"
#include "tmpl_vars.h"
#include "utf8.h"
#include "xr.h"

namespace {

constexpr const char* kWho = "read_tmp_meta_names";
// Files and directories one listing may open: include lists may share
// files, so the depth limit alone does not bound the work.
constexpr int kVisitsMax = 65536;

// State of one listing. open holds only the chain from the starting template to the current entry,
// while visits grows over the whole walk and is never reduced.
struct vars_walk {
  std::string root;
  std::vector<std::pair<dev_t, ino_t>> open;  // the directories and files being read
  int visits = 0;
};

// The directory part of a path, empty for a top-level name: "a/@list" gives "a".
std::string dir_of(const std::string& rel) {
  size_t slash = rel.rfind('/');
  return slash == std::string::npos ? std::string() : rel.substr(0, slash);
}

std::string last_name(const std::string& name) {
  size_t slash = name.rfind('/');
  return slash == std::string::npos ? name : name.substr(slash + 1);
}

int read_names(vars_walk& w, const std::string& base, const std::string& name, std::vector<std::string>* names,
               int depth);

int read_dir(vars_walk& w, int fd, const std::string& rel, std::vector<std::string>* names, int depth) {
  std::string path = w.root + "/" + rel;
  // On success the stream owns fd and closedir closes it; only after a failure must fd be closed
  // by hand.
  std::unique_ptr<DIR, int (*)(DIR*)> dir(fdopendir(fd), closedir);
  if (!dir) {
    int e = errno;
    close(fd);
    log_msg(LOG_ERROR, "%s: failed to diropen [%s], r=%d, msg=[%s]", kWho, path.c_str(), e, strerror(e));
    return -e;
  }
  int sum = 0;
  while (struct dirent* e = readdir(dir.get())) {
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
    if (!utf8_valid(e->d_name, strlen(e->d_name))) continue;
    // Children are named relative to this directory. An error in one of them is not added to the
    // sum and does not stop the loop.
    int r = read_names(w, rel, e->d_name, names, depth + 1);
    if (r > 0) sum += r;
  }
  return sum;
}

// Reads a file in one of two ways: an include list names one further file or directory per line,
// any other file is scanned for placeholders. Takes over fd in both cases.
int read_file(vars_walk& w, int fd, const std::string& rel, bool include_list, std::vector<std::string>* names,
              int depth) {
  std::string path = w.root + "/" + rel;
  std::unique_ptr<FILE, int (*)(FILE*)> f(fdopen(fd, "r"), fclose);
  if (!f) {
    int e = errno;
    close(fd);
    log_msg(LOG_ERROR, "%s: failed to open [%s], r=%d, msg=[%s]", kWho, path.c_str(), e, strerror(e));
    return -e;
  }
  int sum = 0;
  std::string line;
  while (utils_read_line(f.get(), line)) {
    if (line.empty()) continue;
    if (!include_list) {
      sum += tmpl_scan_placeholders(line, names);
      continue;
    }
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
    if (line.empty()) continue;
    // Include lines name files inside the template store only.
    if (tmpl_name_check(line) != 0) {
      log_msg(LOG_ERROR, "%s: refused include [%s] in [%s]", kWho, line.c_str(), path.c_str());
      continue;
    }
    // An include is relative to the directory of the list itself: the line "b.txt" in "a/@list"
    // leads to "a/b.txt".
    int r = read_names(w, dir_of(rel), line, names, depth + 1);
    if (r > 0) sum += r;
  }
  return sum;
}

int read_names(vars_walk& w, const std::string& base, const std::string& name, std::vector<std::string>* names,
               int depth) {
  std::string rel = base.empty() ? name : base + "/" + name;
  std::string path = w.root + "/" + rel;
  if (depth > TMPL_VARS_DEPTH_MAX) {
    log_msg(LOG_ERROR, "%s: [%s] nested deeper than %d, skipped", kWho, path.c_str(), TMPL_VARS_DEPTH_MAX);
    return 0;
  }
  // Counted before the open, so failed and skipped entries use up the allowance too. Past the
  // limit each call returns 0 at once, and only the first one logs.
  if (++w.visits > kVisitsMax) {
    if (w.visits == kVisitsMax + 1) log_msg(LOG_ERROR, "%s: more than %d files, listing cut", kWho, kVisitsMax);
    return 0;
  }
  // The kind is judged before anything is opened for reading: a FIFO or a
  // device would block or never end.
  UniqueFd at(beneath_open(w.root, rel, O_PATH));
  if (at.get() == BENEATH_OUTSIDE) {
    log_msg(LOG_ERROR, "%s: [%s] lies outside the template store, skipped", kWho, path.c_str());
    return 0;
  }
  struct stat st;
  if (!at.valid() || fstat(at.get(), &st) != 0) {
    // An invalid handle still carries beneath_open's negative errno, so the sign is turned to get
    // the plain number for the log.
    int e = at.valid() ? errno : -at.release();
    log_msg(LOG_ERROR, "%s: failed to stat [%s], r=%d, msg=[%s]", kWho, path.c_str(), e, strerror(e));
    return -e;
  }
  if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) return 0;
  std::pair<dev_t, ino_t> id{st.st_dev, st.st_ino};
  // Compared by device and inode, so a loop is noticed under another path as well. A file included
  // twice side by side is no loop: it is read twice and its names are listed twice.
  for (const auto& o : w.open) {
    if (o == id) {
      log_msg(LOG_ERROR, "%s: [%s] includes itself, skipped", kWho, path.c_str());
      return 0;
    }
  }
  // The entry may have changed since it was judged: O_NONBLOCK keeps a FIFO put in its place from
  // blocking the open, and O_DIRECTORY makes a non-directory fail.
  int fd = beneath_open(w.root, rel, O_RDONLY | O_NONBLOCK | (S_ISDIR(st.st_mode) ? O_DIRECTORY : 0));
  struct stat now;
  // Reading goes ahead only if this descriptor is the very object judged above; otherwise its type
  // and the loop check would not hold.
  if (fd >= 0 && (fstat(fd, &now) != 0 || now.st_dev != st.st_dev || now.st_ino != st.st_ino)) {
    close(fd);
    return 0;  // replaced while we looked
  }
  if (fd < 0) {
    log_msg(LOG_ERROR, "%s: failed to open [%s], r=%d, msg=[%s]", kWho, path.c_str(), -fd, strerror(-fd));
    return fd;
  }
  // Pushed just for the time of the read and popped afterwards, which keeps open equal to the
  // current chain. Only the last part of the name decides on an include list: "sub/@all" is one,
  // "@sub/all" is not.
  w.open.push_back(id);
  int r = S_ISDIR(st.st_mode) ? read_dir(w, fd, rel, names, depth)
                              : read_file(w, fd, rel, last_name(name)[0] == '@', names, depth);
  w.open.pop_back();
  return r;
}

}  // namespace

// Appends the text between each "<" and the next "/>" and returns how many were found: "Hi
// <name/>, <city/>" adds "name" and "city" and gives 2. Repeats are kept, and a placeholder must
// close on its own line.
int tmpl_scan_placeholders(const std::string& line, std::vector<std::string>* names) {
  int found = 0;
  size_t pos = 0;
  for (;;) {
    size_t open = line.find('<', pos);
    if (open == std::string::npos) break;
    size_t close = line.find("/>", open + 1);
    if (close == std::string::npos) break;
    names->push_back(line.substr(open + 1, close - open - 1));
    found++;
    pos = close + 2;
  }
  return found;
}

int tmpl_list_vars(const std::string& root, const std::string& tmpl, std::vector<std::string>* names) {
  // A refused name counts as no placeholders, unlike the store operations that answer -22.
  if (tmpl_name_check(tmpl) != 0) return 0;
  vars_walk w;
  w.root = root;
  int r = read_names(w, "", tmpl, names, 0);
  // Errors of the top level become 0 too, so callers never see a negative count.
  return r > 0 ? r : 0;
}

void tmpl_append_name_rows(xmlrpc_env* env, xmlrpc_value* array, const std::vector<std::string>& names) {
  for (const std::string& n : names) {
    // Names come from raw file content or directory entries and may hold any bytes; one that is
    // not valid UTF-8 is dropped instead of spoiling the whole reply.
    if (!utf8_valid(n.data(), n.size(), true)) continue;
    XrValue row(xmlrpc_build_value(env, "(s#)", n.data(), n.size()));
    if (env->fault_occurred) return;
    xmlrpc_array_append_item(env, array, row.get());
    if (env->fault_occurred) return;
  }
}
