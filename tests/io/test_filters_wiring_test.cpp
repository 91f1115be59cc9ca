// The filters wired into the engine, seen from its outputs: the tee copy in
// an MXF file read by ffprobe, the network preview through the stand-in NDI
// runtime, and the OSD with its level bars on testdeck's frame records.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core.h"
#include "core_clip_pad.h"
#include "core_filters_wiring.h"
#include "core_hooks.h"
#include "io_engine_fixture.h"
#include "io_settings.h"
#include "log.h"
#include "test_support.h"
#include "utils.h"

namespace {

// Black 720x576 pictures at 25 fps with a 1 kHz tone of the given peak on
// both channels (or silence), 2-channel pcm_s16le in MXF.
std::string make_black_clip(const std::string& dir, const char* name, double peak) {
  const std::string path = dir + "/" + name;
  char tone[96];
  std::snprintf(tone, sizeof tone, "aevalsrc=%g*sin(2*PI*1000*t):s=48000:d=3", peak);
  int r = run_program({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "color=black:s=720x576:r=25:d=3", "-f", "lavfi",
                       "-i", tone, "-filter_complex", "[1:a]pan=stereo|c0=c0|c1=c0[a]", "-map", "0:v", "-map", "[a]",
                       "-c:v", "mpeg2video", "-q:v", "4", "-c:a", "pcm_s16le", path});
  return r == 0 ? path : std::string();
}

// A number array of testdeck's JSON line ("luma" or "peak").
std::vector<double> numbers_of(const std::string& line, const std::string& key) {
  std::vector<double> out;
  std::smatch m;
  if (!std::regex_search(line, m, std::regex("\"" + key + "\":\\[([^\\]]*)\\]"))) return out;
  std::stringstream ss(m[1].str());
  std::string v;
  while (std::getline(ss, v, ',')) out.push_back(std::atof(v.c_str()));
  return out;
}

class FiltersWiringTest : public EngineTest {
 protected:
  // The base fixture starts an engine without preview; these tests start
  // their own with the options under test.
  void SetUp() override {
    EngineTest::SetUp();
    core_release(ctx_);
    core_up_ = false;
    core_filters_install(core_hooks_get());
    unsetenv("NDI_RUNTIME_DIR_V3");
    unsetenv("FAKE_NDI_LOG");
  }
  void TearDown() override {
    EngineTest::TearDown();
    unsetenv("NDI_RUNTIME_DIR_V3");
    unsetenv("FAKE_NDI_LOG");
  }

  void start(const std::string& device, const std::string& mode = "dv_pal") {
    ctx_->video_device = device;
    mlt_properties_set(ctx_->settings, "mode", mode.c_str());
    ASSERT_EQ(0, core_init(ctx_));
    core_up_ = true;
    core_filters_install(core_hooks_get());
    core_hooks_get().build_clip = [](io_ctx* ctx, const vantrel_io_clip_t& c, mlt_producer* out) {
      mlt_producer p = mlt_factory_producer(ctx->core->producer_profile, nullptr, c.name.c_str());
      if (!p) return -2;
      // As the engine's clip builder does: silence in the channels the
      // clip does not have.
      core_clip_attach_pad(p, core_clip_native_channels(p));
      core_set_object_cookie(MLT_PRODUCER_SERVICE(p), c.name.c_str(), c.cookie.c_str());
      *out = p;
      return 0;
    };
  }

  // Cue, insert path, play until position until is reached, stop.
  void play(const std::string& path, int dur, int until) {
    ASSERT_EQ(0, core_cue_play(ctx_, 0)) << log_text();
    vantrel_io_clip_t c = clip(path, 0, dur, "c1");
    ASSERT_EQ(0, core_playlist_insert2(ctx_, 0, c));
    ASSERT_EQ(0, core_play(ctx_, 1.0));
    // Generous: a loaded machine decodes and encodes slowly under the sanitizers.
    if (!wait_position(until, 60000)) {
      vantrel_status st;
      core_get_status(ctx_, &st);
      ADD_FAILURE() << "position " << st.playlist_pos << " of " << until << "\n" << log_text();
    }
    ASSERT_EQ(0, core_stop(ctx_));
  }

  std::string file_text(const std::string& path) { return read_file(path); }
};

TEST_F(FiltersWiringTest, TeeWritesTheProfileCopyOfThePlayedFrames) {
  ASSERT_FALSE(test_clip_100().empty());
  const std::string profile = dir_ + "/tee_pal";
  const std::string preset = dir_ + "/tee_mxf";
  write_file(profile,
             "description=tee\nframe_rate_num=25\nframe_rate_den=1\nwidth=720\nheight=576\nprogressive=0\n"
             "sample_aspect_num=16\nsample_aspect_den=15\ndisplay_aspect_num=4\ndisplay_aspect_den=3\ncolorspace=601\n");
  write_file(preset, "f=mxf\nvcodec=mpeg2video\nqscale=4\nacodec=pcm_s16le\nar=48000\n");
  const std::string target = dir_ + "/tee.mxf";
  ctx_->tee_profile = profile;
  ctx_->tee_preset = preset;
  ctx_->tee_target = target;
  ASSERT_NO_FATAL_FAILURE(start("testdeck"));
  ASSERT_NO_FATAL_FAILURE(play(test_clip_100(), 60, 55));

  std::string out;
  ASSERT_EQ(0, run_program({"ffprobe", "-v", "error", "-count_frames", "-show_entries",
                            "stream=codec_type,width,height,channels,sample_rate,nb_read_frames", "-of", "flat", target},
                           &out));
  EXPECT_NE(std::string::npos, out.find("codec_type=\"video\"")) << out;
  EXPECT_NE(std::string::npos, out.find("width=720")) << out;
  EXPECT_NE(std::string::npos, out.find("height=576")) << out;
  EXPECT_NE(std::string::npos, out.find("channels=2")) << out;
  EXPECT_NE(std::string::npos, out.find("sample_rate=\"48000\"")) << out;
  const std::regex read_frames("nb_read_frames=\"(\\d+)\"");
  int frames = 0;
  for (std::sregex_iterator it(out.begin(), out.end(), read_frames), end; it != end; ++it)
    frames = std::max(frames, std::atoi((*it)[1].str().c_str()));
  EXPECT_GE(frames, 40) << out;  // the played frames, less any copies dropped on a busy machine
}

struct PreviewCase {
  const char* name;
  bool runtime;  // NDI_RUNTIME_DIR_V3 names the stand-in
  int disable;
  bool sends;
  const char* log_line;
};
void PrintTo(const PreviewCase& c, std::ostream* os) { *os << c.name; }

// One engine per case and process: MLT 7.12 does not always survive being
// closed and started again in one process.
class PreviewWiringTest : public FiltersWiringTest, public ::testing::WithParamInterface<PreviewCase> {};

TEST_P(PreviewWiringTest, PreviewFollowsTheRuntimeAndTheSwitch) {
  ASSERT_FALSE(test_clip_100().empty());
  const PreviewCase& k = GetParam();
  const std::string ndi_log = dir_ + "/ndi.log";
  setenv("NDI_RUNTIME_DIR_V3", k.runtime ? FAKE_NDI_DIR : "/nonexistent", 1);
  setenv("FAKE_NDI_LOG", ndi_log.c_str(), 1);
  ctx_->port = 8123;
  ctx_->disable_ndi_prv = k.disable;
  ASSERT_NO_FATAL_FAILURE(start("testdeck"));
  // Playout goes on whatever the preview does.
  ASSERT_NO_FATAL_FAILURE(play(test_clip_100(), 30, 20));
  core_release(ctx_);
  core_up_ = false;

  const std::string sent = file_text(ndi_log);
  if (k.sends) {
    EXPECT_NE(std::string::npos, sent.find("send_create name=VantrelIO_8123")) << sent;
    EXPECT_NE(std::string::npos, sent.find("video xres=180 yres=144 stride=512 fourcc=UYVY rate=25/1")) << sent;
    EXPECT_NE(std::string::npos, sent.find("audio rate=48000")) << sent;
    EXPECT_NE(std::string::npos, sent.find("send_destroy")) << sent;
  } else {
    EXPECT_EQ(std::string::npos, sent.find("video ")) << sent;
  }
  if (k.log_line) {
    EXPECT_NE(std::string::npos, log_text().find(k.log_line)) << log_text();
    EXPECT_NE(std::string::npos, log_text().find("core_init: filter_prv_create failed")) << log_text();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Runtime, PreviewWiringTest,
    ::testing::Values(PreviewCase{"StandInRuntime", true, 0, true, nullptr},
                      PreviewCase{"SwitchedOff", true, 1, false, nullptr},
                      PreviewCase{"NoRuntime", false, 0, false,
                                  "filter_prv_create: dlopen(/nonexistent/libndi.so.3) failed: r="}),
    [](const ::testing::TestParamInfo<PreviewCase>& info) { return std::string(info.param.name); });

TEST_F(FiltersWiringTest, OsdAndLevelBarsShowOnTheOutput) {
  const std::string tone = make_black_clip(dir_, "tone.mxf", 0.5);
  const std::string silence = make_black_clip(dir_, "silence.mxf", 0.0);
  ASSERT_FALSE(tone.empty());
  ASSERT_FALSE(silence.empty());
  ASSERT_NO_FATAL_FAILURE(start("testdeck:" + dir_ + "/deck.jsonl"));

  // testdeck's record of frame 30 of a clip, with the given OSD (the
  // output runs a buffer behind the playlist position).
  auto record = [&](const std::string& clip_path, const char* osd) {
    mlt_properties_set(ctx_->settings, "playback_osd", osd);
    unlink((dir_ + "/deck.jsonl").c_str());
    play(clip_path, 75, 60);
    std::vector<std::string> lines = deck_lines(dir_ + "/deck.jsonl");
    for (const std::string& l : lines) {
      if (l.find("\"pos\":30,") != std::string::npos) return l;
    }
    return std::string();
  };
  const std::string plain_line = record(tone, "");
  const std::string tone_line = record(tone, "FULL");
  const std::vector<double> plain = numbers_of(plain_line, "luma");
  const std::vector<double> full_tone = numbers_of(tone_line, "luma");
  const std::vector<double> full_silence = numbers_of(record(silence, "FULL"), "luma");
  ASSERT_EQ(4u, plain.size());
  ASSERT_EQ(4u, full_tone.size()) << log_text();
  ASSERT_EQ(4u, full_silence.size());
  for (double v : plain) EXPECT_NEAR(16.0, v, 1.0);
  // Texts (top) and label pictures change the black picture ...
  EXPECT_GT(full_silence[0], plain[0] + 1.0);
  // ... and the meter lights two bars over rows 180-552 for the tone
  // (bands 1 and 2 of four are rows 144-431), none for silence.
  EXPECT_GT(full_tone[1], full_silence[1] + 0.5);
  EXPECT_GT(full_tone[2], full_silence[2] + 0.5);
  // The meter measures the stereo clip as it is and leaves the sound
  // alone: the card still gets the tone on two channels and six silent.
  const std::vector<double> plain_peaks = numbers_of(plain_line, "peak");
  const std::vector<double> tone_peaks = numbers_of(tone_line, "peak");
  ASSERT_EQ(8u, plain_peaks.size());
  ASSERT_EQ(8u, tone_peaks.size());
  for (size_t c = 0; c < 8; c++) {
    EXPECT_NEAR(c < 2 ? 16384 : 0, tone_peaks[c], 300) << "channel " << c;
    EXPECT_NEAR(plain_peaks[c], tone_peaks[c], 300) << "channel " << c;
  }
  EXPECT_NE(std::string::npos, log_text().find("osd_attach: mode_name=[dv_pal], osd_name=[FULL]"));
}

}  // namespace
