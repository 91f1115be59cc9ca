// What a stop or a file switch does to the library and to files already
// there: a cued recording of a new name is deleted, one of an existing item
// leaves it untouched, a recording over it replaces it once frames came.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core_lock.h"
#include "core_record.h"
#include "test_record_fixture.h"
#include "test_support.h"

namespace {

class RecordItems : public RecordTest {
 protected:
  void SetUp() override {
    RecordTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_FALSE(test_clip_100().empty());
    use("dv_pal", "TEST.mxf", "avformat:" + test_clip_100());
  }
};

TEST_F(RecordItems, CuedStopOfANewNameDeletesItThroughTheLibrary) {
  ASSERT_EQ(0, core_cue_record(ctx_, "fresh", 0, 10, ""));
  ASSERT_EQ(0, core_stop(ctx_));
  EXPECT_EQ(1, calls("VantrelLib.LibDeleteItem", "fresh"));
  EXPECT_EQ(0, calls("VantrelLib.LibRegisterItem"));
}

// An item the library knows, or a file the library does not know yet:
// either way the cue must not truncate it.
TEST_F(RecordItems, CuedStopLeavesAnExistingFileAsItWas) {
  struct Row {
    const char* name;
    bool known;
  };
  for (const Row& r : {Row{"old", true}, Row{"loose", false}}) {
    SCOPED_TRACE(r.name);
    const std::string path = lib_path(std::string(r.name) + ".mxf");
    write_file(path, read_file(test_clip_100()));
    if (r.known) lib_->add_item(r.name, path);
    ASSERT_EQ(0, core_cue_record(ctx_, r.name, 0, 10, ""));
    EXPECT_EQ(read_file(test_clip_100()), read_file(path));
    ASSERT_EQ(0, core_stop(ctx_));
    EXPECT_EQ(read_file(test_clip_100()), read_file(path));
    EXPECT_EQ(0, calls("VantrelLib.LibDeleteItem"));
    EXPECT_EQ(0, calls("VantrelLib.LibRegisterItem"));
  }
  auto files = lib_files();
  std::sort(files.begin(), files.end());
  EXPECT_EQ((std::vector<std::string>{"loose.mxf", "old.mxf"}), files);
}

TEST_F(RecordItems, RecordingOverAnExistingItemReplacesItAtStop) {
  const std::string path = lib_path("old.mxf");
  write_file(path, read_file(test_clip_100()));
  lib_->add_item("old", path);
  ASSERT_EQ(0, core_cue_record(ctx_, "old", 0, 12, "ck"));
  ASSERT_EQ(0, core_record(ctx_));
  ASSERT_TRUE(wait_frames(12, 60000));
  // Until the stop the item is the old one.
  EXPECT_EQ(read_file(test_clip_100()), read_file(path));
  ASSERT_EQ(0, core_stop(ctx_));
  EXPECT_EQ(1, calls("VantrelLib.LibRegisterItem", "old"));
  EXPECT_EQ(0, calls("VantrelLib.LibDeleteItem"));
  EXPECT_EQ(std::vector<std::string>{"old.mxf"}, lib_files());
  auto streams = probe(path);
  ASSERT_FALSE(streams.empty());
  EXPECT_EQ(12, streams[0].frames);
}

// A link planted at the name is replaced by the recording at the stop,
// never written through: what it points to stays as it was.
TEST_F(RecordItems, RecordingOverAPlantedLinkReplacesTheLink) {
  const std::string outside = lib_root_ + "/../outside.mxf";
  write_file(outside, "VICTIM");
  const std::string path = lib_path("planted.mxf");
  ASSERT_EQ(0, symlink(outside.c_str(), path.c_str()));
  ASSERT_EQ(0, core_cue_record(ctx_, "planted", 0, 12, ""));
  ASSERT_EQ(0, core_record(ctx_));
  ASSERT_TRUE(wait_frames(12, 60000));
  ASSERT_EQ(0, core_stop(ctx_));
  EXPECT_EQ("VICTIM", read_file(outside));
  struct stat st;
  ASSERT_EQ(0, lstat(path.c_str(), &st));
  EXPECT_TRUE(S_ISREG(st.st_mode));
  auto streams = probe(path);
  ASSERT_FALSE(streams.empty());
  EXPECT_EQ(12, streams[0].frames);
}

// A switch into an existing item records beside it too: replaced once
// frames came, left as it was (and not registered) when none did.
TEST_F(RecordItems, NextRecordIntoAnExistingItemReplacesItOnlyWithFrames) {
  struct Row {
    const char* name;
    bool paused;  // paused across the switch and the stop: nothing written
  };
  for (const Row& r : {Row{"kept", true}, Row{"replaced", false}}) {
    SCOPED_TRACE(r.name);
    const std::string path = lib_path(std::string(r.name) + ".mxf");
    write_file(path, read_file(test_clip_100()));
    lib_->add_item(r.name, path);
    const std::string first = std::string("before_") + r.name;
    ASSERT_EQ(0, core_cue_record(ctx_, first.c_str(), 0, 40, ""));
    ASSERT_EQ(0, core_record(ctx_));
    ASSERT_TRUE(wait_frames(5, 60000));
    if (r.paused) {
      ASSERT_EQ(0, core_record_pause(ctx_, 1));
    }
    ASSERT_EQ(0, core_next_record(ctx_, r.name, ""));
    if (!r.paused) {
      ASSERT_TRUE(wait_frames(5, 60000));
    }
    ASSERT_EQ(0, core_stop(ctx_));
    if (r.paused) {
      EXPECT_EQ(read_file(test_clip_100()), read_file(path));
      EXPECT_EQ(0, calls("VantrelLib.LibRegisterItem", r.name));
    } else {
      EXPECT_NE(read_file(test_clip_100()), read_file(path));
      EXPECT_EQ(1, calls("VantrelLib.LibRegisterItem", r.name));
      EXPECT_GE(probe(path)[0].frames, 5);
    }
    EXPECT_EQ(0, calls("VantrelLib.LibDeleteItem"));
  }
  auto files = lib_files();
  std::sort(files.begin(), files.end());
  EXPECT_EQ((std::vector<std::string>{"before_kept.mxf", "before_replaced.mxf", "kept.mxf", "replaced.mxf"}), files);
}

// The capture runs on across the switch: the two files share the limit
// without a frame lost or written twice, and the first is registered at
// the switch.
TEST_F(RecordItems, NextRecordSwitchesFilesWithoutLosingFrames) {
  ASSERT_EQ(0, core_cue_record(ctx_, "rec1", 0, 80, "c1"));
  ASSERT_EQ(0, core_record(ctx_));
  ASSERT_TRUE(wait_frames(10, 60000));
  ASSERT_EQ(0, core_next_record(ctx_, "rec2", "c2"));
  EXPECT_EQ(1, calls("VantrelLib.LibRegisterItem", "rec1"));
  EXPECT_EQ(0, calls("VantrelLib.LibRegisterItem", "rec2"));
  vantrel_status st;
  ASSERT_EQ(0, core_get_status(ctx_, &st));
  EXPECT_EQ(IO_RECORDING, st.status);
  EXPECT_EQ("rec2", st.name);
  EXPECT_EQ("c2", st.cookie);
  EXPECT_EQ("c2", ctx_->core->record_cookie);
  EXPECT_TRUE(wait_log("over limit (80) dropped", 60000));
  const int second = settled_frames(10000);
  ASSERT_EQ(0, core_stop(ctx_));
  EXPECT_EQ(1, calls("VantrelLib.LibRegisterItem", "rec2"));
  auto first = probe(lib_path("rec1.mxf")), next = probe(lib_path("rec2.mxf"));
  ASSERT_FALSE(first.empty());
  ASSERT_FALSE(next.empty());
  EXPECT_EQ(second, next[0].frames);
  EXPECT_EQ(80, first[0].frames + next[0].frames);
  EXPECT_GE(first[0].frames, 10);
}

// The switch refuses a failing library look-up and the recording goes on.
TEST_F(RecordItems, FailedSwitchKeepsTheRunningFile) {
  ASSERT_EQ(0, core_cue_record(ctx_, "rec1", 0, 30, "c1"));
  ASSERT_EQ(0, core_record(ctx_));
  lib_->fail("VantrelLib.LibBasenameItem", -5);
  lib_->add_item("bad", lib_path("bad.mxf"));
  EXPECT_EQ(-5, core_next_record(ctx_, "bad", "c2"));
  vantrel_status st;
  ASSERT_EQ(0, core_get_status(ctx_, &st));
  EXPECT_EQ(IO_RECORDING, st.status);
  EXPECT_EQ("rec1", st.name);
  ASSERT_TRUE(wait_frames(30, 60000));
  ASSERT_EQ(0, core_stop(ctx_));
  EXPECT_EQ(30, probe(lib_path("rec1.mxf"))[0].frames);
}

TEST_F(RecordItems, TenBitPresetRecordsSixteenBitPictures) {
  for (auto& m : ctx_->modes) {
    if (m.name == "dv_pal") m.presets = {{"TEST.mxf", "8", 0}, {"TEST10.mxf", "10", IO_PRESET_10BITS}};
  }
  struct Row {
    const char* enc;
    int bitdepth;
    const char* image_format;
  };
  for (const Row& r : {Row{"TEST10.mxf", 10, "yuv422p16"}, Row{"TEST.mxf", 8, ""}}) {
    SCOPED_TRACE(r.enc);
    mlt_properties_set(ctx_->settings, "enc", r.enc);
    ASSERT_EQ(0, core_cue_record(ctx_, "deep", 0, 10, ""));
    EXPECT_EQ(r.bitdepth, mlt_properties_get_int(ctx_->settings, "record_bitdepth"));
    {
      EngineLock lk(ctx_);
      const char* format = mlt_properties_get(MLT_CONSUMER_PROPERTIES(ctx_->core->consumer), "mlt_image_format");
      EXPECT_EQ(std::string(r.image_format), format ? format : "");
    }
    ASSERT_EQ(0, core_stop(ctx_));
  }
  EXPECT_TRUE(wait_log("core_recording_item_new: will set mlt_image_format=yuv422p16"));
}

}  // namespace
