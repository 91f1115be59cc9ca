#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

#include "tmpl_store.h"

int tmpl_rename(const std::string& root, const std::string& src, const std::string& dst) {
  if (tmpl_name_check(src) != 0 || tmpl_name_check(dst) != 0) return -22;
  std::string from = root + "/" + src;
  std::string to = root + "/" + dst;
  int r = tmpl_dir_check(from);
  if (r != 0) return r;
  struct stat st;
  if (lstat(to.c_str(), &st) == 0) return -17;
  return rename(from.c_str(), to.c_str()) == 0 ? 0 : -errno;
}
