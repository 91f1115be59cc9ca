// Leftovers of a box killed while it wrote a file: the atomic writer's
// temporary "<file>.XXXXXX" beside the playlists, the autosave and the
// as-run record of a bus. Nothing else removes them, and they would stay
// in the bus path for good.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <functional>

#include "bus.h"
#include "log.h"

namespace {

// The temporary name's tail as mkstemp makes it: "." and six letters or
// digits. The name it stands for, or "" when name has no such tail.
std::string target_of(const std::string& name) {
  constexpr size_t kTail = 7;
  if (name.size() <= kTail || name[name.size() - kTail] != '.') return "";
  for (size_t i = name.size() - kTail + 1; i < name.size(); ++i)
    if (!isalnum(static_cast<unsigned char>(name[i]))) return "";
  return name.substr(0, name.size() - kTail);
}

bool ends_with(const std::string& s, const std::string& tail) {
  return s.size() > tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// Removes the regular files of dir whose temporary name stands for a name
// ours() owns; a link or anything else of such a name is left alone.
int clean_dir(const bus* b, const std::string& dir, const std::function<bool(const std::string&)>& ours) {
  int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return 0;
  DIR* d = fdopendir(dfd);
  if (!d) {
    close(dfd);
    return 0;
  }
  std::vector<std::string> gone;
  while (struct dirent* e = readdir(d)) {
    std::string name = e->d_name;
    std::string target = target_of(name);
    if (target.empty() || !ours(target)) continue;
    struct stat st;
    if (fstatat(dfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    gone.push_back(name);
  }
  int n = 0;
  for (const std::string& name : gone) {
    if (unlinkat(dirfd(d), name.c_str(), 0) != 0) continue;
    log_msg(LOG_INFO, "%s[%d] removed [%s/%s], left by a write that never ended", "bus_clean_leftovers", b->index,
            dir.c_str(), name.c_str());
    ++n;
  }
  closedir(d);
  return n;
}

}  // namespace

int bus_clean_leftovers(bus* b) {
  if (!b) return -EINVAL;
  if (b->path.empty()) return 0;
  std::string record = bus_arl_record_path(b);
  record = record.substr(record.rfind('/') + 1);
  std::string current_dir = b->path, current = b->current;
  size_t slash = current.rfind('/');
  if (slash != std::string::npos) {
    current_dir = b->path + "/" + current.substr(0, slash);
    current = current.substr(slash + 1);
  }
  int n = clean_dir(b, b->path, [&](const std::string& target) {
    return ends_with(target, ".ply") || target == record || (current_dir == b->path && target == current);
  });
  if (current_dir != b->path && !current.empty())
    n += clean_dir(b, current_dir, [&](const std::string& target) { return target == current; });
  return n;
}
