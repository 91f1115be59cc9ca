/*
 * Collects the origins and objects named by box references, then tells whether a library item
 * matches one of them, directly or through its wildcard form.
 */
#include "cleaner_busy.h"

#include "maint_names.h"

void BusyIndex::add(const librefs& refs) {
  for (const librefs_entry* e : refs.entries) {
    if (!e) continue;
    if (e->origin && !e->origin->empty()) {
      for (const std::string& o : {maint_name_normalise(*e->origin), maint_object_normalise(*e->origin)}) {
        for (size_t i = 0; i < o.size(); ++i) {
          // A normalised origin "/media/news/a.mov" adds itself, "/news/a.mov" and "/a.mov", so
          // the name matches whatever root stands before it.
          if (o[i] == '/') origin_tails_.insert(o.substr(i));
        }
      }
    }
    if (!e->object.empty()) {
      objects_.insert(e->object);
      objects_.insert(maint_object_normalise(e->object));
    }
  }
}

bool BusyIndex::busy(const std::string& full) const {
  std::string norm = maint_object_normalise(full);
  if (origin_tails_.count(norm)) return true;
  for (const std::string& name : {full, norm}) {
    if (objects_.count(name) || objects_.count(media_id_wildcard(name))) return true;
  }
  return false;
}
