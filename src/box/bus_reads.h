// Reading events of a bus for the VantrelBox.* event reads.
#pragma once
#include <string>

#include "bus.h"

// Under the bus lock: -22 for an index below 0, -34 at or past the end;
// otherwise 0, the event's line (start_time rewritten from its start) in
// *line (may be NULL: only the code and the state are wanted) and the state
// with er = flags, sys_id, start, 0, index.
int bus_ply_get_event(bus* b, int index, std::string* line, vantrelbox_state* st);

// Copies what an event's line holds, and the start its time text is written
// from, without the fields that jobs change beside the bus lock.
void bus_event_copy_line_fields(vantrelbox_event* d, const vantrelbox_event* s);
