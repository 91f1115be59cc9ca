// File helpers of the template tests, on top of the shared test support.
#pragma once
#include <sys/stat.h>

#include <string>

#include "test_support.h"
#include "utils.h"

// Writes a file, making its directories first.
inline void put(const std::string& path, const std::string& content) {
  utils_mkdir_p(path.substr(0, path.rfind('/')), 0777);
  write_file(path, content);
}

inline bool exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}
