// The row table of the broadcaster's CSV readers: the whole file, line by
// line of any length, line ends cut, empty lines skipped, each line split
// at every separator (empty cells included).
#pragma once
#include <string>
#include <vector>

#include "plyconv_log.h"

// A row of more cells than this is cut there (logged): no row of either
// form comes near it, and a cell past the reader's columns is only counted.
constexpr size_t CSV_CELLS_MAX = 4096;

// One row: its number of cells, and the first cells only, as many as the
// reader uses; a row of millions of separators costs no cell store.
struct CsvRow {
  std::vector<std::string> cells;
  size_t count = 0;

  size_t size() const { return count; }
  bool empty() const { return count == 0; }
  // The i-th cell; i is below the kept number of cells.
  const std::string& operator[](size_t i) const { return cells[i]; }
};
using CsvRows = std::vector<CsvRow>;

// 0 with the rows (none for an empty file, logged), or -errno when the
// file cannot be opened (logged). func names the reader in the messages;
// each row keeps at most keep cells.
int csv_load(const PlyconvLog& log, const char* func, const char* path, char sep, size_t keep, CsvRows& rows);
