// The category2type table of the Chyro and BXF readers: lines "%c %[^\t\n]",
// an event type character, a blank and a category name. Each type character
// has one slot; a later line for the same character replaces it.
#pragma once
#include <array>
#include <string>

#include "plyconv_log.h"

class CategoryTable {
 public:
  // Loads path into the table (an empty path does nothing). Messages go
  // through log, with func as the first "%s". A file that cannot be read
  // leaves the table as it is.
  void load(const char* path, const PlyconvLog& log, const char* func);
  // The type character of a category: the first slot, in type order, that
  // holds exactly this text; else the first slot holding "*"; else 0.
  int type_of(const std::string& category) const;
  const std::string& slot(unsigned char type) const { return slots_[type]; }

 private:
  std::array<std::string, 256> slots_;
};
