// The record bit depth follows the 10-bit flag of the mode's preset.
#include <gtest/gtest.h>

#include "core_record_bitdepth.h"
#include "io_engine_fixture.h"

namespace {

// Gives the dv_pal mode four presets, then selects a mode and preset through the settings for each
// row and expects the same depth as return value and as the stored "record_bitdepth".
TEST_F(EngineTest, RecordBitdepthFollowsThePresetFlag) {
  io_mode* pal = nullptr;
  // Taken by reference, so that pal points into the engine's own mode list and the presets set
  // below are seen by the call.
  for (auto& m : ctx_->modes) {
    if (m.name == "dv_pal") pal = &m;
  }
  ASSERT_NE(nullptr, pal);
  pal->presets = {{"EIGHT.mxf", "8 bits", 0}, {"TEN.mxf", "10 bits", IO_PRESET_10BITS},
                  {"NV.mxf", "nvenc", IO_PRESET_NVENC}, {"BOTH.mxf", "both", IO_PRESET_NVENC | IO_PRESET_10BITS}};
  struct Row {
    const char* mode;
    const char* enc;
    int bitdepth;
  };
  // The flag counts in combination too: BOTH.mxf gives 10. An unknown preset name gives 8, as does
  // TEN.mxf under a mode other than dv_pal.
  const Row rows[] = {{"dv_pal", "TEN.mxf", 10}, {"dv_pal", "EIGHT.mxf", 8}, {"dv_pal", "NV.mxf", 8},
                      {"dv_pal", "BOTH.mxf", 10}, {"dv_pal", "MISSING.mxf", 8}, {"atsc_1080i_50", "TEN.mxf", 8}};
  for (const Row& r : rows) {
    mlt_properties_set(ctx_->settings, "mode", r.mode);
    mlt_properties_set(ctx_->settings, "enc", r.enc);
    EXPECT_EQ(r.bitdepth, core_sync_record_bitdepth(ctx_)) << r.mode << " " << r.enc;
    EXPECT_EQ(r.bitdepth, mlt_properties_get_int(ctx_->settings, "record_bitdepth"));
  }
  EXPECT_TRUE(wait_log("core_sync_record_bitdepth: record_bitdepth=10"));
  EXPECT_EQ(-22, core_sync_record_bitdepth(nullptr));
}

}  // namespace
