// The append watch folder of a bus (--auto-append): playlists dropped there
// are opened on an empty bus or appended to a running one.
#pragma once
#include <string>

#include "bus.h"

// The bus thread: files already in the folder, then every file written or
// moved into it, until the bus stops.
void bus_append_proc(bus* b);
// Handles one file name of the folder: a name the filter refuses is left
// where it is (other buses may share the folder); a file that was opened
// or appended is deleted. The load or append result, or -125 refused.
int bus_append_file(bus* b, const std::string& name);
