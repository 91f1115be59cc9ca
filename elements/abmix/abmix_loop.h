// The mixer's frame loop: once per matrix frame tick it advances the keyers
// and the A/B mixer by one frame, blends the program picture into a free
// matrix frame with its audio and publishes it at --PGM, builds and
// publishes the preview at --PRV, and reports tallies over Oxtel.
#pragma once
#include "abmix_instance.h"
#include "elements_backend.h"

// Runs passes until the stop counter is set. Returns 0, or -1 after a GPU
// error that leaves the device unusable: the process then sends itself
// SIGTERM, so it stops in order and the supervisor restarts it.
int mixer_frame_loop(mixer_instance* in, elements_stream stream);
