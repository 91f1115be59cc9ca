// Snapshot slots of a bus: eight scratch playlists that clients and peer
// boxes build, read, load from and save to files without touching what is
// on air. Slots belong to nobody; a slot stays taken until it is destroyed.
//
// Every operation takes the bus lock and, when st is given, fills the
// caller's state record (also on a refusal). Files are read before the lock
// is taken and written from a copy made under it. The callers build the
// file path from the playlist name; these functions take it as it is.
#pragma once
#include <string>

#include "bus.h"

// The lowest free slot, now holding an empty playlist; -12 when all eight
// are taken.
int bus_snapshot_new(bus* b, vantrelbox_state* st);
// The lowest free slot, now holding a copy of the current playlist (events
// keep their start and flags); -12.
int bus_snapshot_curr(bus* b, vantrelbox_state* st);
// The lowest free slot, now holding the file's playlist; -errno when the
// file cannot be read (no slot taken); -12 (the read playlist is dropped).
int bus_snapshot_load(bus* b, const std::string& path, vantrelbox_state* st);
// Events written (the file is replaced whole, or left as it was with
// -errno of the failed write: -27 for a file-size limit); -22 when the slot
// is empty or outside 0..7.
int bus_snapshot_save(bus* b, int slot, const std::string& path, vantrelbox_state* st);
// 0; -22 when the slot is empty or outside 0..7.
int bus_snapshot_destroy(bus* b, int slot, vantrelbox_state* st);
// Appends the parsed line to the slot with its runtime fields cleared; 0.
// A line that does not parse adds nothing and also answers 0 (callers rely
// on it). -22 slot outside 0..7, -2 empty slot.
int bus_snapshot_add_event(bus* b, int slot, const std::string& line, vantrelbox_state* st);
// The event line of the slot's event at index, its start_time text written
// from its start; 0. -22 slot outside 0..7 or index < 0, -2 empty slot,
// -34 index at or past the end. line may be NULL.
int bus_snapshot_get_event(bus* b, int slot, int index, std::string* line, vantrelbox_state* st);
