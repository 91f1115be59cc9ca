// QuickTime reference-movie probe: walks a movie's atoms and reports every
// Macintosh alias record of its data references, so the media a reference
// movie points to can be removed with it.
#pragma once
#include <sys/types.h>

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <string>

struct qt_alias_record {
  int nlvl_from;
  int nlvl_to;
  char volume[32];
  char file_name[64];
  char path[512];  // tag 2, volume stripped, ":" turned into "/"
  char dir[512];   // tag 0, ":" turned into "/"
};

using qt_reference_cb = void (*)(const qt_alias_record* record, void* ctx);

// 0, or 1 when the file cannot be opened. The callback runs once per alias
// atom that parses to its end.
int qt_reference_probe(const char* path, qt_reference_cb callback, void* ctx);
// The target of an alias for a movie at mov_path: 0 with out set, or -2.
int qt_reference_resolve(const qt_alias_record* record, const char* mov_path, char* out, size_t out_size);

using qt_log_hook_fn = void (*)(const char* format, va_list ap);
void qt_set_log_hook(qt_log_hook_fn hook);
void qt_log(const char* format, ...) __attribute__((format(printf, 1, 2)));
void qt_log_silent(const char* format, va_list ap);

// A target may be removed only when it is a regular file (not a link) whose
// real parent directory plus its name lies below the real root, and it is not
// the movie itself. 0 with the checked path in checked, else a negative code
// with the reason in why.
int qt_reference_confine(const char* target, const char* root, const char* mov_path, std::string* checked,
                         std::string* why);

// Context of the library's callback: the movie and the root that removals
// must stay inside.
struct qt_removal_ctx {
  const char* mov_path;
  const char* root;
};
// Resolves the alias and removes its target when confinement allows it.
void qt_reference_probe_callback(const qt_alias_record* record, void* ctx);

// Buffered big-endian readers; bytes past the end of the file read as 0.
struct qt_reader {
  int fd = -1;
  off_t pos = 0;
  off_t size = 0;
  off_t buf_off = 0;
  size_t buf_len = 0;
  unsigned char buf[65536];
};
uint8_t qt_read_u8(qt_reader* r);
uint16_t qt_read_be16(qt_reader* r);
uint32_t qt_read_be24(qt_reader* r);
uint32_t qt_read_be32(qt_reader* r);
void qt_read_bytes(qt_reader* r, void* dst, size_t n);
void qt_skip(qt_reader* r, off_t n);
