// Timecode and VANC filters of the engine: the playback timecode stamped on
// every played frame, and the record timecode sources (VITC, LOCALTIME, LTC,
// CUSTOM) and VANC pass-through on every recorded frame. They know nothing
// of the engine object: the engine hands them its timecode members.
#pragma once
#include <framework/mlt.h>

#include <atomic>
#include <string>

// The engine state a timecode filter reads and writes. The members are
// atomics because the engine's status reply reads them without its mutex
// while MLT's threads write them. A null pointer makes the filter keep its
// own value instead.
struct tc_links {
  std::atomic<int>* frames = nullptr;   // the current timecode in frames
  std::atomic<int>* start = nullptr;    // the cue-play start
  std::atomic<int>* started = nullptr;  // cleared when a recording is cued
  std::string ltc_path;                 // key path of the LTC ring
};

// Record timecode sources ("record_timecode_src").
enum tc_record_src { TC_REC_VITC = 0, TC_REC_LOCALTIME = 1, TC_REC_LTC = 2, TC_REC_CUSTOM = 3 };

// The playback timecode filter on the played service (the output consumer
// at every cue-play). src is "playback_timecode_src": 0 source position,
// 1 playlist position, 2 clip timecode + source position, 3 start + source
// position, 4 start + playlist position; any other value acts as 0.
// 0, or -12 when no filter could be made.
int filter_vitc_attach_playback(const tc_links& links, mlt_service service, int src);
// The record timecode filter chosen by "record_timecode_src" on the capture:
// 0 VITC, 1 LOCALTIME, 2 LTC; other values attach nothing. 0 or -12.
int filter_vitc_attach_record(const tc_links& links, mlt_service service, int src);
// The CUSTOM counter on the record-control producer, only when src is 3:
// timecode frames := start (below 1 as 0), one more every frame. 0 or -12.
int filter_vitc_attach_record2(const tc_links& links, mlt_service service, int src, int start);
// VANC pass-through from the nested capture frame. 0 or -12.
int filter_vanc_attach_record(mlt_service service);

// Registers the same filters by name for media documents, each keeping its
// own timecode: "vitc_playback" ("timecode_src"), "vitc_pass",
// "vitc_localtime", "vitc_ltc" ("ltc_path"), "vitc_custom" ("start"),
// "vanc_pass".
void vantrel_io_tc_register(mlt_repository repository);
