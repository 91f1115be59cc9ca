// The ply file: one event line per line, no header.
#include <cerrno>
#include <cstdio>
#include <memory>
#include <new>

#include "fileio.h"
#include "ply_playlist.h"

namespace {

// Shorter lines (line end counted) are leftovers such as blank lines or
// separators, never an event.
constexpr size_t kMinLine = 32;
constexpr size_t kBlock = 64 * 1024;

struct FileCloser {
  void operator()(FILE* f) const { fclose(f); }
};

}  // namespace

int ply_load(ply** out, const std::string& path) {
  if (!out) return -EINVAL;
  *out = nullptr;
  std::unique_ptr<FILE, FileCloser> f(fopen(path.c_str(), "re"));
  if (!f) return -errno;
  ply* p = nullptr;
  int r = ply_new(&p);
  if (r) return r;
  try {
    std::string line;
    while (utils_read_line(f.get(), line)) {
      // The reader drops the "\n"; at end of file the last line may have none.
      size_t len = line.size() + (feof(f.get()) ? 0 : 1);
      if (len < kMinLine) continue;
      vantrelbox_event* ev = vantrelbox_event_parse_line(line);
      if (!ev) continue;
      // A fresh record has no runtime fields set: it goes in as it is.
      p->items.push_back(ev);
      ++p->amend;
    }
  } catch (const std::bad_alloc&) {
    ply_destroy(&p);
    return -ENOMEM;
  }
  if (ferror(f.get())) {
    ply_destroy(&p);
    return -EIO;
  }
  *out = p;
  return p->count();
}

int ply_save(const ply* p, const std::string& path) {
  if (!p) return -EINVAL;
  AtomicFile file(path);
  int r = file.open();
  if (r) return r;
  try {
    // Lines are gathered into blocks so the writer sees few, large writes.
    std::string block;
    block.reserve(kBlock + 4096);
    for (const vantrelbox_event* ev : p->items) {
      vantrelbox_event_line_append(ev, block);
      block += '\n';
      if (block.size() >= kBlock) {
        r = file.write(block);
        if (r) return r;
        block.clear();
      }
    }
    r = file.write(block);
    if (r) return r;
  } catch (const std::bad_alloc&) {
    return -ENOMEM;
  }
  r = file.commit();
  return r ? r : p->count();
}

int ply_save_lines(const std::string& lines, int count, const std::string& path) {
  // The same writer as ply_save: the old file stays whole on any failure.
  AtomicFile file(path);
  int r = file.open();
  if (r == 0) r = file.write(lines);
  if (r == 0) r = file.commit();
  return r ? r : count;
}
