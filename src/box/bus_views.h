// Read-only views of a bus (the absent-media list and the error-flag list
// the library daemons ask for, the library reference lists), the event
// search, and the trim or pad of the first event.
//
// Every operation takes the bus lock and, when st is given, fills the
// caller's state record. The views copy what they need under the lock and
// do their work after it, so a long playlist holds the bus only while it is
// copied.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "bus.h"

// One absent media id: the first event that uses it.
struct bus_absent_item {
  std::string media_id;
  std::string start_time;
  int64_t start = 0;
};

// One event with a flag of the mask asked for.
struct bus_errorflag_item {
  std::string comment;  // the range or subclip message, at most 127 characters
  std::string media_id;
  std::string start_time;
  int64_t sys_id = 0;
  uint64_t flags = 0;
  int64_t start = 0;
};

// One library reference; a missing origin is "".
struct bus_liblist_item {
  std::string origin;
  std::string object;
  int ref = 0;
};

// The comment of an error-flag item holds at most this many characters.
constexpr size_t BUS_ERRORFLAG_COMMENT_MAX = 127;

// Events with the absent flag, one per media id (the first one's), in
// playlist order; the number of items.
int bus_absent_list(bus* b, std::vector<bus_absent_item>* items, vantrelbox_state* st);
// Events whose flags share a bit with mask, in playlist order; absent ones
// once per media id. An event with the range or subclip flag whose media
// is present carries that check's message against the library item (the
// lookup takes no reference). The number of items.
int bus_errorflag_list(bus* b, int mask, std::vector<bus_errorflag_item>* items, vantrelbox_state* st);
// The references of list 0 (queued), 1 (absent) or any other (present), in
// list order. An entry whose origin or object is not valid UTF-8 is left
// out of items but counted: the result is the list's number of entries.
int bus_lib_list(bus* b, int list, std::vector<bus_liblist_item>* items, vantrelbox_state* st);

// Search flags: which texts of an event are searched (case-insensitive
// substrings), and the sys_id test (the pattern read as a decimal number).
constexpr int BUS_SEARCH_TITLE = 1;
constexpr int BUS_SEARCH_MEDIA_ID = 2;
constexpr int BUS_SEARCH_ASSETS = 4;
constexpr int BUS_SEARCH_META_KEY = 8;
constexpr int BUS_SEARCH_META_VALUE = 16;
constexpr int BUS_SEARCH_SYS_ID = 64;

// The index of the first event after start (-1: from the first event) that
// a selected test matches; -2 when none does, for flags 0, a start below
// -1, or a start at or past the last event.
int bus_ply_search(bus* b, const std::string& pattern, int start, int flags, vantrelbox_state* st);
// Adds frames to the first event's duration and moves the later starts; a
// duration that would not stay above 0 changes nothing. 0; -2 when the
// playlist is empty.
int bus_ply_trimpad(bus* b, int frames, vantrelbox_state* st);
