/*
 * Walks the atom tree of a QuickTime movie, decodes its alias atoms into records and can delete
 * the files they name. qt_reference_probe opens the movie and starts read_atom, which recurses
 * through containers and passes alias atoms to read_atom_alis, which calls the callback.
 * qt_reference_probe_callback, one such callback, builds a path with qt_reference_resolve, has
 * qt_reference_confine check it against the root, and then removes the file. The walk shares one
 * qt_reader, whose position every read advances, even past the end of the file, so the parsers
 * compare it with their own limits.
 */
#include "qt_reference_probe.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "log.h"
#include "utils.h"

namespace {

constexpr const char* kSource = "src/filetransfer/qt_reference_probe";
// A crafted file must not exhaust the stack with nested containers.
constexpr int kMaxDepth = 64;

// Atomic because the hook may be set while another thread logs; null selects stderr.
std::atomic<qt_log_hook_fn> g_hook{nullptr};

bool is_container(const char t[4]) {
  static const char* kTypes[] = {"moov", "trak", "mdia", "minf", "dinf"};
  for (const char* k : kTypes) {
    if (memcmp(t, k, 4) == 0) return true;
  }
  return false;
}

// Reads a tag's text into a buffer of cap bytes; the rest of the tag is
// skipped by the caller.
void read_tag_text(qt_reader* r, char* dst, size_t cap, unsigned len) {
  // One byte is kept for the terminator, so cap must be at least 1: with cap 64 and len 100, 63
  // bytes are read.
  size_t n = len < cap - 1 ? len : cap - 1;
  qt_read_bytes(r, dst, n);
  dst[n] = '\0';
}

void colons_to_slashes(char* s) {
  for (; *s; ++s) {
    if (*s == ':') *s = '/';
  }
}

// Returns 0 once the end tag is reached and -2 if the atom runs out first, in which case the
// callback is not called. The limit is the end of this atom, not of the file.
int read_atom_alis(qt_reader* r, off_t limit, qt_reference_cb cb, void* ctx) {
  qt_alias_record rec;
  memset(&rec, 0, sizeof rec);
  unsigned version = qt_read_u8(r);
  unsigned flags = qt_read_be24(r);
  qt_log("%s:%s: version=%d, flags=0x%04X", kSource, "read_atom_alis", version, flags);
  qt_skip(r, 10);
  if (r->pos >= limit) return -2;
  unsigned vlen = qt_read_u8(r);
  if (r->pos >= limit) return -2;
  char field[64];
  qt_read_bytes(r, field, 27);
  if (r->pos >= limit) return -2;
  // The name field takes 27 bytes whatever its length byte says, so all of it is read first and
  // only the copied length is cut.
  if (vlen > 27) vlen = 27;
  memcpy(rec.volume, field, vlen);
  rec.volume[vlen] = '\0';
  qt_log("%s:%s: volume=[%s], len %d", kSource, "read_atom_alis", rec.volume, static_cast<int>(vlen));
  qt_skip(r, 12);
  if (r->pos >= limit) return -2;
  unsigned flen = qt_read_u8(r);
  if (r->pos >= limit) return -2;
  qt_read_bytes(r, field, 63);
  if (r->pos >= limit) return -2;
  if (flen > 63) flen = 63;
  memcpy(rec.file_name, field, flen);
  rec.file_name[flen] = '\0';
  qt_log("%s:%s: filename=[%s], len %d", kSource, "read_atom_alis", rec.file_name, static_cast<int>(flen));
  qt_skip(r, 16);
  if (r->pos >= limit) return -2;
  // The cast keeps the sign: 0xFFFF becomes -1, which qt_reference_resolve treats as no relative
  // path.
  rec.nlvl_from = static_cast<int16_t>(qt_read_be16(r));
  rec.nlvl_to = static_cast<int16_t>(qt_read_be16(r));
  qt_log("%s:%s: nlvl from=[%d], nlvl to=[%d]", kSource, "read_atom_alis", rec.nlvl_from, rec.nlvl_to);
  qt_skip(r, 16);
  if (r->pos >= limit) return -2;
  for (;;) {
    if (r->pos + 4 > limit) return -2;
    unsigned type = qt_read_be16(r);
    unsigned len = qt_read_be16(r);
    qt_log("%s:%s: type %d, len %d", kSource, "read_atom_alis", static_cast<int>(type), static_cast<int>(len));
    if (type == 0xFFFF) break;
    // Tag data is padded to an even length: len 5 occupies 6 bytes. The end tag is tested earlier,
    // so its length is not checked.
    off_t data_end = r->pos + static_cast<off_t>(len + (len & 1));
    if (data_end > limit) return -2;
    if (type == 2) {
      read_tag_text(r, rec.path, sizeof rec.path, len);
      size_t vl = strlen(rec.volume);
      // With volume "Disk", "Disk:a:b.mov" becomes ":a:b.mov" and then "/a/b.mov". A path equal to
      // the volume name is left whole.
      if (vl > 0 && strncmp(rec.path, rec.volume, vl) == 0 && strlen(rec.path) > vl) {
        memmove(rec.path, rec.path + vl, strlen(rec.path + vl) + 1);
      }
      colons_to_slashes(rec.path);
      qt_log("%s:%s: path=[%s]", kSource, "read_atom_alis", rec.path);
    } else if (type == 0) {
      read_tag_text(r, rec.dir, sizeof rec.dir, len);
      colons_to_slashes(rec.dir);
      qt_log("%s:%s: dir=[%s]", kSource, "read_atom_alis", rec.dir);
    }
    // Sets the position outright, which passes over padding, text that did not fit and tags of
    // other types.
    r->pos = data_end;
  }
  // The record lives on this stack frame, so a callback must copy whatever it wants to keep.
  if (cb) cb(&rec, ctx);
  return 0;
}

void read_atom(qt_reader* r, off_t limit, int level, qt_reference_cb cb, void* ctx) {
  qt_log("%s:%s: level=%d, lim=%zd (%.8zX)", kSource, "read_atom", level, static_cast<ssize_t>(limit),
         static_cast<size_t>(limit));
  off_t pos = r->pos;
  while (pos < limit) {
    r->pos = pos;
    uint32_t size = qt_read_be32(r);
    char t[4];
    qt_read_bytes(r, t, 4);
    qt_log("%s:%s: %.8zX: [%c,%c,%c,%c] %8d [%.8X]", kSource, "read_atom", static_cast<size_t>(pos), t[0], t[1],
           t[2], t[3], static_cast<int>(size), size);
    if (size == 0) break;
    // 1 announces a 64-bit size, 2-7 cannot hold a header, the top bit is
    // beyond any real atom: the walk of this level ends safely.
    if (size < 8 || (size & 0x80000000u)) break;
    off_t end = pos + static_cast<off_t>(size);
    if (end > limit) break;  // a child running past its parent
    // The next sibling's start is fixed before descending, because nested calls leave the reader's
    // position anywhere.
    pos = end;
    if (memcmp(t, "alis", 4) == 0) {
      read_atom_alis(r, end, cb, ctx);
    } else if (is_container(t)) {
      // At the depth limit the container's content is passed over, but its siblings are still
      // walked.
      if (level + 1 < kMaxDepth) read_atom(r, end, level + 1, cb, ctx);
    } else if (memcmp(t, "dref", 4) == 0) {
      // A dref atom has version, flags and an entry count, eight bytes in all, ahead of its
      // children.
      qt_skip(r, 8);
      if (level + 1 < kMaxDepth) read_atom(r, end, level + 1, cb, ctx);
    }
  }
}

bool fill(qt_reader* r) {
  if (r->pos >= r->size || r->pos < 0) return false;
  ssize_t n;
  do {
    n = pread(r->fd, r->buf, sizeof r->buf, r->pos);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return false;
  r->buf_off = r->pos;
  r->buf_len = static_cast<size_t>(n);
  return true;
}

}  // namespace

uint8_t qt_read_u8(qt_reader* r) {
  if (r->pos < r->buf_off || r->pos >= r->buf_off + static_cast<off_t>(r->buf_len)) {
    if (!fill(r)) {
      // A failed read yields 0 and still advances, so position checks keep working; an atom size
      // read this way is 0 and ends the walk of its level.
      ++r->pos;
      return 0;
    }
  }
  uint8_t v = r->buf[r->pos - r->buf_off];
  ++r->pos;
  return v;
}

uint16_t qt_read_be16(qt_reader* r) {
  // The high byte is read in its own statement because the operands of | have no fixed evaluation
  // order.
  uint16_t v = qt_read_u8(r);
  return static_cast<uint16_t>((v << 8) | qt_read_u8(r));
}

uint32_t qt_read_be24(qt_reader* r) {
  uint32_t v = qt_read_u8(r);
  v = (v << 8) | qt_read_u8(r);
  return (v << 8) | qt_read_u8(r);
}

uint32_t qt_read_be32(qt_reader* r) {
  uint32_t v = qt_read_be16(r);
  return (v << 16) | qt_read_be16(r);
}

// Fills all n bytes, with zeros where the file has none. Wanting 10 with 4 buffered, it copies 4,
// lets qt_read_u8 refill for one, then copies the remaining 5 if the refill holds them.
void qt_read_bytes(qt_reader* r, void* dst, size_t n) {
  auto* d = static_cast<unsigned char*>(dst);
  while (n > 0) {
    off_t in_buf = r->buf_off + static_cast<off_t>(r->buf_len) - r->pos;
    if (r->pos >= r->buf_off && in_buf > 0) {
      size_t k = std::min(n, static_cast<size_t>(in_buf));
      memcpy(d, r->buf + (r->pos - r->buf_off), k);
      d += k;
      n -= k;
      r->pos += static_cast<off_t>(k);
    } else {
      *d++ = qt_read_u8(r);
      --n;
    }
  }
}

void qt_skip(qt_reader* r, off_t n) { r->pos += n; }

void qt_set_log_hook(qt_log_hook_fn hook) { g_hook.store(hook); }

void qt_log(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  // Loaded once, so a hook cleared meanwhile cannot turn the tested pointer null before the call.
  qt_log_hook_fn hook = g_hook.load();
  if (hook) {
    hook(format, ap);
  } else {
    vfprintf(stderr, format, ap);
    fputc('\n', stderr);
  }
  va_end(ap);
}

void qt_log_silent(const char*, va_list) {}

// Returns 1 only when the file cannot be opened; 0 says nothing about whether a reference was
// found or the walk was cut short.
int qt_reference_probe(const char* path, qt_reference_cb callback, void* ctx) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    int e = errno;
    qt_log("%s:%s: Failed to open [%s], errno=%d (%s)", kSource, "qt_reference_probe", path, e, strerror(e));
    return 1;
  }
  qt_log("%s:%s: test tag: [%c,%c,%c,%c]", kSource, "qt_reference_probe", 'A', 'B', 'C', 'D');
  auto r = std::make_unique<qt_reader>();
  r->fd = fd;
  off_t size = lseek(fd, 0, SEEK_END);
  lseek(fd, 0, SEEK_SET);
  // A file that cannot seek counts as empty, so no atom is read.
  if (size < 0) size = 0;
  r->size = size;
  qt_log("%s:%s: size=%zd (%zX)", kSource, "qt_reference_probe", static_cast<ssize_t>(size),
         static_cast<size_t>(size));
  read_atom(r.get(), size, 0, callback, ctx);
  close(fd);
  return 0;
}

// Keeps the last nlvl_to components of the recorded path and climbs nlvl_from - 1 directories from
// the movie's. For "/m/a/x.mov", from 2, to 2 and "/vol/b/c.mov", the result is "/m/a/../b/c.mov".
int qt_reference_resolve(const qt_alias_record* record, const char* mov_path, char* out, size_t out_size) {
  if (!record || !mov_path || !out || out_size == 0) return -2;
  if (record->nlvl_to <= 0 || record->nlvl_from <= 0) {
    utils_strlcpy(out, record->path, out_size);
    return 0;
  }
  const char* p = record->path;
  ssize_t found = -1;
  int count = 0;
  for (ssize_t i = static_cast<ssize_t>(strlen(p)) - 1; i >= 0; --i) {
    if (p[i] == '/' && ++count == record->nlvl_to) {
      found = i;
      break;
    }
  }
  if (found < 0) return -2;
  const char* slash = strrchr(mov_path, '/');
  size_t dirlen = slash ? static_cast<size_t>(slash - mov_path) + 1 : 0;
  if (dirlen > 1024) return -2;
  std::string res(mov_path, dirlen);
  // Level 1 is the movie's own directory, so it adds no "../". The size test stops a huge level
  // early, and the check below then refuses the result.
  for (int i = 1; i < record->nlvl_from && res.size() < 1024; ++i) res += "../";
  res += p + found + 1;
  if (res.size() >= 1024 || res.size() >= out_size) return -2;
  memcpy(out, res.c_str(), res.size() + 1);
  return 0;
}

int qt_reference_confine(const char* target, const char* root, const char* mov_path, std::string* checked,
                         std::string* why) {
  auto refuse = [&](int code, const char* reason) {
    if (why) *why = reason;
    return code;
  };
  std::string t = target ? target : "";
  size_t slash = t.rfind('/');
  std::string parent = slash == std::string::npos ? "." : (slash == 0 ? "/" : t.substr(0, slash));
  std::string name = slash == std::string::npos ? t : t.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return refuse(-22, "no file name");
  // Only the parent is resolved, so a symbolic link as the last component is not followed; lstat
  // then sees the link itself and it is refused as not regular.
  char real_parent[PATH_MAX];
  char real_root[PATH_MAX];
  if (!realpath(parent.c_str(), real_parent)) return refuse(-2, "directory not found");
  if (!root || !realpath(root, real_root)) return refuse(-2, "root not found");
  std::string full = real_parent;
  if (full != "/") full += "/";
  full += name;
  std::string prefix = real_root;
  // The closing slash makes the prefix end at a component: root "/media" does not match
  // "/media2/x".
  if (prefix != "/") prefix += "/";
  if (full.compare(0, prefix.size(), prefix) != 0) return refuse(-13, "outside the library root");
  struct stat st;
  if (lstat(full.c_str(), &st) != 0) return refuse(-2, "not found");
  if (!S_ISREG(st.st_mode)) return refuse(-21, "not a regular file");
  char real_mov[PATH_MAX];
  if (mov_path && realpath(mov_path, real_mov) && full == real_mov) return refuse(-17, "the movie itself");
  if (checked) *checked = full;
  return 0;
}

void qt_reference_probe_callback(const qt_alias_record* record, void* ctx) {
  const auto* rc = static_cast<const qt_removal_ctx*>(ctx);
  if (!rc || !rc->mov_path) return;
  char target[1024];
  if (qt_reference_resolve(record, rc->mov_path, target, sizeof target) != 0) return;
  std::string checked, why;
  int r = qt_reference_confine(target, rc->root, rc->mov_path, &checked, &why);
  if (r == -17) return;  // an alias naming the movie itself
  if (r != 0) {
    log_msg(LOG_ERROR, "%s: refusing to remove reference src=[%s] reference=[%s]: %s", "qt_reference_probe_callback",
            rc->mov_path, target, why.c_str());
    return;
  }
  log_msg(LOG_INFO, "%s: removing mov's file src=[%s] reference=[%s]", "qt_reference_probe_callback", rc->mov_path,
          target);
  // Removes the resolved path that was checked, not the target text, which may still contain "../"
  // or linked directories.
  if (remove(checked.c_str()) != 0) {
    log_msg(LOG_ERROR, "%s: failed to remove reference reference=[%s], errno=%d", "qt_reference_probe_callback", target,
            errno);
  }
}
