// Shared set-up of the timecode tests: MLT started once per process with
// the timecode filters and the "tcsource" test producer registered, RAII for
// the handles, temporary key paths whose rings are removed afterwards.
#pragma once
#include <framework/mlt.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "filter_vitc.h"
#include "mlt_handles.h"
#include "test_support.h"  // TempDir, run_program, program_output


// The engine's timecode members as the filters see them.
struct EngineTimecode {
  std::atomic<int> frames{0}, start{0}, started{0};
  tc_links links(const std::string& ltc_path = "") {
    tc_links l;
    l.frames = &frames;
    l.start = &start;
    l.started = &started;
    l.ltc_path = ltc_path;
    return l;
  }
};
// The frame's "meta.attr.vitc.markup", "<none>" without one.
std::string markup(mlt_frame frame);

mlt_repository tc_test_repository();
// 720x576 at 25 frames per second.
ProfilePtr tc_test_profile();

// "tcsource": a capture stand-in whose frames carry what a card's frames
// carry, read by the record filters through the "consumer" producer.
// Its argument holds "key=value" pairs joined by commas, read at every
// frame (position p):
//   "arrived_us"  -> frame "arrived" = arrived_us + p * 40000 (unset: none)
//   "vitc_start"  -> "meta.attr.vitc.markup" of vitc_start + p (unset: none)
//   "vanc_cnt"    -> "meta.attr.vanc.cnt" (unset: none), with packet i
//                    holding "vanc_<i>_size" bytes (value i + 1) stored
//                    but announcing "vanc_<i>_announce" (default: the size),
//                    line 9 + i, did 0x41, sdid 0x07 + i.
ProducerPtr tcsource_new(mlt_profile profile, const std::string& config);
// The record capture as the engine builds it around a card: MLT's
// "consumer" producer on "tcsource:<config>".
ProducerPtr capture_new(mlt_profile profile, const std::string& config);

FramePtr next_frame(mlt_service service);

// A key path for a ring (an empty file); the ring's segment is removed with it.
class RingPath {
 public:
  RingPath();
  ~RingPath();
  const char* c_str() const { return path_.c_str(); }
  const std::string& path() const { return path_; }
  // True when a segment with the ring's key exists.
  bool segment_exists() const;

 private:
  void remove_segment() const;
  TempDir dir_;
  std::string path_;
};


// Writes source through an "avformat" consumer into an MXF file (MPEG-2,
// PCM), not in real time, until the source ends; prepare sees the consumer
// before it starts. False when the consumer cannot be made or does not end
// within a minute.
bool write_mxf(mlt_profile profile, mlt_service source, const std::string& path,
               const std::function<void(mlt_consumer)>& prepare = {});
// The "timecode" tags of the file (format and streams), one a line.
std::string file_timecodes(const std::string& path);
// Video frames of the file, counted by decoding.
std::string file_video_frames(const std::string& path);
