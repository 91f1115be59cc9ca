/*
 * Reads a separated text file into rows, one callback per line, and empties the caller's table
 * first so that nothing of an earlier load stays.
 */
#include "oxacvs_table.h"

#include <cstring>

#include "fileio.h"
#include "plyconv_event.h"

int csv_load(const PlyconvLog& log, const char* func, const char* path, char sep, size_t keep, CsvRows& rows) {
  rows.clear();
  int line_no = 0;
  int r = utils_for_each_line(path ? path : "", [&](const std::string& raw) {
    // Counted before empty lines are skipped, so the row number in the message is the line number
    // in the file.
    ++line_no;
    size_t n = raw.size();
    while (n > 0 && (raw[n - 1] == '\n' || raw[n - 1] == '\r')) --n;
    if (n == 0) return true;
    CsvRow& row = rows.emplace_back();
    row.count = 1;
    const char* p = raw.data();
    const char* end = p + n;
    for (;;) {
      const char* s = static_cast<const char*>(memchr(p, sep, static_cast<size_t>(end - p)));
      const char* cell_end = s ? s : end;
      // With sep ';' and keep 2, "a;;b" stores "a" and "" while count still reaches 3.
      if (row.cells.size() < keep) row.cells.emplace_back(p, cell_end);
      if (!s) break;
      if (row.count == CSV_CELLS_MAX) {
        log("%s:%d row %d cut at %d columns", func, __LINE__, line_no, static_cast<int>(CSV_CELLS_MAX));
        break;
      }
      ++row.count;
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
