/*
 * Creates events and fills their text fields under byte limits, with the cut length taken from
 * utf8_cut_len so that no character is split.
 */
#include "plyconv_event.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <new>

#include "utf8.h"

PlyconvEvent plyconv_event_new() {
  vantrelbox_event* ev = vantrelbox_event_new();
  if (!ev) throw std::bad_alloc();
  return PlyconvEvent(ev);
}

void plyconv_set(std::string& field, std::string_view value, size_t max) {
  field.assign(value.data(), utf8_cut_len(value.data(), value.size(), max));
}

void plyconv_append(std::string& field, std::string_view value, size_t max) {
  // Leaves a full field alone and keeps max - field.size() from wrapping below zero, as both are
  // unsigned.
  if (field.size() >= max) return;
  field.append(value.data(), utf8_cut_len(value.data(), value.size(), max - field.size()));
}

void plyconv_set(shared_text& field, std::string_view value, size_t max) {
  field.assign(value.data(), utf8_cut_len(value.data(), value.size(), max));
}

void plyconv_append(shared_text& field, std::string_view value, size_t max) {
  if (field.size() >= max) return;
  field += value.substr(0, utf8_cut_len(value.data(), value.size(), max - field.size()));
}

int plyconv_atoi(const std::string& text) {
  errno = 0;
  long long v = strtoll(text.c_str(), nullptr, 10);
  // strtoll reads into the wider type first, so "3000000000" arrives whole and is cut to INT_MAX
  // here.
  if (v > INT_MAX) return INT_MAX;
  if (v < INT_MIN) return INT_MIN;
  return static_cast<int>(v);
}

void plyconv_cut_line_end(std::string& line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
}
