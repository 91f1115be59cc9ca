/*
 * Bounded string helpers over buffers the caller owns. Copies go through memmove, so source and
 * destination may overlap.
 */
#include <cstring>

#include "utils.h"

size_t utils_strnlen(const char* s, size_t bound) { return strnlen(s, bound); }

void* utils_memcpy(void* dst, const void* src, size_t n) { return memmove(dst, src, n); }

// Returns the length copied, not the source's: size 4 with "abcdef" stores "abc" and returns 3.
size_t utils_strlcpy(char* dst, const char* src, size_t size) {
  if (size == 0) return 0;
  size_t n = utils_strnlen(src, size - 1);
  utils_memcpy(dst, src, n);
  dst[n] = '\0';
  return n;
}

size_t utils_strlcat(char* dst, const char* src, size_t size) {
  size_t len = utils_strnlen(dst, size);
  // A full or unterminated dst is left as it is.
  if (len + 1 >= size) return len;
  size_t n = utils_strnlen(src, size - len - 1);
  utils_memcpy(dst + len, src, n);
  dst[len + n] = '\0';
  return len + n;
}

char* utils_strip_tnr(char* s) {
  char* w = s;
  for (char* r = s; *r; ++r) {
    if (*r != '\t' && *r != '\n' && *r != '\r') *w++ = *r;
  }
  *w = '\0';
  return s;
}
