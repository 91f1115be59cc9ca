#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "tmpl_chunk_io.h"
#include "tmpl_store.h"

int tmpl_clone(const std::string& root, const std::string& src, const std::string& dst) {
  if (tmpl_name_check(src) != 0 || tmpl_name_check(dst) != 0) return -22;
  std::string from = root + "/" + src;
  std::string to = root + "/" + dst;
  int r = tmpl_dir_check(from);
  if (r != 0) return r;
  struct stat st;
  if (lstat(to.c_str(), &st) == 0) return -17;
  if (mkdir(to.c_str(), 0777) != 0) return -errno;

  int count = 0;
  std::string bytes;
  for (int n = 0; n < TMPL_CHUNKS_MAX; n++) {
    if (tmpl_chunk_read(tmpl_chunk_path(from, n), &bytes) != 0) break;
    // Empty chunks are copied too, so the copy reads exactly as the original
    // (an empty "00" followed by data must not become a gap).
    r = tmpl_chunk_write(tmpl_chunk_path(to, n), bytes);
    if (r != 0) {
      // A half copy is no template: remove it and report the write's error.
      tmpl_chunks_unlink(to, 0);
      rmdir(to.c_str());
      return r;
    }
    if (!bytes.empty()) count++;
  }
  return count;
}
