// The engine in the test process with the real clip builder and the
// library stub on loopback, plus the media the clip tests make once.
#pragma once
#include <memory>
#include <string>

#include "io_engine_fixture.h"
#include "lib_stub.h"

// 50 frames of testsrc 720x576 with channel 0 silent and channel 1 a tone.
const std::string& test_clip_silent_tone();
// 50 frames of testsrc 720x576 with a 440 Hz tone on channel 0 and a
// 1000 Hz tone on channel 1.
const std::string& test_clip_two_tones();
// A 200x100 opaque red RGBA PNG.
const std::string& test_overlay_png();

class ClipTest : public EngineTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  // The parent producer of playlist entry idx (null when none).
  mlt_producer entry_producer(int idx);
  // Plays the playlist through the "avformat" file consumer to its end.
  void play_to_file(const std::string& out, int frames);

  std::unique_ptr<LibStub> lib_;
};
