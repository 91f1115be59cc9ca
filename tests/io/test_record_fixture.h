// The engine recording in the test process: the real clip builder and
// recording, the library stub on loopback with its root in a temporary
// folder, test presets beside the test program, ffprobe on the results.
#pragma once
#include <string>
#include <vector>

#include "test_clip_fixture.h"

// 100 frames 720x576 of black with a white band on rows 100-149 and
// 2-channel tone: a picture whose rows show any vertical move or scale.
const std::string& test_clip_band();

struct probed_stream {
  std::string type;  // "video" or "audio"
  int channels = 0;
  int width = 0, height = 0;
  int frames = 0;  // counted packets
};

class RecordTest : public ClipTest {
 protected:
  void SetUp() override;
  void TearDown() override;  // shows the engine's log when the test failed

  // Mode, encoding and capture device for the next cue.
  void use(const std::string& mode, const std::string& enc, const std::string& device);
  // Waits until the file consumer has written frames (or the time is out).
  bool wait_frames(int frames, int timeout_ms);
  // Waits until the count of written frames stays put for a moment.
  int settled_frames(int timeout_ms);
  std::string lib_path(const std::string& name) const { return lib_root_ + "/" + name; }
  std::vector<std::string> lib_files() const;  // names in the library root, hidden ones too
  int calls(const std::string& method, const std::string& first = "");

  static std::vector<probed_stream> probe(const std::string& path);
  static std::string ffprobe_tag(const std::string& path, const std::string& tag);

  std::string lib_root_;
};
