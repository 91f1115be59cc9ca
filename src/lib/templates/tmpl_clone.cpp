#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "tmpl_chunk_io.h"
#include "tmpl_store.h"

int tmpl_clone(const std::string& root, const std::string& src, const std::string& dst) {
  if (tmpl_name_check(src) != 0 || tmpl_name_check(dst) != 0) return -22;
  tmpl_dir from;
  int r = tmpl_dir_open(root, src, &from);
  if (r != 0) return r;
  BeneathEntry entry;
  r = beneath_entry(root, dst, &entry);
  if (r != 0) return r;
  struct stat st;
  if (fstatat(entry.dir.get(), entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return -17;
  if (mkdirat(entry.dir.get(), entry.name.c_str(), 0777) != 0) return -errno;
  tmpl_dir to;
  r = tmpl_dir_open(root, dst, &to);
  if (r != 0) return r;

  int count = 0;
  std::string bytes;
  for (int n = 0; n < TMPL_CHUNKS_MAX; n++) {
    std::string chunk = tmpl_chunk_name(n);
    if (tmpl_chunk_read(from, chunk, &bytes) != 0) break;
    // Empty chunks are copied too, so the copy reads exactly as the original
    // (an empty "00" followed by data must not become a gap).
    r = tmpl_chunk_write(to, chunk, bytes);
    if (r != 0) {
      // A half copy is no template: remove it and report the write's error.
      tmpl_chunks_unlink(to, 0);
      unlinkat(entry.dir.get(), entry.name.c_str(), AT_REMOVEDIR);
      return r;
    }
    if (!bytes.empty()) count++;
  }
  return count;
}
