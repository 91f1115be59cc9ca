// The pace of an output that has no clock of its own.
//
// A card takes one frame in each slot of its own clock, so what it shows
// keeps the station's time: a still stands on air as long as the channel
// stands still. MLT's file consumer, and any consumer but a card, takes its
// next frame as soon as it is done with the last one: a channel standing
// still wrote minutes of stills in seconds, and the file no longer showed
// what was on air when. Such an output gets the card's pace from the
// engine: after each frame it has taken, its thread waits for the next
// slot of the mode's frame rate, counted from the consumer's start, so a
// run of N seconds leaves N seconds of frames. Everything before the take
// (the read-ahead, its queue, the purge and its guard) sees the output as
// it sees a card.
#pragma once
#include <framework/mlt.h>

#include <string>

// Whether the output of the service keeps its own time: a DeckLink card, or
// a consumer that says so by carrying "vantrel.own_clock" (the testdeck
// card does).
bool core_output_has_clock(const std::string& service, mlt_consumer consumer);

// Paces the consumer's takes to the slots of the profile's frame rate, the
// first slot now (just before the consumer's start).
void core_output_clock_install(mlt_consumer consumer, mlt_profile profile);

// The slots start again from now: for a stopped consumer about to be
// started again, which owes no frames for the time it stood. Nothing for a
// consumer the engine does not pace.
void core_output_clock_restart(mlt_consumer consumer);
