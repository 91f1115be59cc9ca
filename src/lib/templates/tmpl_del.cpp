#include <unistd.h>

#include <cerrno>

#include "tmpl_chunk_io.h"
#include "tmpl_store.h"

int tmpl_del(const std::string& root, const std::string& name) {
  if (tmpl_name_check(name) != 0) return -22;
  std::string dir = root + "/" + name;
  int r = tmpl_dir_check(dir);
  if (r != 0) return r;
  tmpl_chunks_unlink(dir, 0);
  // A directory that still holds other files (sub-templates) stays.
  return rmdir(dir.c_str()) == 0 ? 0 : -errno;
}
