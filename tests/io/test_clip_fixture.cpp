/*
 * Makes the clip tests' media with ffmpeg on first use and runs the engine against a library stub.
 * Each media function keeps its path in a function static, so ffmpeg runs once per process and a
 * failed run leaves an empty string for later callers too. A global environment opens the client
 * before the tests and closes it after them, while SetUp gives each test its own stub and points
 * the engine context at it.
 */
#include "test_clip_fixture.h"

#include <chrono>
#include <cstdlib>
#include <thread>

#include "core_clip.h"
#include "core_lock.h"
#include "utils.h"
#include "vantrel_transport.h"

namespace {

std::string media_dir() {
  static std::string dir = [] {
    char tmpl[] = "/tmp/vantrel-clipmedia-XXXXXX";
    const char* d = mkdtemp(tmpl);
    // Static because the captureless atexit handler can't hold a local. It is built before the
    // handler is registered, so the handler runs before it is destroyed.
    static std::string made = d ? d : "";
    atexit([] { utils_rmdir_r(made.c_str()); });
    return made;
  }();
  return dir;
}

// The process-wide client the engine's library calls go through; stopped
// at exit before the stub.
class ClientEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { ASSERT_EQ(0, vantrel_init("io_clip_test", "0")); }
  void TearDown() override { vantrel_cleanup(); }
};
const auto* const kClientEnv = ::testing::AddGlobalTestEnvironment(new ClientEnvironment);

}  // namespace

const std::string& test_clip_silent_tone() {
  static std::string path = [] {
    std::string p = media_dir() + "/silent_tone.mxf";
    // The pan keeps channel 0 present but scales it to zero, and copies the mono sine to channel
    // 1.
    int r = run_program({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=720x576:rate=25:duration=2",
                         "-f", "lavfi", "-i", "sine=frequency=1000:sample_rate=48000:duration=2", "-filter_complex",
                         "[1:a]pan=stereo|c0=0*c0|c1=c0[a]", "-map", "0:v", "-map", "[a]", "-c:v", "mpeg2video",
                         "-q:v", "4", "-c:a", "pcm_s16le", p});
    return r == 0 ? p : std::string();
  }();
  return path;
}

const std::string& test_clip_two_tones() {
  static std::string path = [] {
    std::string p = media_dir() + "/two_tones.mxf";
    // The join order sets the channels: input 1 (440 Hz) goes left, input 2 (1000 Hz) right.
    int r = run_program({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=720x576:rate=25:duration=2",
                         "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=2", "-f", "lavfi", "-i",
                         "sine=frequency=1000:sample_rate=48000:duration=2", "-filter_complex",
                         "[1:a][2:a]join=inputs=2:channel_layout=stereo[a]", "-map", "0:v", "-map", "[a]", "-c:v",
                         "mpeg2video", "-q:v", "4", "-c:a", "pcm_s16le", p});
    return r == 0 ? p : std::string();
  }();
  return path;
}

const std::string& test_overlay_png() {
  static std::string path = [] {
    std::string p = media_dir() + "/overlay.png";
    // The colour source has no end of its own, so the frame limit is what stops ffmpeg.
    int r = run_program({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "color=c=red:size=200x100", "-frames:v",
                         "1", "-pix_fmt", "rgba", p});
    return r == 0 ? p : std::string();
  }();
  return path;
}

void ClipTest::SetUp() {
  EngineTest::SetUp();
  // A failed ASSERT in the base SetUp returns only from that function.
  if (HasFatalFailure()) return;
  lib_ = std::make_unique<LibStub>();
  ASSERT_TRUE(lib_->rpc().running());
  ctx_->lib_url = lib_->url();
  core_clip_register();
}

void ClipTest::TearDown() {
  // The engine goes down first, while the stub its lib_url points at still exists.
  EngineTest::TearDown();
  lib_.reset();
}

mlt_producer ClipTest::entry_producer(int idx) {
  EngineLock lk(ctx_);
  if (!ctx_->core->playlist) return nullptr;
  mlt_playlist_clip_info info;
  if (mlt_playlist_get_clip_info(ctx_->core->playlist, &info, idx) != 0 || !info.producer) return nullptr;
  // Playlist entries are cuts, so this steps to the producer beneath. The pointer is borrowed and
  // outlives the lock here.
  return mlt_producer_cut_parent(info.producer);
}

void ClipTest::play_to_file(const std::string& out, int frames) {
  ASSERT_EQ(0, core_play(ctx_, 1.0));
  // Positions count from 0, so 50 frames end at 49.
  ASSERT_TRUE(wait_position(frames - 1, 30000));
  ASSERT_TRUE(wait_file_past_end(out));
  ASSERT_EQ(0, core_stop(ctx_));
}
