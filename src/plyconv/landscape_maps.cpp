// The two maps of the Landscape reader.
#include <cctype>
#include <cstdlib>
#include <vector>

#include "fileio.h"
#include "landscape_reader.h"
#include "plyconv_event.h"

namespace {

// The maps are read as "%Ns" conversions: blanks skipped, then at most
// width bytes up to the next blank. Returns false when fewer than count
// tokens stand on the line.
bool scan_tokens(const std::string& line, const size_t* widths, size_t count, std::vector<std::string>& out) {
  out.clear();
  size_t i = 0;
  for (size_t k = 0; k < count; ++k) {
    while (i < line.size() && isspace(static_cast<unsigned char>(line[i]))) ++i;
    size_t start = i;
    while (i < line.size() && i - start < widths[k] && !isspace(static_cast<unsigned char>(line[i]))) ++i;
    if (i == start) return false;
    out.push_back(line.substr(start, i - start));
  }
  return true;
}

// Comments, line ends and empty lines are handled alike in both maps;
// fn gets the remaining lines.
template <class Fn>
void each_map_line(const char* path, Fn&& fn) {
  if (!path) path = "";
  int r = utils_for_each_line(path, [&](const std::string& raw) {
    std::string line = raw;
    plyconv_cut_line_end(line);
    if (!line.empty() && line[0] != '#') fn(line);
    return true;
  });
  if (r < 0) g_landscape_log("%s:%d failed to load type_map_filename [%s]", "landscape_init", __LINE__, path);
}

// The folder and template names run to the next blank, whatever their
// length.
constexpr size_t kName = std::string::npos;

}  // namespace

void LandscapeReader::load_types(const char* path) {
  static const size_t widths[] = {2, 32, kName};
  std::vector<std::string> t;
  each_map_line(path, [&](const std::string& line) {
    if (!scan_tokens(line, widths, 3, t)) {
      g_landscape_log("%s:%d failed to parse line [%s]", "landscape_init", __LINE__, line.c_str());
      return;
    }
    if (t[0].size() != 1) {
      g_landscape_log("%s:%d wrong type [%s] of line [%s]", "landscape_init", __LINE__, t[0].c_str(), line.c_str());
      return;
    }
    if (t[1].size() != static_cast<size_t>(kLayers)) {
      g_landscape_log("%s:%d wrong default layers [%s] of line [%s]", "landscape_init", __LINE__, t[1].c_str(),
                      line.c_str());
      return;
    }
    Type& slot = types_[static_cast<unsigned char>(t[0][0])];
    slot.layers = t[1];
    plyconv_set(slot.folder, t[2], VANTRELBOX_TEXT_LEN);
  });
}

void LandscapeReader::load_layers(const char* path) {
  static const size_t widths[] = {2, 1, kName};
  std::vector<std::string> t;
  each_map_line(path, [&](const std::string& line) {
    if (!scan_tokens(line, widths, 3, t)) {
      g_landscape_log("%s:%d failed to parse line [%s]", "landscape_init", __LINE__, line.c_str());
      return;
    }
    int layer = atoi(t[0].c_str());
    if (layer < 1 || layer > kLayers) {
      g_landscape_log("%s:%d wrong layer ID [%s] of line [%s]", "landscape_init", __LINE__, t[0].c_str(),
                      line.c_str());
      return;
    }
    plyconv_set(templates_[static_cast<size_t>(layer - 1)][static_cast<unsigned char>(t[1][0])], t[2],
                VANTRELBOX_TEXT_LEN);
  });
}
