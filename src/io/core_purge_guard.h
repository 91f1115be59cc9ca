// The output's purge, keeping the new position's first frame.
//
// MLT's purge drops the frames the output consumer has read ahead and marks
// the next frame its read-ahead thread queues to be dropped as well: meant
// to be the frame that thread has in hand, read before the seek. When the
// thread had none in hand (it had just queued one and was on its way into
// the playlist, which the seek held locked), the frame it drops is the
// first frame of the new position, and the event starts a frame late with
// its first frame lost. On a loaded machine, where the read-ahead seldom
// waits for room in its queue, this came every few hundred seeks.
//
// The guard sits in the consumer's fetch. It knows the purge's first frame
// by its playlist entry and its offset there, and marks that frame when a
// fetch reads it. When the read-ahead thread drops the marked frame (the
// card never had it), the playlist is put back on that frame before the
// thread's next fetch: at its position then, which a clip cued in front
// meanwhile has moved. A later purge, or an edit that took the frame's
// place, leaves the playlist where it is.
#pragma once
#include <framework/mlt.h>

// Puts the guard into the fetch of an output consumer (before its start).
void core_purge_guard_install(mlt_consumer consumer);

// Drops the frames the consumer has read ahead for a seek the caller has
// just made to `first`, under the playlist's lock; nothing while the
// consumer is stopped.
void core_purge_guard_purge(mlt_consumer consumer, mlt_position first);
