// UTF-8 helpers: cuts that never split a character, and repair of invalid
// bytes before text goes on the wire.
#pragma once
#include <cstddef>
#include <string>

// Largest length <= max_bytes that ends on a character boundary of s[0..len).
size_t utf8_cut_len(const char* s, size_t len, size_t max_bytes);
// Cuts s in place to at most max_bytes bytes on a character boundary.
void utf8_cut(std::string& s, size_t max_bytes);
// Bounded copy into a fixed buffer of size bytes (size - 1 characters at
// most) that never splits a character; returns the bytes copied.
size_t utf8_strlcpy(char* dst, const char* src, size_t size);
// True when the whole text is valid UTF-8. With bmp_only, characters past
// U+FFFF count as invalid too: xmlrpc-c refuses them on the wire.
bool utf8_valid(const char* s, size_t len, bool bmp_only = false);
// Returns a copy with every invalid byte (with bmp_only, every character
// past U+FFFF) replaced by '?'; *bad counts the replacements.
std::string utf8_repair(const char* s, size_t len, size_t* bad = nullptr, bool bmp_only = false);
