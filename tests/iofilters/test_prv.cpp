// Network preview through the stand-in runtime that records every call.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "filter_prv.h"
#include "mlt_fixture.h"
#include "prv_downscale.h"

namespace {
std::vector<std::string> read_lines(const std::string& path) {
  // A log that does not exist yet gives an empty list, which lets wait_for_lines poll before the
  // first record is written.
  std::ifstream in(path);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// "key=value" fields of a recorded line.
std::map<std::string, std::string> fields(const std::string& line) {
  // The first word goes under "kind", and later words without '=' are dropped. "video xres=480"
  // gives kind "video" and xres "480". Looking up a missing key with [] yields an empty string, so
  // an absent field fails its comparison.
  std::map<std::string, std::string> m;
  std::istringstream ss(line);
  std::string tok;
  ss >> tok;
  m["kind"] = tok;
  while (ss >> tok) {
    const size_t eq = tok.find('=');
    if (eq != std::string::npos) m[tok.substr(0, eq)] = tok.substr(eq + 1);
  }
  return m;
}

class PreviewTest : public testing::Test {
 protected:
  void SetUp() override {
    mlt_test_repository();
    log_path_ = dir_ / "ndi.log";
    setenv("NDI_RUNTIME_DIR_V3", FAKE_NDI_DIR, 1);
    setenv("FAKE_NDI_LOG", log_path_.c_str(), 1);
    // A delay or failure inherited from the shell would otherwise change tests that expect a
    // working runtime.
    unsetenv("FAKE_NDI_BLOCK_MS");
    unsetenv("FAKE_NDI_FAIL");
  }
  void TearDown() override {
    unsetenv("NDI_RUNTIME_DIR_V3");
    unsetenv("FAKE_NDI_LOG");
    unsetenv("FAKE_NDI_BLOCK_MS");
    unsetenv("FAKE_NDI_FAIL");
  }
  // Keeps the order of the log, so video[n] is the n-th picture sent.
  std::vector<std::map<std::string, std::string>> recorded(const char* kind) {
    std::vector<std::map<std::string, std::string>> out;
    for (const auto& l : read_lines(log_path_)) {
      auto f = fields(l);
      if (f["kind"] == kind) out.push_back(f);
    }
    return out;
  }
  TempDir dir_;
  std::string log_path_;
};

// A frame with a packed 4:2:2 picture: rows 4r carry Y 40, rows 4r + 2 Y 80
// (the rows the preview reads), the others 255; U 60 and V 200 on the read
// rows.
FramePtr pattern_frame(int width, int height) {
  // The preview's mean luma comes out at 60 only when rows of 40 and rows of 80 weigh the same.
  // Reading an odd row would pull in 255 and raise it.
  FramePtr f(mlt_frame_init(nullptr));
  const int size = width * height * 2;
  auto* img = static_cast<uint8_t*>(mlt_pool_alloc(size));
  for (int r = 0; r < height; r++) {
    uint8_t* row = img + size_t(r) * width * 2;
    const bool read = r % 2 == 0;
    for (int x = 0; x < width; x++) {
      row[2 * x] = read ? (r % 4 == 0 ? 40 : 80) : 255;
      // Two neighbouring pixels share their chroma: even x carries U, odd x carries V.
      row[2 * x + 1] = read ? ((x & 1) ? 200 : 60) : 0;
    }
  }
  // The frame takes over the buffer and frees it with the release function that matches
  // mlt_pool_alloc.
  mlt_frame_set_image(f.get(), img, size, mlt_pool_release);
  mlt_properties p = MLT_FRAME_PROPERTIES(f.get());
  // No producer made this frame, so its format and size have to be set by hand for
  // mlt_frame_get_image to report them with the picture.
  mlt_properties_set_int(p, "format", mlt_image_yuv422);
  mlt_properties_set_int(p, "width", width);
  mlt_properties_set_int(p, "height", height);
  return f;
}

FramePtr planar16_frame(int width, int height) {
  FramePtr f(mlt_frame_init(nullptr));
  const int size = mlt_image_format_size(mlt_image_yuv422p16, width, height, nullptr);
  auto* img = static_cast<uint16_t*>(mlt_pool_alloc(size));
  // Counted in 16-bit samples, not bytes. Each chroma plane has half the luma's samples: 414720
  // and 207360 for 720x576.
  const size_t luma = size_t(width) * height, chroma = luma / 2;
  // The low bytes differ from the high ones on purpose: a preview that took the wrong byte would
  // average 17, 34 and 51 instead of 106, 80 and 176.
  for (size_t i = 0; i < luma; i++) img[i] = 0x6A11;                  // Y high byte 106
  for (size_t i = 0; i < chroma; i++) img[luma + i] = 0x5022;         // U high byte 80
  for (size_t i = 0; i < chroma; i++) img[luma + chroma + i] = 0xB033;  // V high byte 176
  mlt_frame_set_image(f.get(), reinterpret_cast<uint8_t*>(img), size, mlt_pool_release);
  mlt_properties p = MLT_FRAME_PROPERTIES(f.get());
  mlt_properties_set_int(p, "format", mlt_image_yuv422p16);
  mlt_properties_set_int(p, "width", width);
  mlt_properties_set_int(p, "height", height);
  return f;
}

// Passes frame through the preview filter and asks for its picture.
void play(mlt_filter prv, mlt_frame frame, mlt_image_format format, int width, int height) {
  // Processing only prepares the frame; the preview gets its picture when the image is requested.
  // The format and size are local copies, so changes to them do not reach the caller.
  mlt_filter_process(prv, frame);
  uint8_t* img = nullptr;
  mlt_frame_get_image(frame, &img, &format, &width, &height, 0);
}

void wait_for_lines(const std::string& path, const char* kind, size_t n) {
  // Gives up after 200 polls of 10 ms, about two seconds, without reporting it. Callers must check
  // the number of records themselves.
  for (int i = 0; i < 200; i++) {
    size_t c = 0;
    for (const auto& l : read_lines(path)) c += l.rfind(kind, 0) == 0;
    if (c >= n) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

TEST(PreviewGeometryTest, SizesAndStrides) {
  // The preview is a quarter of the size each way. Its stride is two bytes a pixel rounded up to a
  // multiple of 256: 480 * 2 = 960 becomes 1024, and 180 * 2 = 360 becomes 512.
  const struct {
    int w, h, xres, yres, stride;
  } cases[] = {{1920, 1080, 480, 270, 1024}, {720, 576, 180, 144, 512}, {1280, 720, 320, 180, 768}};
  for (const auto& c : cases) {
    int x, y, s;
    prv_preview_geometry(c.w, c.h, &x, &y, &s);
    EXPECT_EQ(x, c.xres);
    EXPECT_EQ(y, c.yres);
    EXPECT_EQ(s, c.stride);
  }
}

TEST_F(PreviewTest, WithoutRuntimeThePreviewIsDisabled) {
  TempDir empty;
  setenv("NDI_RUNTIME_DIR_V3", empty.path().c_str(), 1);
  // Starts as a non-null value that is not dereferenced, so the check below proves that a failed
  // create writes nullptr.
  filter_prv_ctx* ctx = reinterpret_cast<filter_prv_ctx*>(0x1);
  EXPECT_LT(filter_prv_create(9000, &ctx), 0);
  EXPECT_EQ(ctx, nullptr);
  EXPECT_EQ(filter_prv_create(9000, nullptr), -22);
  EXPECT_EQ(filter_prv_destroy(nullptr), -22);
  auto profile = profile_named("atsc_1080i_50");
  ProducerPtr black(mlt_factory_producer(profile.get(), "color", "#000000"));
  EXPECT_EQ(filter_prv_attach(MLT_PRODUCER_SERVICE(black.get()), nullptr), -22);
  EXPECT_EQ(mlt_service_filter_count(MLT_PRODUCER_SERVICE(black.get())), 0);
}

TEST_F(PreviewTest, RuntimeFailuresAreReported) {
  const struct {
    const char* step;
    int result;
  } cases[] = {{"load", -2}, {"initialize", -2}, {"send_create", -14}};
  for (const auto& c : cases) {
    setenv("FAKE_NDI_FAIL", c.step, 1);
    filter_prv_ctx* ctx = nullptr;
    EXPECT_EQ(filter_prv_create(9000, &ctx), c.result) << c.step;
    EXPECT_EQ(ctx, nullptr);
  }
}

TEST_F(PreviewTest, SendsQuarterSizePicturesAndSound) {
  filter_prv_ctx* ctx = nullptr;
  // One context serves all three producers of this test, yet only one sender may be created for
  // it, as the "send_create" count shows.
  ASSERT_EQ(filter_prv_create(5555, &ctx), 0);
  auto hd = profile_named("atsc_1080i_50");
  ProducerPtr black(mlt_factory_producer(hd.get(), "color", "#000000"));
  mlt_service svc = MLT_PRODUCER_SERVICE(black.get());
  ASSERT_EQ(filter_prv_attach(svc, ctx), 0);
  mlt_filter prv = mlt_service_filter(svc, 0);
  for (int n = 0; n < 3; n++) {
    FramePtr f = pattern_frame(1920, 1080);
    play(prv, f.get(), mlt_image_yuv422, 1920, 1080);
    // The frame's own picture is left as it was.
    const uint8_t* img = static_cast<uint8_t*>(mlt_properties_get_data(MLT_FRAME_PROPERTIES(f.get()), "image", nullptr));
    // Row 2 still holds 80 and the unread row 1 still holds 255.
    EXPECT_EQ(img[2 * 1920 * 2 + 0], 80);
    EXPECT_EQ(img[1 * 1920 * 2 + 0], 255);
    // The preview skips pictures while an earlier send is running, so each one is awaited before
    // the next is played. Without this the count of four could fall short.
    wait_for_lines(log_path_, "video", size_t(n) + 1);
  }
  // Sound of a real tone, sent as interleaved 16-bit.
  {
    ProducerPtr tone(mlt_factory_producer(hd.get(), "tone", nullptr));
    mlt_properties_set(MLT_PRODUCER_PROPERTIES(tone.get()), "level", "-6");
    ASSERT_EQ(filter_prv_attach(MLT_PRODUCER_SERVICE(tone.get()), ctx), 0);
    // Only the sound of this frame is requested, so it adds no video record. At 25 frames a second
    // and 48000 Hz it holds 48000 / 25 = 1920 samples.
    FramePtr f = next_frame(tone.get());
    AudioBlock a = frame_audio(f.get(), mlt_audio_float, 2);
    EXPECT_EQ(a.samples, 1920);
  }
  // A PAL frame, a 16-bit planar one and one in a format the preview does
  // not scale.
  auto pal = profile_named("dv_pal");
  ProducerPtr pal_black(mlt_factory_producer(pal.get(), "color", "#000000"));
  ASSERT_EQ(filter_prv_attach(MLT_PRODUCER_SERVICE(pal_black.get()), ctx), 0);
  mlt_filter pal_prv = mlt_service_filter(MLT_PRODUCER_SERVICE(pal_black.get()), 0);
  FramePtr p16 = planar16_frame(720, 576);
  play(pal_prv, p16.get(), mlt_image_yuv422p16, 720, 576);
  wait_for_lines(log_path_, "video", 4);
  // The log is evaluated after this call because the "send_destroy" and "destroy" records are
  // written during shutdown.
  ASSERT_EQ(filter_prv_destroy(ctx), 0);

  auto create = recorded("send_create");
  ASSERT_EQ(create.size(), 1u);
  EXPECT_EQ(create[0]["name"], "VantrelIO_5555");
  EXPECT_EQ(create[0]["groups"], "(null)");
  EXPECT_EQ(create[0]["clock_video"], "0");
  auto video = recorded("video");
  ASSERT_EQ(video.size(), 4u);
  for (int n = 0; n < 3; n++) {
    auto v = video[size_t(n)];
    EXPECT_EQ(v["xres"], "480");
    EXPECT_EQ(v["yres"], "270");
    EXPECT_EQ(v["stride"], "1024");
    EXPECT_EQ(v["fourcc"], "UYVY");
    EXPECT_EQ(v["rate"], "25/1");
    EXPECT_EQ(v["progressive"], "1");
    EXPECT_EQ(v["aspect"], "1.7778");
    // Frame n + 1 at 25/1: (n + 1) * 10^7 / 25.
    EXPECT_EQ(v["timecode"], std::to_string((n + 1) * 400000));
    EXPECT_EQ(v["avg_y"], "60.000");
    EXPECT_EQ(v["avg_u"], "60.000");
    EXPECT_EQ(v["avg_v"], "200.000");
  }
  auto v = video[3];
  EXPECT_EQ(v["xres"], "180");
  EXPECT_EQ(v["yres"], "144");
  EXPECT_EQ(v["stride"], "512");
  EXPECT_EQ(v["avg_y"], "106.000");
  EXPECT_EQ(v["avg_u"], "80.000");
  EXPECT_EQ(v["avg_v"], "176.000");
  // This is the display aspect of PAL, 4:3. The ratio of the preview's pixels, 180 / 144, would be
  // 1.25.
  EXPECT_EQ(v["aspect"], "1.3333");
  // The frame count starts over for the PAL producer's filter, although it shares the context with
  // the first one.
  EXPECT_EQ(v["timecode"], "400000");
  auto audio = recorded("audio");
  ASSERT_EQ(audio.size(), 1u);
  EXPECT_EQ(audio[0]["rate"], "48000");
  EXPECT_EQ(audio[0]["channels"], "2");
  EXPECT_EQ(audio[0]["samples"], "1920");
  EXPECT_EQ(audio[0]["reference"], "0");
  // A level of -6 dB is a factor of about 0.501, and 0.501 * 32768 is roughly 16420, well within
  // the tolerance.
  EXPECT_NEAR(std::atoi(audio[0]["peak"].c_str()), 16384, 200);
  EXPECT_FALSE(recorded("send_destroy").empty());
  EXPECT_FALSE(recorded("destroy").empty());
}

TEST_F(PreviewTest, OtherFormatsLeaveTheBufferAsItWas) {
  filter_prv_ctx* ctx = nullptr;
  ASSERT_EQ(filter_prv_create(5556, &ctx), 0);
  auto hd = profile_named("atsc_1080i_50");
  ProducerPtr black(mlt_factory_producer(hd.get(), "color", "#000000"));
  ASSERT_EQ(filter_prv_attach(MLT_PRODUCER_SERVICE(black.get()), ctx), 0);
  mlt_filter prv = mlt_service_filter(MLT_PRODUCER_SERVICE(black.get()), 0);
  FramePtr f(mlt_frame_init(nullptr));
  const int size = 1920 * 1080 * 3;
  auto* img = static_cast<uint8_t*>(mlt_pool_alloc(size));
  // Filled with a non-zero value so that any byte copied into the preview would show in the
  // averages. The picture is still sent, only without content.
  std::memset(img, 200, size_t(size));
  mlt_frame_set_image(f.get(), img, size, mlt_pool_release);
  mlt_properties p = MLT_FRAME_PROPERTIES(f.get());
  mlt_properties_set_int(p, "format", mlt_image_rgb);
  mlt_properties_set_int(p, "width", 1920);
  mlt_properties_set_int(p, "height", 1080);
  play(prv, f.get(), mlt_image_rgb, 1920, 1080);
  wait_for_lines(log_path_, "video", 1);
  ASSERT_EQ(filter_prv_destroy(ctx), 0);
  auto video = recorded("video");
  ASSERT_EQ(video.size(), 1u);
  // Fresh buffers are zero and stay so.
  EXPECT_EQ(video[0]["avg_y"], "0.000");
  EXPECT_EQ(video[0]["avg_v"], "0.000");
}

TEST_F(PreviewTest, ASlowNetworkDropsPreviewFramesNotOutputFrames) {
  // Set before the context is created, so that the first send already blocks.
  setenv("FAKE_NDI_BLOCK_MS", "3000", 1);
  filter_prv_ctx* ctx = nullptr;
  ASSERT_EQ(filter_prv_create(5557, &ctx), 0);
  auto hd = profile_named("atsc_1080i_50");
  ProducerPtr black(mlt_factory_producer(hd.get(), "color", "#000000"));
  ASSERT_EQ(filter_prv_attach(MLT_PRODUCER_SERVICE(black.get()), ctx), 0);
  mlt_filter prv = mlt_service_filter(MLT_PRODUCER_SERVICE(black.get()), 0);
  // 25 frames paced at 40 ms: none may take anywhere near the 3 s send
  // (the bound leaves room for a loaded machine).
  auto next = std::chrono::steady_clock::now();
  std::chrono::steady_clock::duration worst{};
  for (int n = 0; n < 25; n++) {
    FramePtr f = pattern_frame(1920, 1080);
    // Only play is timed; building the test picture is left out of the measurement.
    const auto t0 = std::chrono::steady_clock::now();
    play(prv, f.get(), mlt_image_yuv422, 1920, 1080);
    worst = std::max(worst, std::chrono::steady_clock::now() - t0);
    // Deadlines advance from a fixed start, so a slow frame does not shift the ones after it. All
    // 25 frames span one second, less than a single send, which is why most must be skipped.
    next += std::chrono::milliseconds(40);
    std::this_thread::sleep_until(next);
  }
  EXPECT_LT(worst, std::chrono::milliseconds(2000));
  // Both counters have to be read before the context is destroyed.
  EXPECT_GT(filter_prv_skipped(ctx), 10u);
  EXPECT_LE(filter_prv_sent(ctx), 4u);
  ASSERT_EQ(filter_prv_destroy(ctx), 0);
  EXPECT_LT(recorded("video").size(), 10u);
}
}  // namespace
