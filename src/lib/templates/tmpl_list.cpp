/*
 * Lists the names directly below the store's root, without descending into them; a root that
 * cannot be opened gives an empty list.
 */
#include <dirent.h>
#include <sys/stat.h>

#include <cstring>
#include <memory>

#include "tmpl_store.h"
#include "utf8.h"

std::vector<std::string> tmpl_list(const std::string& root) {
  std::vector<std::string> names;
  std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(root.c_str()), closedir);
  if (!dir) return names;
  while (struct dirent* e = readdir(dir.get())) {
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
    if (!utf8_valid(e->d_name, strlen(e->d_name), true)) continue;
    struct stat st;
    // stat follows links, so a link whose target is gone is left out.
    if (stat((root + "/" + e->d_name).c_str(), &st) != 0) continue;
    names.emplace_back(e->d_name);
  }
  return names;
}
