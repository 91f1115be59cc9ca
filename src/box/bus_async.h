// Cue and play jobs: each engine request of a bus runs in a short thread of
// its own, chained behind the one requested before, so the engine gets
// cues and plays in the order the bus asked while the slow preparation of
// a cue overlaps the job ahead.
#pragma once
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "ply_playlist.h"
#include "vantrelbox_event.h"

struct bus;

// The play of an event is due this long before its start: the engine gets
// its Play then (one frame ahead, less a millisecond).
constexpr int64_t BUS_PLAY_LEAD_MS = 39;
// The scheduler hands a play to its job this much before it is due; the job
// sends the engine's PlaylistSeekTo ahead by its measured lead and then
// the Play at the moment due, on an absolute wall-clock sleep, so neither
// the scheduler's 800 us period, nor the job's start, nor the SeekTo's
// round trip makes the Play late.
constexpr int64_t BUS_PLAY_AHEAD_MS = 10;
// The SeekTo's lead is bounded: on a playing engine the SeekTo is the cut,
// and a paced card takes each frame 10 ms before its slot, so a SeekTo more
// than 11 ms ahead of the Play (50 ms before the start) could put the new
// clip into the frame before its start.
constexpr int64_t BUS_SEEK_LEAD_MAX_US = 4000;

struct bus_async {
  bus* owner = nullptr;
  bus_async* prev = nullptr;
  // The live event, for its flags only (one reference held); its content
  // comes from the copy taken under the bus lock.
  vantrelbox_event* event = nullptr;
  vantrelbox_event* content = nullptr;
  // The event's copy first, then the later events that
  // "next" variables can reach.
  ply* ply_ = nullptr;
  // A play: wall-clock ms its Play is due (the event's start less the lead).
  int64_t play_at = 0;
  std::thread thread;
  std::mutex done_lock;
  std::condition_variable done_cv;
  bool done = false;
};

// Under the bus lock: set the request flags and start the job (its thread
// once the bus lock is released).
int bus_async_cue(bus* b, vantrelbox_event* ev);
int bus_async_play(bus* b, vantrelbox_event* ev);
// Without the bus lock: starts the threads of the jobs made since the last
// call, in the order they were made (the bus lock's after-release work).
void bus_async_start_pending(bus* b);
// 0, -22 for NULL: returns once the job signalled its end.
int bus_async_wait(bus_async* job);
// 0, -22 NULL, -11 not done (nothing freed). Frees the job and the older
// ones, joining each thread once. Under the bus lock.
int bus_async_clean(bus_async** job);
// Under the bus lock, for the jobs the scheduler is done with: when *job
// is done, it and the older ones let go of their live events at once
// (their references count under the lock) and are joined and freed once
// the lock is released (bus_async_free_retired); *job becomes NULL. 0, -22
// NULL, -11 not done (nothing changed).
int bus_async_retire(bus* b, bus_async** job);
// Without the bus lock: joins and frees the jobs retired so far (the bus
// lock's after-release work).
void bus_async_free_retired(bus* b);
// The cue body, shared by the cue thread and Preview.
void bus_async_cue_func(bus_async* job, const std::string& engine_url);
// Preview: cues event index on another engine from a copy; the bus's
// events keep their flags. Called with the bus lock held (released for the
// engine calls). 0.
int bus_async_cue_sync(bus* b, int index, const std::string& engine_url);

// How far ahead of its Play a play job sends the SeekTo (us): twice the
// longest of the bus's last eight SeekTo round trips, since the next trip
// is not bounded by the last ones and a Play waits for its SeekTo's
// answer; a trip not measured yet (the bus's first plays) counts as the
// bound; at most BUS_SEEK_LEAD_MAX_US.
int64_t bus_async_seek_lead_us(const bus* b);
// Notes a SeekTo's round trip (us), one job at a time as the chain runs.
void bus_async_note_seek_us(bus* b, int64_t us);

// What a cue sends to the engine, worked out from the bus settings and the
// event (exposed for tests).
std::string bus_async_assets(const bus* b, const vantrelbox_event* ev);
std::string bus_async_media(const bus* b, const vantrelbox_event* ev);
void bus_async_in_out(const vantrelbox_event* ev, int* in, int* out);
