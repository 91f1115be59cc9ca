/*
 * Cuts, checks and repairs UTF-8 text byte by byte. The cuts share utf8_cut_len, which looks only
 * at continuation bits and so relies on valid input; the check and the repair step through the
 * text with the strict decoder seq_len.
 */
#include "utf8.h"

#include <cstring>

namespace {

// Length of the valid sequence starting at p (end exclusive), or 0 if invalid.
size_t seq_len(const unsigned char* p, const unsigned char* end) {
  unsigned char c = p[0];
  if (c < 0x80) return 1;
  size_t n;
  unsigned int cp;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  if (static_cast<size_t>(end - p) < n) return 0;
  for (size_t i = 1; i < n; ++i) {
    if ((p[i] & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (p[i] & 0x3F);
  }
  // Refuses overlong forms: E0 82 A9 decodes to 0xA9, which is below 0x800 and belongs in two
  // bytes.
  if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF))) return 0;
  if (cp >= 0xD800 && cp <= 0xDFFF) return 0;
  return n;
}

}  // namespace

size_t utf8_cut_len(const char* s, size_t len, size_t max_bytes) {
  if (len <= max_bytes) return len;
  // s[cut] is readable because len exceeds max_bytes here. For 61 E2 82 AC and a limit of 3, cut
  // goes from 3 to 1, where E2 starts the character.
  size_t cut = max_bytes;
  // Step back over continuation bytes to the start of the character at cut.
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  return cut;
}

void utf8_cut(std::string& s, size_t max_bytes) { s.resize(utf8_cut_len(s.data(), s.size(), max_bytes)); }

size_t utf8_strlcpy(char* dst, const char* src, size_t size) {
  if (size == 0) return 0;
  // Scanning size bytes is enough to see that src is too long, so src needs no terminator beyond
  // them.
  size_t len = strnlen(src, size);
  size_t n = utf8_cut_len(src, len, size - 1);
  memmove(dst, src, n);
  dst[n] = '\0';
  return n;
}

bool utf8_valid(const char* s, size_t len, bool bmp_only) {
  auto p = reinterpret_cast<const unsigned char*>(s);
  auto end = p + len;
  while (p < end) {
    size_t n = seq_len(p, end);
    if (!n || (bmp_only && n == 4)) return false;
    p += n;
  }
  return true;
}

std::string utf8_repair(const char* s, size_t len, size_t* bad, bool bmp_only) {
  std::string out;
  out.reserve(len);
  size_t count = 0;
  auto p = reinterpret_cast<const unsigned char*>(s);
  auto end = p + len;
  while (p < end) {
    size_t n = seq_len(p, end);
    if (!n) {
      out.push_back('?');
      ++count;
      ++p;
    } else if (bmp_only && n == 4) {
      out.push_back('?');
      ++count;
      p += n;
    } else {
      out.append(reinterpret_cast<const char*>(p), n);
      p += n;
    }
  }
  if (bad) *bad = count;
  return out;
}
