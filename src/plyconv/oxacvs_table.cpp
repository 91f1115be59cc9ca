#include "oxacvs_table.h"

#include <cstring>

#include "fileio.h"
#include "plyconv_event.h"

int csv_load(const PlyconvLog& log, const char* func, const char* path, char sep, CsvRows& rows) {
  rows.clear();
  int r = utils_for_each_line(path ? path : "", [&](const std::string& raw) {
    size_t n = raw.size();
    while (n > 0 && (raw[n - 1] == '\n' || raw[n - 1] == '\r')) --n;
    if (n == 0) return true;
    CsvRow& row = rows.emplace_back();
    const char* p = raw.data();
    const char* end = p + n;
    for (;;) {
      const char* s = static_cast<const char*>(memchr(p, sep, static_cast<size_t>(end - p)));
      const char* cell_end = s ? s : end;
      row.emplace_back(p, cell_end);
      if (!s) break;
      p = s + 1;
    }
    return true;
  });
  if (r < 0) {
    log("%s:%d failed to load file [%s], r=%d", func, __LINE__, path ? path : "", r);
    return r;
  }
  if (rows.empty()) {
    log("%s:%d empty file [%s]", func, __LINE__, path);
    return 0;
  }
  log("%s:%d cvs file [%s] has %d rows", func, __LINE__, path, static_cast<int>(rows.size()));
  return 0;
}
