/*
 * Moves a template to a new name after checking both names, that the source opens as a directory
 * and that the target is free.
 */
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

#include "tmpl_chunk_io.h"
#include "tmpl_store.h"

int tmpl_rename(const std::string& root, const std::string& src, const std::string& dst) {
  if (tmpl_name_check(src) != 0 || tmpl_name_check(dst) != 0) return -22;
  tmpl_dir check;
  int r = tmpl_dir_open(root, src, &check);
  if (r != 0) return r;
  BeneathEntry from, to;
  r = beneath_entry(root, src, &from);
  if (r == 0) r = beneath_entry(root, dst, &to);
  if (r != 0) return r;
  struct stat st;
  // renameat would silently replace an empty directory, so an existing target is refused first.
  if (fstatat(to.dir.get(), to.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return -17;
  return renameat(from.dir.get(), from.name.c_str(), to.dir.get(), to.name.c_str()) == 0 ? 0 : -errno;
}
