#include "maint_names.h"

std::string maint_name_normalise(const std::string& name) {
  std::string out = "/";
  for (char c : name) {
    if (c == '/' && out.back() == '/') continue;
    out.push_back(c);
  }
  return out;
}

std::string maint_dir_normalise(const std::string& dir) {
  std::string out = maint_name_normalise(dir);
  if (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}
