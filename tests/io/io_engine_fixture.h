// An engine inside the test process: its record, settings in a temporary
// directory, MLT with testdeck loaded, and a clip builder that opens the
// clip name as a file.
#pragma once
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core.h"
#include "core_hooks.h"
#include "io_ctx.h"
#include "test_support.h"  // TempDir, run_program, program_output

// Media made once per process with ffmpeg (lavfi): 100 frames of testsrc
// 720x576 at 25 fps with 2-channel pcm_s16le, in MXF.
const std::string& test_clip_100();


class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // The log so far (the writer thread is given time to catch up).
  std::string log_text();
  bool wait_log(const std::string& needle, int timeout_ms = 3000);
  // Reads testdeck's JSON lines.
  std::vector<std::string> deck_lines(const std::string& path);
  // Polls the engine until the playlist position reaches pos.
  bool wait_position(int pos, int timeout_ms);
  // A file output goes on through the still at a clip's end: once the file
  // has grown twice more, the clip's last frame is out.
  bool wait_file_past_end(const std::string& path, int timeout_ms = 30000);

  vantrel_io_clip_t clip(const std::string& name, int in, int dur, const std::string& cookie = "");

  std::string dir_;
  io_ctx* ctx_ = nullptr;
  bool core_up_ = false;
};
