// The network preview shows the capture while recording, unless switched
// off; the stand-in runtime records what it was sent.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "core_filters_wiring.h"
#include "core_record.h"
#include "test_record_fixture.h"
#include "test_support.h"

namespace {

class RecordPreview : public RecordTest {
 protected:
  // The variables belong to the whole process and would otherwise reach later tests.
  void TearDown() override {
    RecordTest::TearDown();
    unsetenv("NDI_RUNTIME_DIR_V3");
    unsetenv("FAKE_NDI_LOG");
  }
};

TEST_F(RecordPreview, CaptureReachesThePreviewUnlessSwitchedOff) {
  struct Case {
    int disable;
    bool sends;
  };
  for (const Case& k : {Case{0, true}, Case{1, false}}) {
    SCOPED_TRACE(k.disable);
    // One log for each case, so the second can't find the first one's video lines.
    const std::string ndi_log = dir_ + "/ndi" + std::to_string(k.disable) + ".log";
    setenv("NDI_RUNTIME_DIR_V3", FAKE_NDI_DIR, 1);
    setenv("FAKE_NDI_LOG", ndi_log.c_str(), 1);
    // The engine again, with the preview sender made at its start.
    core_release(ctx_);
    // Cleared until core_init has succeeded, so an assertion that leaves the test early doesn't
    // leave the flag claiming a running engine.
    core_up_ = false;
    core_filters_install(core_hooks_get());
    ctx_->port = 8124;
    ctx_->disable_ndi_prv = k.disable;
    ASSERT_EQ(0, core_init(ctx_));
    core_up_ = true;

    use("dv_pal", "TEST.mxf", "testdeck:0");
    const std::string name = "prv" + std::to_string(k.disable);
    // With limit 0 the recording runs until the stop, so the file may hold more than the 10 frames
    // waited for.
    ASSERT_EQ(0, core_cue_record(ctx_, name.c_str(), 0, 0, ""));
    ASSERT_EQ(0, core_record(ctx_));
    ASSERT_TRUE(wait_frames(10, 20000));
    ASSERT_EQ(0, core_stop(ctx_));
    // The next round releases the context again before its core_init, so core_release has to
    // accept a second call.
    core_release(ctx_);
    core_up_ = false;

    const std::string sent = read_file(ndi_log);
    if (k.sends) {
      EXPECT_NE(std::string::npos, sent.find("send_create name=VantrelIO_8124")) << sent;
      // A quarter of 720x576 each way. A UYVY row of 180 pixels takes 360 bytes, so the stride of
      // 512 includes padding.
      EXPECT_NE(std::string::npos, sent.find("video xres=180 yres=144 stride=512 fourcc=UYVY rate=25/1")) << sent;
    } else {
      // Only picture lines are ruled out; the space keeps the match to lines that describe a
      // frame.
      EXPECT_EQ(std::string::npos, sent.find("video ")) << sent;
    }
    EXPECT_GE(probe(lib_path(name + ".mxf"))[0].frames, 10);
  }
}

}  // namespace
