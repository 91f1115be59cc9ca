// A limit beyond the producer length MLT would otherwise clamp a recording
// to (15000 frames): every frame up to the limit is written.
#include <gtest/gtest.h>

#include <string>

#include "core_record.h"
#include "test_record_fixture.h"

namespace {

TEST_F(RecordTest, LimitBeyondTheDefaultLengthIsWrittenWhole) {
  // A small picture from a generated source, as fast as it encodes.
  use("qcif_pal", "TEST.mxf", "color:black");
  ASSERT_EQ(0, core_cue_record(ctx_, "long", 0, 15010, ""));
  ASSERT_EQ(0, core_record(ctx_));
  ASSERT_TRUE(wait_frames(15010, 170000)) << core_record_frames_written(ctx_);
  ASSERT_EQ(0, core_stop(ctx_));
  auto streams = probe(lib_path("long.mxf"));
  ASSERT_FALSE(streams.empty());
  EXPECT_EQ(15010, streams[0].frames);
}

}  // namespace
