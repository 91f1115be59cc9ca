/*
 * Fills a table of 256 category names indexed by type byte, then searches it the other way, from
 * name to type.
 */
#include "plyconv_category.h"

#include <cctype>

#include "fileio.h"
#include "plyconv_event.h"

void CategoryTable::load(const char* path, const PlyconvLog& log, const char* func) {
  if (!path || !*path) return;
  int r = utils_for_each_line(path, [&](const std::string& raw) {
    std::string line = raw;
    plyconv_cut_line_end(line);
    if (line.empty() || line[0] == '#') return true;
    // "%c %[^\t\n]": the type is the first byte, whatever it is; blanks
    // between; the name runs to the end or to a TAB.
    size_t i = 1;
    while (i < line.size() && isspace(static_cast<unsigned char>(line[i]))) ++i;
    // "M  Movie clips", a TAB and "note" give i = 3 and put "Movie clips" in slot 'M'.
    size_t end = line.find('\t', i);
    if (end == std::string::npos) end = line.size();
    if (end <= i) {
      log("%s:%d failed to parse line [%s]", func, __LINE__, line.c_str());
      return true;
    }
    slots_[static_cast<unsigned char>(line[0])] = line.substr(i, end - i);
    return true;
  });
  if (r < 0) log("%s:%d failed to load category2type file [%s]", func, __LINE__, path);
}

int CategoryTable::type_of(const std::string& category) const {
  // Exact text is searched through the whole table first, so a "*" in a low slot cannot hide a
  // real match higher up.
  for (size_t i = 0; i < slots_.size(); ++i)
    if (!slots_[i].empty() && slots_[i] == category) return static_cast<int>(i);
  for (size_t i = 0; i < slots_.size(); ++i)
    if (slots_[i] == "*") return static_cast<int>(i);
  return 0;
}
