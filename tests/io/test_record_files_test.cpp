// Recordings written to files and what the library hears about them:
// frame limits, channel layouts, the IMX picture, items that already exist.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "core_lock.h"
#include "core_record.h"
#include "test_record_fixture.h"
#include "test_support.h"

namespace {

std::string param(const RpcStub::Call& call, int index) {
  XrEnv env;
  xmlrpc_value* v = nullptr;
  xmlrpc_array_read_item(env.get(), call.params.get(), index, &v);
  if (env.failed() || !v) return "";
  XrValue owned(v);
  XrStr s;
  xmlrpc_read_string(env.get(), v, s.out());
  return env.failed() ? "" : s.c_str();
}

class RecordFiles : public RecordTest {
 protected:
  // Cue, record until the file consumer has written frames, stop.
  void record(const std::string& name, int limit) {
    ASSERT_EQ(0, core_cue_record(ctx_, name.c_str(), 0, limit, "ck"));
    ASSERT_EQ(0, core_record(ctx_));
    ASSERT_TRUE(wait_frames(limit, 60000)) << core_record_frames_written(ctx_);
    ASSERT_EQ(0, core_stop(ctx_));
  }
};

TEST_F(RecordFiles, LimitedRecordingWritesExactlyItsFramesAndRegisters) {
  ASSERT_FALSE(test_clip_100().empty());
  use("dv_pal", "TEST.mxf", "avformat:" + test_clip_100());
  mlt_properties_set(ctx_->settings, "record_channels_conf", "0");
  ASSERT_EQ(0, core_cue_record(ctx_, "rec1", 0, 50, "c1"));
  ASSERT_EQ(0, core_record(ctx_));
  ASSERT_TRUE(wait_frames(50, 60000));
  // The source has 100 frames: the rest are dropped, each with a line.
  EXPECT_TRUE(wait_log("over limit (50) dropped", 20000));
  vantrel_status st;
  ASSERT_EQ(0, core_get_status(ctx_, &st));
  EXPECT_EQ(50, st.clip_pos);
  EXPECT_EQ(50, st.clip_dur);
  EXPECT_EQ("rec1", st.name);
  EXPECT_EQ("c1", st.cookie);
  EXPECT_EQ(0, calls("VantrelLib.LibRegisterItem"));
  ASSERT_EQ(0, core_stop(ctx_));

  auto lookups = lib_->calls_of("VantrelLib.LibBasenameItem");
  ASSERT_EQ(1u, lookups.size());
  EXPECT_EQ("(ss)", lookups[0].types);
  EXPECT_EQ("rec1", param(lookups[0], 0));
  EXPECT_EQ("mxf", param(lookups[0], 1));
  EXPECT_EQ(1, calls("VantrelLib.LibRegisterItem", "rec1"));
  EXPECT_EQ(0, calls("VantrelLib.LibDeleteItem"));
  EXPECT_EQ(std::vector<std::string>{"rec1.mxf"}, lib_files());

  auto streams = probe(lib_path("rec1.mxf"));
  ASSERT_EQ(2u, streams.size());
  EXPECT_EQ("video", streams[0].type);
  EXPECT_EQ(50, streams[0].frames);
  EXPECT_EQ("audio", streams[1].type);
  EXPECT_EQ(1, streams[1].channels);
}

// Each layout row gives its audio streams; the IMX and XDCAM encodings
// choose their own row whatever the setting.
TEST_F(RecordFiles, ChannelLayoutRowsBecomeAudioStreams) {
  ASSERT_FALSE(test_clip_100().empty());
  struct Row {
    const char* mode;
    const char* enc;
    const char* conf;
    std::vector<int> channels;  // per audio stream
    int width, height;
  };
  const Row rows[] = {
      {"dv_pal", "TEST.mxf", "3", {2, 2}, 720, 576},
      {"dv_pal", "TEST.mxf", "9", {1}, 720, 576},  // outside the table: row 0
      {"dv_pal", "IMX50.mxf", "3", {8}, 720, 608},
      {"atsc_1080i_50", "XDCAMHD422.mxf", "3", {1, 1, 1, 1, 1, 1, 1, 1}, 1920, 1080},
  };
  int n = 0;
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.enc) + " conf " + r.conf);
    use(r.mode, r.enc, "avformat:" + test_clip_100());
    mlt_properties_set(ctx_->settings, "record_channels_conf", r.conf);
    const std::string name = "row" + std::to_string(n++);
    ASSERT_NO_FATAL_FAILURE(record(name, 5));
    auto streams = probe(lib_path(name + ".mxf"));
    ASSERT_FALSE(streams.empty());
    EXPECT_EQ("video", streams[0].type);
    EXPECT_EQ(5, streams[0].frames);
    EXPECT_EQ(r.width, streams[0].width);
    EXPECT_EQ(r.height, streams[0].height);
    std::vector<int> channels;
    for (const auto& s : streams) {
      if (s.type == "audio") channels.push_back(s.channels);
    }
    EXPECT_EQ(r.channels, channels);
  }
  EXPECT_TRUE(wait_log("record_channels_conf=[9] out of range, using 0"));
}

// The recorded IMX picture is the source with 32 black lines on top, not
// scaled to the taller frame.
TEST_F(RecordFiles, ImxRecordingPadsThirtyTwoBlackLinesAboveTheSource) {
  ASSERT_FALSE(test_clip_band().empty());
  use("dv_pal", "IMX50.mxf", "avformat:" + test_clip_band());
  ASSERT_NO_FATAL_FAILURE(record("imx", 3));
  auto decode = [&](const std::string& in, const std::string& out) {
    return run_program({"ffmpeg", "-v", "error", "-y", "-i", in, "-frames:v", "1", "-f", "rawvideo", "-pix_fmt",
                        "yuv422p", out});
  };
  const std::string rec = dir_ + "/rec.yuv", src = dir_ + "/src.yuv";
  ASSERT_EQ(0, decode(lib_path("imx.mxf"), rec));
  ASSERT_EQ(0, decode(test_clip_band(), src));
  const std::string r = read_file(rec), s = read_file(src);
  const int w = 720, cw = 360;
  ASSERT_EQ(static_cast<size_t>(w * 608 * 2), r.size());
  ASSERT_EQ(static_cast<size_t>(w * 576 * 2), s.size());
  // Mean of one row of a plane (offset of the plane, its width).
  auto row_mean = [](const std::string& img, size_t plane, int width, int row) {
    long sum = 0;
    for (int x = 0; x < width; ++x) sum += static_cast<unsigned char>(img[plane + size_t(row) * width + x]);
    return static_cast<double>(sum) / width;
  };
  const size_t r_u = size_t(w) * 608, r_v = r_u + size_t(cw) * 608;
  for (int y = 0; y < 32; ++y) {
    EXPECT_NEAR(16.0, row_mean(r, 0, w, y), 2.0) << "row " << y;
    EXPECT_NEAR(128.0, row_mean(r, r_u, cw, y), 2.0) << "row " << y;
    EXPECT_NEAR(128.0, row_mean(r, r_v, cw, y), 2.0) << "row " << y;
  }
  // The capture and encoder chain lets white come out a little darker;
  // every row must still be bright or dark exactly where the source's is.
  int differing = 0;
  for (int y = 0; y < 576; ++y) {
    const double rec_y = row_mean(r, 0, w, y + 32), src_y = row_mean(s, 0, w, y);
    if ((rec_y > 128) != (src_y > 128) || std::abs(rec_y - src_y) > 20.0) ++differing;
  }
  EXPECT_EQ(0, differing);
  EXPECT_GT(row_mean(r, 0, w, 32 + 120), 200.0);  // the band, moved down by 32 rows only
  EXPECT_LT(row_mean(r, 0, w, 32 + 160), 40.0);
}

// The custom counter starts at the cue's start and counts the frames
// delivered to the file; the status reports it while recording.
TEST_F(RecordFiles, CustomTimecodeCountsFromTheCueStart) {
  ASSERT_FALSE(test_clip_100().empty());
  use("dv_pal", "TEST.mxf", "avformat:" + test_clip_100());
  mlt_properties_set(ctx_->settings, "record_timecode_src", "3");
  ASSERT_EQ(0, core_cue_record(ctx_, "custom", 90000, 50, ""));
  ASSERT_EQ(0, core_record(ctx_));
  ASSERT_TRUE(wait_frames(50, 60000));
  vantrel_status st;
  ASSERT_EQ(0, core_get_status(ctx_, &st));
  EXPECT_EQ(3, st.tc_src);
  EXPECT_EQ(90050, st.tc_frames);
  ASSERT_EQ(0, core_stop(ctx_));
  EXPECT_EQ("01:00:00:00", ffprobe_tag(lib_path("custom.mxf"), "timecode"));
}

}  // namespace
