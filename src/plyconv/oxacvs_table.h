// The row table of the broadcaster's CSV readers: the whole file, line by
// line of any length, line ends cut, empty lines skipped, each line split
// at every separator (empty cells included).
#pragma once
#include <string>
#include <vector>

#include "plyconv_log.h"

using CsvRow = std::vector<std::string>;
using CsvRows = std::vector<CsvRow>;

// 0 with the rows (none for an empty file, logged), or -errno when the
// file cannot be opened (logged). func names the reader in the messages.
int csv_load(const PlyconvLog& log, const char* func, const char* path, char sep, CsvRows& rows);
