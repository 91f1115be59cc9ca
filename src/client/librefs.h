// A growable vector of library references: which library objects the
// playlists of a bus refer to, with their origin once it is known.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct librefs_entry {
  std::optional<std::string> origin;  // unset until the library path is known
  std::string object;
  int ref = 0;
  std::string duration;  // timecode text, at most 31 characters
};

// Owns its entries.
struct librefs {
  std::vector<librefs_entry*> entries;
  int count() const { return static_cast<int>(entries.size()); }
};

int librefs_init(librefs* v);
// Appends and takes ownership of entry; the new count, -22 for NULL.
int librefs_push(librefs* v, librefs_entry* entry);
// Takes the slot out without freeing the entry; the new count, or -2.
int librefs_remove(librefs* v, int index);
// Frees the entry, then removes its slot; the new count, or -2.
int librefs_delete(librefs* v, int index);
int librefs_destroy(librefs* v);
// First entry whose object is name or name's wildcard form (the extension
// of the last path component replaced by "#"); -2 when none.
int librefs_find_object(const librefs* v, const char* name);
// First entry whose origin is set and equals origin; -2 when none.
int librefs_find_origin(const librefs* v, const char* origin);

// "/news/clip.mxf" -> "/news/clip#"; a last component without "." gives
// the name itself.
std::string media_id_wildcard(std::string_view name);
