// Records the channel engine exchanges with its callers.
#pragma once
#include <string>

// One clip as a caller asks for it.
struct vantrel_io_clip_t {
  std::string name;          // library media name
  int in = 0;                // first frame to play
  int dur = 0;               // frames to play; the entry ends at in + dur - 1
  std::string overlay_name;  // empty for none
  std::string overlay_pos;   // [LCR][TMB]
  std::string cookie;        // the caller's own text, reported back
  std::string amap;          // audio map, empty for none
};

// One playlist entry as read back.
struct vantrel_playlist_item {
  vantrel_io_clip_t clip;
  int length = 0;
  int pos = 0;
  int start = 0;
  int idx = 0;
  int repeat = 0;
};

struct vantrel_status {
  int result = 0;
  int status = 0;
  std::string name;
  std::string cookie;
  int loop = 0;
  int clip_length = 0;
  int clip_in = 0;
  int clip_dur = 0;
  int clip_pos = 0;
  int clip_start = 0;
  int clip_idx = 0;
  int playlist_gen = 0;
  int playlist_dur = 0;
  int playlist_pos = 0;
  int playlist_count = 0;
  double playlist_speed = 0.0;
  int rec_paused = 0;
  int tc_frames = 0;
  int tc_src = 0;
};
