#include "tmpl_store.h"

int tmpl_name_check(const std::string& name) {
  if (name.empty() || name[0] == '/' || name.find("..") != std::string::npos) return -22;
  // A "." component would let a name stand for the root or an ancestor
  // template (Replace would then move the whole store aside).
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = name.find('/', start);
    if (end == std::string::npos) end = name.size();
    if (name.compare(start, end - start, ".") == 0) return -22;
    start = end + 1;
  }
  return 0;
}
