/*
 * Creates an empty template directory below the store's root, answering 0 or a negative errno
 * value.
 */
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "beneath.h"
#include "tmpl_store.h"

int tmpl_add(const std::string& root, const std::string& name) {
  if (tmpl_name_check(name) != 0) return -22;
  BeneathEntry entry;
  int r = beneath_entry(root, name, &entry);
  if (r != 0) return r;
  struct stat st;
  // Without following links, even a dangling symlink counts as a taken name.
  if (fstatat(entry.dir.get(), entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return -17;
  return mkdirat(entry.dir.get(), entry.name.c_str(), 0777) == 0 ? 0 : -errno;
}
