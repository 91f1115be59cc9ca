// Event search: the first event after a start index whose texts hold a
// pattern, or whose sys_id is the pattern's number.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "bus_views.h"

namespace {

// Case-insensitive substring test (C locale, as the operators type it).
bool holds(const std::string& text, const std::string& pattern) { return strcasestr(text.c_str(), pattern.c_str()); }

bool matches(const vantrelbox_event* ev, const std::string& pattern, int flags, int64_t sys_id) {
  if ((flags & BUS_SEARCH_TITLE) && holds(ev->title, pattern)) return true;
  if ((flags & BUS_SEARCH_MEDIA_ID) && holds(ev->media_id, pattern)) return true;
  if ((flags & BUS_SEARCH_ASSETS) && holds(ev->assets, pattern)) return true;
  if (flags & (BUS_SEARCH_META_KEY | BUS_SEARCH_META_VALUE)) {
    for (const vantrelbox_event_pair& pair : ev->pairs) {
      if ((flags & BUS_SEARCH_META_KEY) && holds(pair.key, pattern)) return true;
      if ((flags & BUS_SEARCH_META_VALUE) && holds(pair.value, pattern)) return true;
    }
  }
  return (flags & BUS_SEARCH_SYS_ID) && ev->sys_id == sys_id;
}

}  // namespace

int bus_ply_search(bus* b, const std::string& pattern, int start, int flags, vantrelbox_state* st) {
  if (!b) return -EINVAL;
  // Searched in a copy: the index found is the one the playlist had when
  // the copy was made, as if the search had held the bus all along.
  ply* copy = nullptr;
  int r = bus_ply_copy(b, &copy, st);
  if (r) return r;
  const int count = copy->count();
  int found = -ENOENT;
  if (start >= -1 && start < count && flags != 0 && start + 1 < count) {
    const int64_t sys_id = strtoll(pattern.c_str(), nullptr, 10);
    for (int i = start + 1; i < count; ++i) {
      if (matches(copy->items[static_cast<size_t>(i)], pattern, flags, sys_id)) {
        found = i;
        break;
      }
    }
  }
  ply_destroy(&copy);
  return found;
}
