/*
 * Keeps a list of heap-allocated references that the vector owns from push until delete or
 * destroy. Lookups go front to back and return an index, which holds only until an earlier slot is
 * taken out.
 */
#include "librefs.h"

#include <cerrno>

int librefs_init(librefs* v) {
  if (!v) return -EINVAL;
  // Forgets the pointers without freeing them, so a vector that still owns entries must go through
  // librefs_destroy instead.
  v->entries.clear();
  return 0;
}

int librefs_push(librefs* v, librefs_entry* entry) {
  if (!v || !entry) return -EINVAL;
  v->entries.push_back(entry);
  return v->count();
}

int librefs_remove(librefs* v, int index) {
  if (!v || index < 0 || index >= v->count()) return -ENOENT;
  // Later entries move down by one, so a loop that removes must look at the same index again.
  v->entries.erase(v->entries.begin() + index);
  return v->count();
}

int librefs_delete(librefs* v, int index) {
  if (!v || index < 0 || index >= v->count()) return -ENOENT;
  delete v->entries[static_cast<size_t>(index)];
  return librefs_remove(v, index);
}

int librefs_destroy(librefs* v) {
  if (!v) return -EINVAL;
  for (librefs_entry* e : v->entries) delete e;
  v->entries.clear();
  v->entries.shrink_to_fit();
  return 0;
}

std::string media_id_wildcard(std::string_view name) {
  // Only the last path component has an extension: "/dir.v2/clip" has none.
  size_t slash = name.rfind('/');
  size_t dot = name.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return std::string(name);
  return std::string(name.substr(0, dot)) += '#';
}

int librefs_find_object(const librefs* v, const char* name) {
  if (!v || !name) return -ENOENT;
  std::string wild = media_id_wildcard(name);
  for (int i = 0; i < v->count(); ++i) {
    // "/news/clip.mxf" finds an entry "/news/clip.mxf" or "/news/clip#", whichever comes first,
    // but not "/news/clip.mov".
    const std::string& obj = v->entries[static_cast<size_t>(i)]->object;
    if (obj == name || obj == wild) return i;
  }
  return -ENOENT;
}

int librefs_find_origin(const librefs* v, const char* origin) {
  if (!v || !origin) return -ENOENT;
  for (int i = 0; i < v->count(); ++i) {
    const librefs_entry* e = v->entries[static_cast<size_t>(i)];
    if (e->origin && *e->origin == origin) return i;
  }
  return -ENOENT;
}
