/*
 * Brings library names to one comparable spelling, by collapsing slashes for plain names and
 * directories and through the path sanitiser for objects.
 */
#include "maint_names.h"

#include "utils.h"

std::string maint_name_normalise(const std::string& name) {
  std::string out = "/";
  for (char c : name) {
    // As out starts with "/", this also drops the name's own leading slash.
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

std::string maint_object_normalise(const std::string& name) {
  std::string out = utils_path_sanitize(name);
  // Taking off a trailing "/" can leave a "/." or "/.." for the sanitiser.
  while (out.size() > 1 && out.back() == '/') {
    out.pop_back();
    out = utils_path_sanitize(out);
  }
  return out;
}
