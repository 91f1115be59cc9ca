// Named playlists: the file a name stands for, and the names a bus has.
#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "bus_ply_ops.h"
#include "log.h"
#include "utf8.h"

namespace {

constexpr size_t kPathMax = 4095;
const char* const kPeerNames[] = {"peer_master", "peer_slave"};

}  // namespace

int bus_ply_name_path(const bus* b, const std::string& name, std::string* path) {
  if (!b || !path) return -EINVAL;
  // A name comes from a client: it names a file inside the bus path, or
  // nothing at all. Refused names are never cut into some other name.
  if (name.find("..") != std::string::npos) return -EACCES;
  if (name.empty() || name.find('/') != std::string::npos) return -EINVAL;
  for (unsigned char c : name)
    if (c < 0x20 || c == 0x7F) return -EINVAL;
  size_t len = b->path.size() + 1 + name.size() + 4;
  if (len > kPathMax) return -ENAMETOOLONG;
  *path = b->path + "/" + name + ".ply";
  return 0;
}

int bus_ply_list(bus* b, std::vector<std::string>* names, vantrelbox_state* st) {
  if (!b || !names) return -EINVAL;
  names->clear();
  std::string dir_path;
  bool peer[2];
  {
    BusGuard g(b->mutex);
    dir_path = b->path;
    peer[0] = !b->peer_master_url.empty();
    peer[1] = !b->peer_slave_url.empty();
  }
  DIR* dir = opendir(dir_path.empty() ? "." : dir_path.c_str());
  if (!dir) {
    log_msg(LOG_ERROR, "%s: opendir(%s) failed: %s", "bus_ply_list", dir_path.c_str(), strerror(errno));
  } else {
    int fd = dirfd(dir);
    while (struct dirent* de = readdir(dir)) {
      std::string entry = de->d_name;
      if (!utf8_valid(entry.data(), entry.size())) continue;
      size_t dot = entry.rfind('.');
      if (dot == std::string::npos || entry.compare(dot, std::string::npos, ".ply") != 0) continue;
      std::string name = entry.substr(0, dot);
      if (name == kPeerNames[0] || name == kPeerNames[1]) continue;
      struct stat sb;
      if (fstatat(fd, de->d_name, &sb, 0) != 0 || !S_ISREG(sb.st_mode)) continue;
      names->push_back(name);
    }
    closedir(dir);
  }
  for (int i = 0; i < 2; ++i)
    if (peer[i]) names->push_back(kPeerNames[i]);
  if (st) bus_get_state(b, st);
  return 0;
}
