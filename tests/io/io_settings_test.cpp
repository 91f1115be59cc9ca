// The settings file and the preset tree of the mode table.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "fileio.h"
#include "io_settings.h"
#include "log.h"
#include "utils.h"

namespace {

// Reads the whole file as it stands. A file that can't be opened gives an empty string, so a
// missing file shows up as a failed comparison in the test.
std::string read_file(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Gives each test a temporary directory of its own for the log, the settings file and the preset
// tree. SetUp makes the context but loads no settings: a test first lays out its files, then calls
// the settings functions itself.
class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vantrel-iosettings-XXXXXX";
    // mkdtemp writes the final name over the X's, so the template has to be a writable array and
    // not a string literal.
    dir_ = mkdtemp(tmpl);
    log_set_echo(0);
    log_open((dir_ + "/io.log").c_str(), 86400);
    ASSERT_EQ(0, io_ctx_new(&ctx_));
    ctx_->settings_path = dir_ + "/settings.txt";
  }
  void TearDown() override {
    // The settings go before the context that holds them, and the log is closed before the
    // directory it lies in is removed.
    settings_close(ctx_);
    utils_ctx_free(&ctx_);
    log_close();
    utils_rmdir_r(dir_.c_str());
  }
  // Opens the log again after the read, so the test can go on logging and TearDown finds an open
  // log to close.
  std::string log_text() {
    log_close();  // flushes the writer
    std::string t = read_file(dir_ + "/io.log");
    log_open((dir_ + "/io.log").c_str(), 86400);
    return t;
  }
  // exe/presets/_modes/<mode>/<link> -> ../../<target>
  void add_preset(const std::string& mode, const std::string& link, const std::string& target, const std::string& body) {
    std::string modes = dir_ + "/exe/presets/_modes/" + mode;
    utils_mkdir_p(modes, 0755);
    utils_mkdir_p(dir_ + "/exe/presets/files", 0755);
    utils_atomic_write(dir_ + "/exe/presets/files/" + target, body);
    // The link is relative to its own directory. From _modes/dv_pal/alpha, ../../files/Alpha.mxf
    // climbs to presets and ends at presets/files/Alpha.mxf. A failed assertion here leaves this
    // helper alone; the calling test runs on.
    ASSERT_EQ(0, symlink(("../../files/" + target).c_str(), (modes + "/" + link).c_str()));
  }
  std::string dir_;
  io_ctx* ctx_ = nullptr;
};

// Compares the whole file, so the order of the keys and the last newline count too. No mode table
// is loaded here, which is why enc is the fixed name and not a preset's.
TEST_F(SettingsTest, FreshFileHoldsTheThirteenDefaults) {
  ASSERT_EQ(0, settings_init(ctx_));
  EXPECT_EQ(
      "VantrelIO=v1.2-1001-g93a5c2c\nmode=atsc_1080i_50\nenc=XDCAMHD422.mxf\nplayback_consumer_buffer=10\n"
      "playback_consumer_prefill=10\nplayback_consumer_preroll=12\nrecord_channels_conf=0\n"
      "record_producer_buffer=50\nrecord_channels_map=01234567\nplayback_osd=\nkeyer=0\n"
      "record_timecode_src=0\nplayback_timecode_src=0\n",
      read_file(ctx_->settings_path));
  EXPECT_NE(std::string::npos, log_text().find("settings_init: creating default settings"));
}

TEST_F(SettingsTest, InitialisedFileStaysByteIdentical) {
  // The body has a comment, a blank line, an old version and few of the keys. None of that may be
  // tidied or completed on disk. The file is read after settings_close, so a write at closing
  // would show as well.
  std::string body = "# kept\nVantrelIO=old\nmode=dv_pal\n\nenc=X.mxf\n";
  ASSERT_EQ(0, utils_atomic_write(ctx_->settings_path, body));
  ASSERT_EQ(0, settings_init(ctx_));
  EXPECT_STREQ("dv_pal", mlt_properties_get(ctx_->settings, "mode"));
  EXPECT_EQ(0, mlt_properties_get_int(ctx_->settings, "keyer"));
  settings_close(ctx_);
  EXPECT_EQ(body, read_file(ctx_->settings_path));
}

TEST_F(SettingsTest, DefaultEncodingIsRowZerosFirstPreset) {
  // The links are made in the order b, a, so A.mxf can come first by sorting alone. The modes are
  // loaded before settings_init, which takes the default encoding from them.
  add_preset("atsc_1080i_50", "b", "B.mxf", "meta.preset.name=Bee\n");
  add_preset("atsc_1080i_50", "a", "A.mxf", "meta.preset.name=Ay\n");
  ASSERT_EQ(0, settings_init_modes_from(ctx_, dir_ + "/exe/"));
  ASSERT_EQ(0, settings_init(ctx_));
  EXPECT_STREQ("A.mxf", mlt_properties_get(ctx_->settings, "enc"));
}

TEST_F(SettingsTest, PresetsAreSortedFlaggedAndNamedByTheirTarget) {
  add_preset("dv_pal", "beta", "Beta.mxf", "meta.preset.name=Beta preset\nmeta.preset.nvenc=1\n");
  // The value is 0, yet the preset is expected to carry IO_PRESET_10BITS below: the property's
  // presence sets the flag, not its value.
  add_preset("dv_pal", "alpha", "Alpha.mxf", "meta.preset.name=Alpha preset\nmeta.preset.10bits=0\n");
  add_preset("dv_pal", "gamma", "Gamma.mxf", "vcodec=mpeg2video\n");
  // Neither entry is a link, so neither becomes a preset. The plain file is named in the log,
  // while the dot file is passed over in silence.
  utils_atomic_write(dir_ + "/exe/presets/_modes/dv_pal/plain", "meta.preset.name=x\n");
  utils_atomic_write(dir_ + "/exe/presets/_modes/dv_pal/.hidden", "meta.preset.name=x\n");
  add_preset("dv_pal_wide", "only", "Wide.mxf", "meta.preset.name=Wide\nmeta.preset.10bits=1\nmeta.preset.nvenc=1\n");
  ASSERT_EQ(0, settings_init_modes_from(ctx_, dir_ + "/exe/"));

  const auto& pal = ctx_->modes[1].presets;
  ASSERT_EQ(3u, pal.size());
  EXPECT_EQ("Alpha.mxf", pal[0].name);
  EXPECT_EQ("Alpha preset", pal[0].desc);
  EXPECT_EQ(IO_PRESET_10BITS, pal[0].flags);
  EXPECT_EQ("Beta.mxf", pal[1].name);
  EXPECT_EQ(IO_PRESET_NVENC, pal[1].flags);
  EXPECT_EQ("Gamma.mxf", pal[2].name);
  EXPECT_EQ(0, pal[2].flags);
  EXPECT_NE(std::string::npos, pal[2].desc.find("_modes/dv_pal/gamma"));  // no name: the link's path
  // Each row keeps its own list.
  ASSERT_EQ(1u, ctx_->modes[2].presets.size());
  EXPECT_EQ(IO_PRESET_10BITS | IO_PRESET_NVENC, ctx_->modes[2].presets[0].flags);
  EXPECT_EQ(IO_PRESET_10BITS, settings_preset_flags(ctx_, "dv_pal", "Alpha.mxf"));
  // Wide.mxf exists, but under dv_pal_wide: the look-up stays within the given mode, and an
  // unknown mode gives the same -2.
  EXPECT_EQ(-2, settings_preset_flags(ctx_, "dv_pal", "Wide.mxf"));
  EXPECT_EQ(-2, settings_preset_flags(ctx_, "no_mode", "Alpha.mxf"));
  std::string log = log_text();
  EXPECT_NE(std::string::npos, log.find("settings_init_modes: file(" + dir_ + "/exe/presets/_modes/dv_pal/plain) is not symlink"));
  EXPECT_EQ(std::string::npos, log.find(".hidden"));
  EXPECT_NE(std::string::npos, log.find("preset file " + dir_ + "/exe/presets/_modes/dv_pal/../../files/Gamma.mxf has no meta.preset.name property"));
  // No directory was made for dv_ntsc. That is logged and the load still returns 0.
  EXPECT_NE(std::string::npos, log.find("failed to open dir " + dir_ + "/exe/presets/_modes/dv_ntsc"));
}

TEST_F(SettingsTest, ModeDirectoryKeepsAtMostSixtyTwoPresets) {
  for (int i = 0; i < 63; ++i) {
    char name[16];
    // The number is padded to two digits so that sorting by name is sorting by number: of p00 to
    // p62, the first 62 end at p61 and p62 is the one left out.
    snprintf(name, sizeof name, "p%02d", i);
    add_preset("dv_ntsc", name, std::string(name) + ".mxf", "meta.preset.name=x\n");
  }
  ASSERT_EQ(0, settings_init_modes_from(ctx_, dir_ + "/exe/"));
  ASSERT_EQ(62u, ctx_->modes[3].presets.size());
  EXPECT_EQ("p61.mxf", ctx_->modes[3].presets.back().name);
  EXPECT_NE(std::string::npos, log_text().find("[p62] skipped"));
}

TEST_F(SettingsTest, NoModesTreeLeavesEveryModeEmpty) {
  EXPECT_EQ(-2, settings_init_modes_from(ctx_, dir_ + "/"));
  for (const auto& m : ctx_->modes) EXPECT_TRUE(m.presets.empty());
  EXPECT_NE(std::string::npos, log_text().find("settings_init_modes: failed to find _modes dir"));
  // The table's ten rows are there without a preset tree; the tree fills just their preset lists.
  ASSERT_EQ(10u, ctx_->modes.size());
  EXPECT_EQ("atsc_1080i_5994", ctx_->modes[9].name);
  EXPECT_EQ("AUDIO ONLY", ctx_->modes[8].desc);
}

}  // namespace
