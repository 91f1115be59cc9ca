// Builds QuickTime reference movies for tests: valid ones whose data
// references carry Macintosh alias records, and hostile ones.
#pragma once
#include <cstdint>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

namespace qtgen {

inline std::string be16(uint32_t v) { return {static_cast<char>((v >> 8) & 0xff), static_cast<char>(v & 0xff)}; }

inline std::string be32(uint32_t v) { return be16(v >> 16) + be16(v & 0xffff); }

inline std::string atom(const std::string& type, const std::string& body) {
  return be32(static_cast<uint32_t>(8 + body.size())) + type.substr(0, 4) + body;
}

// An atom header with a size of our choosing (for hostile sizes).
inline std::string raw_atom(uint32_t size, const std::string& type, const std::string& body) {
  return be32(size) + type.substr(0, 4) + body;
}

struct Alias {
  std::string volume = "Disk";
  std::string file_name = "a.mxf";
  int nlvl_from = 1;
  int nlvl_to = 2;
  std::string path = "Disk:Media:clips:a.mxf";  // tag 2
  std::string dir = "clips";                    // tag 0
  bool end_tag = true;
  std::vector<std::pair<uint16_t, std::string>> extra_tags;  // before the known ones
  int volume_len = -1;                                       // length byte override
};

inline std::string fixed_field(const std::string& s, size_t width, int len_override) {
  std::string f = s.substr(0, width);
  std::string out(1, static_cast<char>(len_override >= 0 ? len_override : static_cast<int>(f.size())));
  out += f;
  out.append(width - f.size(), '\0');
  return out;
}

inline std::string tag(uint16_t type, const std::string& data) {
  std::string t = be16(type) + be16(static_cast<uint32_t>(data.size())) + data;
  if (data.size() & 1) t += '\0';
  return t;
}

// The body of an "alis" atom: version and flags, then the alias record.
inline std::string alias_body(const Alias& a) {
  std::string b = be32(0);                           // version 0, flags 0
  b += "appl" + be16(0) + be16(2) + be16(0);         // user type, record size, version, kind
  b += fixed_field(a.volume, 27, a.volume_len);      // volume name
  b += be32(0) + be16(0) + be16(0) + be32(0);        // date, fs type, drive type, parent id
  b += fixed_field(a.file_name, 63, -1);             // file name
  b += be32(0) + be32(0) + "MXF " + "none";          // file number, date, type, creator
  b += be16(static_cast<uint16_t>(a.nlvl_from)) + be16(static_cast<uint16_t>(a.nlvl_to));
  b += std::string(16, '\0');                        // volume attributes, fs id, reserved
  for (const auto& [type, data] : a.extra_tags) b += tag(type, data);
  b += tag(0, a.dir);
  b += tag(2, a.path);
  if (a.end_tag) b += be16(0xFFFF) + be16(0);
  return b;
}

inline std::string dref(const std::vector<std::string>& alis_atoms) {
  std::string body = be32(0) + be32(static_cast<uint32_t>(alis_atoms.size()));
  for (const auto& a : alis_atoms) body += a;
  return atom("dref", body);
}

// ftyp, then moov > trak > mdia > minf > dinf > dref > alis..., then mdat.
inline std::string reference_movie(const std::vector<Alias>& aliases) {
  std::vector<std::string> alis;
  for (const auto& a : aliases) alis.push_back(atom("alis", alias_body(a)));
  std::string dinf = atom("dinf", dref(alis));
  std::string minf = atom("minf", atom("vmhd", std::string(12, '\0')) + dinf);
  std::string mdia = atom("mdia", atom("mdhd", std::string(24, '\0')) + minf);
  std::string trak = atom("trak", atom("tkhd", std::string(84, '\0')) + mdia);
  std::string moov = atom("moov", atom("mvhd", std::string(100, '\0')) + trak);
  return atom("ftyp", "qt  " + be32(0) + "qt  ") + moov + atom("mdat", std::string(16, '\x55'));
}

// Containers nested depth deep, each exactly enclosing the next.
inline std::string nested(size_t depth) {
  std::string out;
  out.reserve(depth * 8);
  for (size_t i = 0; i < depth; ++i) out += be32(static_cast<uint32_t>(8 * (depth - i))) + "moov";
  return out;
}

inline void write(const std::string& path, const std::string& bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << bytes;
}

}  // namespace qtgen
