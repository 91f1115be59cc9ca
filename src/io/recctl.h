// The record-control producer: sits between the capture (MLT's "consumer"
// producer reading the input) and the file consumer. Its own capture thread
// renders every input frame as it comes, so the input is read at its own
// pace whatever the file consumer does; frames are dropped while paused,
// before a timecode barrier and past a frame limit, and queued otherwise.
// The file consumer takes them from the queue through the get-frame
// function, which blocks until a frame is queued or the producer stops.
// The queue holds about ten seconds of frames, fewer when they would pass
// 512 MiB (about five seconds of 1080-line pictures at 8 bits); a queued
// frame holds only its rendered picture and sound, with the input frame's
// timecode, VANC, colour description and field order.
#pragma once
#include <framework/mlt.h>

// Creates the producer on profile (the producer copies it). It takes over
// the caller's reference to source; barrier is "hhmmssff" (eight digits,
// else refused with its log line), limit 0 means no limit, bitdepth is 8
// or 10. Its "buffer" property is 1 and it starts paused. Null on failure
// (source is then closed too).
// MLT clamps "out" to "length", so "length" is the limit, or 4147200 frames
// for limit 0, with "out" at length - 1; the engine puts it in its playlist
// with in 0 and out limit - 1 (out 4147199 for limit 0). At that out point
// the playlist pauses and asks for the last frame again; the call blocks
// until the stop, and the frame handed out then (speed 0) ends an avformat
// file consumer without being written.
mlt_producer producer_recctl_create(mlt_producer source, mlt_profile profile, const char* barrier, int limit,
                                    int bitdepth);

// Starts the capture thread (and an attached consumer, when one is set);
// 0, -22 without state, -12 when no thread could be started.
int producer_recctl_start(mlt_producer producer);
// Sets the stop flag and wakes every waiter; 0, or -22 without state.
// Stop this producer before stopping the file consumer: a consumer blocked
// in get-frame is released only by this stop (or the last reference going).
// Every get-frame after the stop hands out an empty frame with result 1,
// the first at once and the next ones a frame time apart: a file consumer
// still running (speed 1) writes them, so stop it right after.
int producer_recctl_stop(mlt_producer producer);

void producer_recctl_set_paused(mlt_producer producer, int paused);
// 0 or 1, or -22 without state.
int producer_recctl_get_paused(mlt_producer producer);
mlt_consumer producer_recctl_get_consumer(mlt_producer producer);
