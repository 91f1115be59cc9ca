// The state file: the 1,056-byte record, written by its own thread after
// every change (at most once per matrix tick) and read back at start.
#pragma once
#include "abmix_instance.h"

// Reads the record from the --state-save path. Returns the bytes read, or
// -errno when the file cannot be opened; a file of another length, or one
// whose fields are out of range, leaves the state as it was.
int state_load(mixer_instance* in);
// Writes the copy through a temporary file renamed over the state file.
// Returns 0, or -errno; the old file stays whole on failure.
int state_save(mixer_instance* in, const abmix_state* copy);
// Follows the tick and saves after each change until the stop counter is
// set; ends within one tick wait (200 ms) of the stop.
void state_save_thread(mixer_instance* in);
