// Frames written as the wire bytes in hexadecimal, "02 02 10 00 F0".
#pragma once
#include <cstdint>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

// A last byte written "??" is the frame's checksum, filled in here.
inline std::vector<uint8_t> hexbytes(const std::string& text) {
  std::vector<uint8_t> out;
  std::istringstream in(text);
  std::string b;
  bool sum = false;
  while (in >> b) {
    sum = b == "??";
    out.push_back(sum ? 0 : static_cast<uint8_t>(std::stoul(b, nullptr, 16)));
  }
  if (sum && out.size() >= 2) {
    uint8_t s = 0;
    for (size_t i = 2; i + 1 < out.size(); ++i) s = static_cast<uint8_t>(s + out[i]);
    out.back() = static_cast<uint8_t>(-s);
  }
  return out;
}

inline std::string hexstr(const uint8_t* p, int n) {
  std::string s;
  char b[4];
  for (int i = 0; i < n; ++i) {
    snprintf(b, sizeof b, i ? " %.2X" : "%.2X", p[i]);
    s += b;
  }
  return s;
}
inline std::string hexstr(const std::vector<uint8_t>& v) { return hexstr(v.data(), static_cast<int>(v.size())); }
