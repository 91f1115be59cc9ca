// Recordings from the paced stand-in card: timecode barrier, file switch
// on a live input, and the end of a file at the stop.
#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <string>
#include <thread>

#include "core_record.h"
#include "tc25.h"
#include "test_record_fixture.h"
#include "test_support.h"

namespace {

class RecordDeck : public RecordTest {
 protected:
  void SetUp() override {
    RecordTest::SetUp();
    if (HasFatalFailure()) return;
    use("dv_pal", "TEST.mxf", "testdeck:0?vitc=09:59:58:00");
    mlt_properties_set(ctx_->settings, "record_timecode_src", "0");
  }
  // Mean luma of each of the last frames of a file (one value per frame).
  std::vector<double> luma_means(const std::string& path) {
    std::string out;
    run_program({"ffprobe", "-v", "error", "-f", "lavfi", "-i", "movie=" + path + ",signalstats", "-show_entries",
                 "frame_tags=lavfi.signalstats.YAVG", "-of", "default=nw=1:nk=1"},
                &out);
    std::vector<double> v;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) v.push_back(atof(line.c_str()));
    return v;
  }
};

TEST_F(RecordDeck, StopMidwayWritesOnlyCapturedFrames) {
  ASSERT_EQ(0, core_cue_record(ctx_, "mid", 0, 0, ""));
  ASSERT_EQ(0, core_record(ctx_));
  ASSERT_TRUE(wait_frames(20, 20000));
  ASSERT_EQ(0, core_stop(ctx_));
  auto y = luma_means(lib_path("mid.mxf"));
  ASSERT_GE(y.size(), 20u);
  for (size_t i = 0; i < y.size(); ++i) EXPECT_NEAR(y[0], y[i], 3.0) << "frame " << i << " of " << y.size();
}

// A barrier holds the file until the input's VITC reads it; it serves one
// recording only.
TEST_F(RecordDeck, TimecodeBarrierStartsTheFileAtItsFrameOnce) {
  mlt_properties_set(ctx_->settings, "vitc_in", "10000000");
  ASSERT_EQ(0, core_cue_record(ctx_, "bar", 0, 0, ""));
  EXPECT_STREQ("", mlt_properties_get(ctx_->settings, "vitc_in"));
  ASSERT_EQ(0, core_record(ctx_));
  // 09:59:58:00 to 10:00:00:00 is two seconds of input.
  ASSERT_TRUE(wait_frames(5, 20000));
  ASSERT_EQ(0, core_stop(ctx_));
  EXPECT_EQ("10:00:00:00", ffprobe_tag(lib_path("bar.mxf"), "timecode"));
  EXPECT_TRUE(wait_log("barrier resetted"));

  ASSERT_EQ(0, core_cue_record(ctx_, "nobar", 0, 0, ""));
  ASSERT_EQ(0, core_record(ctx_));
  ASSERT_TRUE(wait_frames(5, 20000));
  ASSERT_EQ(0, core_stop(ctx_));
  const std::string tag = ffprobe_tag(lib_path("nobar.mxf"), "timecode");
  EXPECT_EQ("09:59:5", tag.substr(0, 7)) << tag;
}

// On a live input the switch loses and doubles nothing: the second file
// starts at the frame after the last of the first.
TEST_F(RecordDeck, NextRecordContinuesTheTimecode) {
  ASSERT_EQ(0, core_cue_record(ctx_, "rec1", 0, 0, "c1"));
  // A capture may skip frames while it starts: the first file begins once
  // the input runs steadily.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  ASSERT_EQ(0, core_record(ctx_));
  ASSERT_TRUE(wait_frames(12, 20000));
  ASSERT_EQ(0, core_next_record(ctx_, "rec2", "c2"));
  EXPECT_EQ(1, calls("VantrelLib.LibRegisterItem", "rec1"));
  ASSERT_TRUE(wait_frames(12, 20000));
  ASSERT_EQ(0, core_stop(ctx_));
  EXPECT_EQ(1, calls("VantrelLib.LibRegisterItem", "rec2"));
  auto first = probe(lib_path("rec1.mxf"));
  ASSERT_FALSE(first.empty());
  const int tc1 = tc25_frames(ffprobe_tag(lib_path("rec1.mxf"), "timecode").c_str());
  const int tc2 = tc25_frames(ffprobe_tag(lib_path("rec2.mxf"), "timecode").c_str());
  ASSERT_GT(tc1, 0);
  EXPECT_EQ(tc1 + first[0].frames, tc2) << tc25_text(tc1, true) << " + " << first[0].frames;
}

// Paused, nothing reaches the running file: the switch still ends it, and
// the recording stays paused in the new file.
TEST_F(RecordDeck, NextRecordWhilePausedEndsTheFile) {
  ASSERT_EQ(0, core_cue_record(ctx_, "p1", 0, 0, ""));
  ASSERT_EQ(0, core_record(ctx_));
  ASSERT_TRUE(wait_frames(8, 20000));
  ASSERT_EQ(0, core_record_pause(ctx_, 1));
  const int before = settled_frames(10000);  // what was queued before the pause
  ASSERT_EQ(0, core_next_record(ctx_, "p2", ""));
  vantrel_status st;
  ASSERT_EQ(0, core_get_status(ctx_, &st));
  EXPECT_EQ(1, st.rec_paused);
  EXPECT_EQ("p2", st.name);
  EXPECT_EQ(1, calls("VantrelLib.LibRegisterItem", "p1"));
  ASSERT_EQ(0, core_record_pause(ctx_, 0));
  ASSERT_TRUE(wait_frames(8, 20000));
  ASSERT_EQ(0, core_stop(ctx_));
  EXPECT_EQ(before, probe(lib_path("p1.mxf"))[0].frames);
  const int tc1 = tc25_frames(ffprobe_tag(lib_path("p1.mxf"), "timecode").c_str());
  const int tc2 = tc25_frames(ffprobe_tag(lib_path("p2.mxf"), "timecode").c_str());
  EXPECT_GT(tc2, tc1 + before);  // the pause is not in either file
}

}  // namespace
