// The recording's state machine and the refusals before anything is built.
#include <gtest/gtest.h>

#include "core_record.h"
#include "test_record_fixture.h"

namespace {

vantrel_status status_of(io_ctx* ctx) {
  vantrel_status st;
  core_get_status(ctx, &st);
  return st;
}

TEST_F(RecordTest, WrongStatesAreRefused) {
  ASSERT_FALSE(test_clip_100().empty());
  use("dv_pal", "TEST.mxf", "avformat:" + test_clip_100());
  // Idle: record and pause answer a wrong state with -14, while core_next_record answers with -22.
  // The same pair of codes comes back in the later states.
  EXPECT_EQ(-14, core_record(ctx_));
  EXPECT_EQ(-14, core_record_pause(ctx_, 1));
  EXPECT_EQ(-22, core_next_record(ctx_, "x", "c"));
  EXPECT_TRUE(wait_log("core_next_record: not in a recording state"));

  ctx_->video_device = "null";  // playing out to the clip would overwrite it
  ASSERT_EQ(0, core_cue_play(ctx_, 0));
  EXPECT_EQ(-22, core_next_record(ctx_, "x", "c"));
  EXPECT_EQ(-14, core_record(ctx_));
  ctx_->video_device = "avformat:" + test_clip_100();

  // Cued straight from the cued playout, with no stop between them.
  ASSERT_EQ(0, core_cue_record(ctx_, "rec1", 0, 10, "ck"));
  vantrel_status st = status_of(ctx_);
  EXPECT_EQ(IO_RECORD_CUED, st.status);
  // A cued recording already reports itself as paused, and core_record clears that. Pausing is
  // still refused until it runs, as the -14 below shows.
  EXPECT_EQ(1, st.rec_paused);
  EXPECT_EQ("rec1", st.name);
  EXPECT_EQ("ck", st.cookie);
  EXPECT_EQ(1.0, st.playlist_speed);
  EXPECT_EQ(-14, core_record_pause(ctx_, 1));
  EXPECT_EQ(-22, core_next_record(ctx_, "x", "c"));

  ASSERT_EQ(0, core_record(ctx_));
  st = status_of(ctx_);
  EXPECT_EQ(IO_RECORDING, st.status);
  EXPECT_EQ(0, st.rec_paused);
  // The refused second start leaves the recording running, which the pause calls after it depend
  // on.
  EXPECT_EQ(-14, core_record(ctx_));
  // Any non-zero value pauses, and the status reports it as 1 rather than 7.
  EXPECT_EQ(0, core_record_pause(ctx_, 7));
  EXPECT_EQ(1, status_of(ctx_).rec_paused);
  EXPECT_EQ(0, core_record_pause(ctx_, 0));
  EXPECT_EQ(0, status_of(ctx_).rec_paused);
  ASSERT_EQ(0, core_stop(ctx_));
  EXPECT_EQ(IO_IDLE, status_of(ctx_).status);
}

// Refusals leave the engine idle and ask the library nothing.
TEST_F(RecordTest, BadEncodingOrModeIsRefusedBeforeTheLibrary) {
  ASSERT_FALSE(test_clip_100().empty());
  struct Row {
    const char* mode;
    const char* enc;
    int result;
  };
  // An encoding with a slash, a dot name or an empty one gives -22. The last row has a usable
  // encoding, so its -14 comes from the mode alone.
  const Row rows[] = {{"dv_pal", "../TEST.mxf", -22}, {"dv_pal", "a/b", -22}, {"dv_pal", ".", -22},
                      {"dv_pal", "..", -22},          {"dv_pal", "", -22},    {"no_such_mode", "TEST.mxf", -14}};
  for (const Row& r : rows) {
    use(r.mode, r.enc, "avformat:" + test_clip_100());
    EXPECT_EQ(r.result, core_cue_record(ctx_, "rec1", 0, 10, "")) << r.mode << " [" << r.enc << "]";
    // Checked after each row, since the next cue has to start from idle as well.
    EXPECT_EQ(IO_IDLE, status_of(ctx_).status);
  }
  // Counted once after the loop, so a single look-up by any of the six rows would fail it. The
  // empty folder at the end shows in the same way that no row left a file behind.
  EXPECT_EQ(0, calls("VantrelLib.LibBasenameItem"));
  EXPECT_TRUE(wait_log("core_recording_item_new: encoding [a/b] refused"));
  EXPECT_TRUE(wait_log("core_cue_record: mlt_profile_init(no_such_mode) failed"));
  EXPECT_TRUE(lib_files().empty());
}

// A library failure other than "not found" prevents the cue.
TEST_F(RecordTest, LibraryFailurePreventsTheCue) {
  ASSERT_FALSE(test_clip_100().empty());
  use("dv_pal", "TEST.mxf", "avformat:" + test_clip_100());
  // Set before the cue, which makes the look-up. The item is added too, so the name is one the
  // library knows and the failure can't be taken for a missing item.
  lib_->fail("VantrelLib.LibBasenameItem", -13);
  lib_->add_item("taken", lib_path("taken.mxf"));
  // The library's -13 is not handed on: the cue returns its own -22, and the log line tells which
  // call failed. A file switch differs, as core_next_record returns the library's code itself.
  EXPECT_EQ(-22, core_cue_record(ctx_, "taken", 0, 10, ""));
  EXPECT_EQ(IO_IDLE, status_of(ctx_).status);
  EXPECT_TRUE(wait_log("core_recording_item_new: vantrel_lib_basename_item failed, object_name=[taken]"));
}

}  // namespace
