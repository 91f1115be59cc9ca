/*
 * Reads, writes and removes the numbered chunk files of one template directory. tmpl_dir_open must
 * come first: writes and removals go through the descriptor it stores, while reads resolve the
 * path again from the root.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "tmpl_chunk_io.h"
#include "tmpl_store.h"

int tmpl_dir_open(const std::string& root, const std::string& name, tmpl_dir* dir) {
  if (tmpl_name_check(name) != 0) return -22;
  int fd = beneath_open(root, name, O_PATH | O_DIRECTORY);
  if (fd == -ENOTDIR) return -22;
  if (fd < 0) return fd;
  dir->root = root;
  dir->name = name;
  dir->fd.reset(fd);
  return 0;
}

std::string tmpl_chunk_name(int n) {
  char num[16];
  // Pads to at least two digits: 7 gives "07", 123 stays "123".
  snprintf(num, sizeof num, "%.2d", n);
  return num;
}

int tmpl_chunk_read(const tmpl_dir& dir, const std::string& file, std::string* bytes) {
  return beneath_read_file(dir.root, dir.name + "/" + file, bytes);
}

int tmpl_chunk_write(const tmpl_dir& dir, const std::string& file, const std::string& bytes) {
  UniqueFd fd(openat(dir.fd.get(), file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!fd.valid()) return -errno;
  int r = 0;
  const char* p = bytes.data();
  size_t left = bytes.size();
  while (r == 0 && left > 0) {
    // write may take only part of the bytes, so the loop advances by what was taken and repeats an
    // interrupted call.
    ssize_t n = write(fd.get(), p, left);
    if (n < 0) {
      if (errno != EINTR) r = -errno;
      continue;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  if (r == 0 && fsync(fd.get()) != 0) r = -errno;
  // Closed by hand because a close error has to count as a failed write; release keeps fd from
  // closing it a second time.
  int c = close(fd.release()) == 0 ? 0 : -errno;
  if (r == 0) r = c;
  if (r != 0) unlinkat(dir.fd.get(), file.c_str(), 0);
  return r;
}

// Tries every number up to the limit instead of stopping at a gap; names that do not exist are
// ignored.
void tmpl_chunks_unlink(const tmpl_dir& dir, int from) {
  for (int n = from; n < TMPL_CHUNKS_MAX; n++) {
    std::string name = tmpl_chunk_name(n);
    unlinkat(dir.fd.get(), name.c_str(), 0);
    unlinkat(dir.fd.get(), (name + ".tmp").c_str(), 0);
  }
}

void tmpl_dir_sync(const tmpl_dir& dir) {
  // dir.fd was opened with O_PATH, which fsync rejects, so the directory is opened again for
  // reading.
  UniqueFd fd(openat(dir.fd.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.valid()) fsync(fd.get());
}
