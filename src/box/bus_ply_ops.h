// The editing and file operations of a bus, one per VantrelBox.* method
// that changes or stores its playlist. Each takes the bus lock itself
// (file reads before it, file writes and engine calls after a copy made
// under it), keeps the library references balanced, recomputes the start
// times and fills st (may be NULL) with the bus's state.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "bus.h"

// The file of a named playlist: "<path>/<name>.ply". 0; -13 for a name
// holding ".."; -22 for an empty name, one holding "/" or a control
// character; -36 when the path would exceed 4095 bytes. The name is never
// cut. Load, Save and Append take its path, and so do the snapshot files.
int bus_ply_name_path(const bus* b, const std::string& name, std::string* path);

// bus_ply_load (events loaded, -17, -errno) is declared in bus.h.

// Appends the file's events to a playlist that has some: the index of the
// first appended event; -2 when the bus playlist is empty; -errno of the
// read.
int bus_ply_append(bus* b, const std::string& path, vantrelbox_state* st);
// Writes the playlist to path: events written, or -errno of the write
// (the old file stays whole).
int bus_ply_save(bus* b, const std::string& path, vantrelbox_state* st);
// Unregisters and frees every event. 0.
int bus_ply_close(bus* b, vantrelbox_state* st);

// The four (line, index or sys_id) operations share one form.
using bus_ply_line_op = int (*)(bus* b, const std::string& line, int64_t where, vantrelbox_state* st);
// Inserts the line before index (below 0 or past the end appends). 0, or
// -84 when the line does not parse; 0 and nothing inserted in front of a
// first event already sent to play.
int bus_ply_insert_event_by_idx(bus* b, const std::string& line, int64_t index, vantrelbox_state* st);
// The same before the event of sys_id (-1 appends); -2 unknown sys_id.
int bus_ply_insert_event2(bus* b, const std::string& line, int64_t sys_id, vantrelbox_state* st);
// Replaces the event at index. 0 also when nothing changed (a line that
// does not parse, an index outside the playlist, the first event playing
// on a running bus).
int bus_ply_update_event(bus* b, const std::string& line, int64_t index, vantrelbox_state* st);
// The same for the event of sys_id; -2 unknown sys_id.
int bus_ply_update_event2(bus* b, const std::string& line, int64_t sys_id, vantrelbox_state* st);

// The three (list of values) operations share one form.
using bus_ply_list_op = int (*)(bus* b, int count, const int64_t* values, vantrelbox_state* st);
// Deletes the event at index (outside the playlist: nothing). 0.
int bus_ply_delete_event(bus* b, int64_t index, vantrelbox_state* st);
// Deletes the events at the listed indexes (each once). 0.
int bus_ply_delete_indexes(bus* b, int count, const int64_t* indexes, vantrelbox_state* st);
// Deletes the events of the listed sys_ids; negative values between two
// known ids stand for the events between them (when the playlist agrees
// on the gap's length). 0.
int bus_ply_blind_region_restore(bus* b, int count, const int64_t* sys_ids, vantrelbox_state* st);
// Clears mark in and mark out of the listed events and checks them again
// against their library items. 0.
int bus_ply_reset_tc(bus* b, int count, const int64_t* sys_ids, vantrelbox_state* st);

// Sets the running flag. 0.
int bus_run(bus* b, int value, vantrelbox_state* st);
// Cues event index (or, negative, the event of sys_id -idx_or_id) on the
// engine at engine_url; the bus's events are not changed. 0 whether or not
// the engine took it; -2 empty playlist, unknown sys_id, index outside.
int bus_ply_preview(bus* b, int64_t idx_or_id, const std::string& engine_url, vantrelbox_state* st);

// The bus's named playlists (ListPlaylists): names without ".ply" in
// directory order, then "peer_master" and "peer_slave" when configured.
// 0 (an unreadable path gives an empty list).
int bus_ply_list(bus* b, std::vector<std::string>* names, vantrelbox_state* st);
