/*
 * Deletes a template in two steps, chunk files first and then the directory entry, because
 * AT_REMOVEDIR succeeds only on a directory that is already empty.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "tmpl_chunk_io.h"
#include "tmpl_store.h"

int tmpl_del(const std::string& root, const std::string& name) {
  tmpl_dir dir;
  int r = tmpl_dir_open(root, name, &dir);
  if (r != 0) return r;
  BeneathEntry entry;
  r = beneath_entry(root, name, &entry);
  if (r != 0) return r;
  tmpl_chunks_unlink(dir, 0);
  // A directory that still holds other files (sub-templates) stays.
  return unlinkat(entry.dir.get(), entry.name.c_str(), AT_REMOVEDIR) == 0 ? 0 : -errno;
}
