/*
 * Converts text fields to and from the escaped form in one pass, bounded by the destination's
 * capacity. Both directions read a length of 0 as "up to the NUL", so an empty slice of a longer
 * text must not be passed with its length.
 */
#include <cstring>

#include "oxtel_codec.h"

namespace {

const char* escape_of(char c) {
  switch (c) {
    case ':': return "\\3A";
    case ';': return "\\3B";
    case '\\': return "\\5C";
    case '|': return "\\7C";
    default: return nullptr;
  }
}

}  // namespace

int oxtel_hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

int oxtel_escape(char* dst, size_t capacity, const char* text, size_t len) {
  if (!dst || capacity == 0) return 0;
  if (len == 0) len = strlen(text);
  size_t out = 0;
  for (size_t i = 0; i < len; ++i) {
    const char* esc = escape_of(text[i]);
    size_t need = esc ? 3 : 1;
    // One byte stays reserved for the NUL, and an escape is written whole or not at all: capacity
    // 3 turns ":" into an empty string.
    if (out + need > capacity - 1) break;
    if (esc) {
      memcpy(dst + out, esc, 3);
    } else {
      dst[out] = text[i];
    }
    out += need;
  }
  dst[out] = '\0';
  return static_cast<int>(out);
}

int oxtel_unescape(char* dst, size_t capacity, const char* text, size_t len) {
  if (!dst || capacity == 0) return 0;
  if (len == 0) len = strlen(text);
  size_t out = 0;
  for (size_t i = 0; i < len && out < capacity - 1; ++i) {
    char c = text[i];
    if (c == '\\' && i + 2 < len) {
      int hi = oxtel_hex_digit(text[i + 1]), lo = oxtel_hex_digit(text[i + 2]);
      int code = hi < 0 || lo < 0 ? -1 : hi * 16 + lo;
      // Other codes, such as "\41", stay as they are. Decoded output is not read again, so "\5C3A"
      // gives "\3A" and not a colon.
      if (code == ':' || code == ';' || code == '\\' || code == '|') {
        dst[out++] = static_cast<char>(code);
        i += 2;
        continue;
      }
    }
    dst[out++] = c;
  }
  dst[out] = '\0';
  return static_cast<int>(out);
}
