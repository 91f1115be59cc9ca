// Keeps the process-wide timecode mode across one parse: a reader may switch
// the mode for its own file (a playlist's timescale, a format's frame rate),
// and the next file of a long-running converter must start from the mode
// that was set before.
#pragma once
#include "tc_timecode.h"

class TcModeGuard {
 public:
  TcModeGuard() : saved_(tc_getmode()) {}
  ~TcModeGuard() { tc_setmode(saved_); }
  TcModeGuard(const TcModeGuard&) = delete;
  TcModeGuard& operator=(const TcModeGuard&) = delete;

 private:
  int saved_;
};
