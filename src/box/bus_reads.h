// Reading events of a bus for the VantrelBox.* event reads.
#pragma once
#include <string>
#include <vector>

#include "bus.h"

// Under the bus lock: -22 for an index below 0, -34 at or past the end;
// otherwise 0, the event's line (start_time rewritten from its start) in
// *line (may be NULL: only the code and the state are wanted) and the state
// with er = flags, sys_id, start, 0, index.
int bus_ply_get_event(bus* b, int index, std::string* line, vantrelbox_state* st);

// Copies what an event's line holds, and the start its time text is written
// from, without the fields that jobs change beside the bus lock.
void bus_event_copy_line_fields(vantrelbox_event* d, const vantrelbox_event* s);

// One event of a batch read: its index, its line ("" past the line budget)
// and its er values (flags, sys_id, start, 0, index).
struct bus_event_read {
  int index = 0;
  std::string line;
  int64_t er[5] = {};
};

// Reads the events at indexes under one hold of the bus lock, so they are
// one consistent view of the playlist and the state (*st, er left 0) is
// computed once; their lines are formatted after it. Lines are kept while
// the total of their lengths plus item_overhead for each stays within
// budget; the indexes after that are only checked. An index that
// cannot be read (-22 below 0, -34 past the end) is left out and, with
// stop_at_failure, ends the batch. Returns the code of the last index read
// or checked (0 for none).
int bus_ply_get_events(bus* b, const std::vector<int64_t>& indexes, size_t budget, size_t item_overhead,
                       bool stop_at_failure,
                       std::vector<bus_event_read>* out, vantrelbox_state* st);
