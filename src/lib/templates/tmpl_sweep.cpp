#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "log.h"
#include "tmpl_store.h"

namespace {

// "NN.tmp" with NN a chunk number, as a set that was killed leaves them.
bool chunk_temp(const char* name) {
  if (strlen(name) != 6 || strcmp(name + 2, ".tmp") != 0) return false;
  if (name[0] < '0' || name[0] > '9' || name[1] < '0' || name[1] > '9') return false;
  return (name[0] - '0') * 10 + (name[1] - '0') < TMPL_CHUNKS_MAX;
}

int sweep_one(const char* path, const struct stat* st, int type, struct FTW* ftw) {
  if (type != FTW_F || !S_ISREG(st->st_mode) || !chunk_temp(path + ftw->base)) return 0;
  if (unlink(path) == 0) log_msg(LOG_INFO, "tmpl_sweep_leftovers: removed [%s]", path);
  return 0;
}

}  // namespace

void tmpl_sweep_leftovers(const std::string& root) {
  if (root.empty()) return;
  // FTW_PHYS: links are never followed, so nothing outside the store is touched.
  nftw(root.c_str(), sweep_one, 16, FTW_PHYS | FTW_MOUNT);
}
