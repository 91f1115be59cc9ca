#include <sys/stat.h>

#include <cerrno>

#include "tmpl_store.h"

int tmpl_add(const std::string& root, const std::string& name) {
  if (tmpl_name_check(name) != 0) return -22;
  std::string dir = root + "/" + name;
  struct stat st;
  if (lstat(dir.c_str(), &st) == 0) return -17;
  return mkdir(dir.c_str(), 0777) == 0 ? 0 : -errno;
}
