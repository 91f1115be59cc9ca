// IMX crop and pad on real pictures in every layout the framework hands out.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "image_planes.h"
#include "imx.h"
#include "mlt_fixture.h"

namespace {
// A lossless clip: the top 32 lines white above a test pattern. A still
// clip repeats its first picture, so any of its frames stands for another.
std::string make_clip(const TempDir& dir, const char* name, int height, bool white_top, bool still = false) {
  // The clip lands in the caller's TempDir, so the returned path is good only as long as that
  // directory lives.
  const std::string path = dir / name;
  // One second at 25 frames per second gives 25 frames, more than the first few that the tests
  // read.
  std::string graph = "testsrc=s=720x" + std::to_string(height) + ":r=25:d=1";
  // Trim keeps the first frame and loop repeats it 24 times, 25 frames in all. Setpts then
  // renumbers them, so frame 5 sits at 5/25 = 0.2 s.
  if (still) graph += ",trim=end_frame=1,loop=loop=24:size=1:start=0,setpts=N/25/TB";
  if (white_top) graph += ",drawbox=x=0:y=0:w=720:h=32:color=white:t=fill";
  // EXPECT rather than ASSERT, because googletest's ASSERT macros return without a value and
  // cannot stand in a function that returns a string.
  EXPECT_EQ(run_program({"ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i", graph, "-c:v", "ffv1", "-pix_fmt",
                         "yuv422p", path}),
            0);
  return path;
}

// The fields hold what the request came back with, not what was asked for. The bytes are a copy,
// so they outlive the frame they came from, and they stay empty when there was no image.
struct Picture {
  std::vector<uint8_t> bytes;
  mlt_image_format format = mlt_image_none;
  int width = 0, height = 0;
};

// Takes the next frame of the producer, so each call moves it on by one. The wanted format and
// size go in through the same fields that carry the result out, which lets a test ask for 576
// lines and then check the height it got.
Picture picture_of(mlt_producer producer, mlt_image_format format, int width, int height) {
  FramePtr f = next_frame(producer);
  Picture p;
  p.format = format;
  p.width = width;
  p.height = height;
  uint8_t* img = frame_image(f.get(), &p.format, &p.width, &p.height);
  // The length comes from the delivered format and size, since those describe the buffer. The copy
  // must be made here, before f gives up the frame on return.
  if (img) p.bytes.assign(img, img + mlt_image_format_size(p.format, p.width, p.height, nullptr));
  return p;
}

// Average of the first byte of every sample of plane k over picture rows
// [first, first + count) (for 16-bit samples the high byte).
double plane_average(const Picture& p, size_t k, int first, int count) {
  const auto planes = image_planes_of(p.format, p.width, p.height);
  const image_plane& pl = planes.at(k);
  // Packed yuv422 alternates luma and chroma bytes, so a step of 2 reads luma alone. In yuv422p16
  // the same step moves from one two-byte sample to the next.
  const int step = p.format == mlt_image_yuv422 ? 2 : (p.format == mlt_image_yuv422p16 ? 2 : 1);
  // On a little-endian machine the high byte of a 16-bit sample is its second, so white 0xEB00
  // counts as 235 and compares with 8-bit levels.
  const int offset = p.format == mlt_image_yuv422p16 ? 1 : 0;
  double sum = 0;
  long n = 0;
  for (int r = first / pl.row_divisor; r < (first + count) / pl.row_divisor; r++)
    for (int x = offset; x < pl.stride; x += step) {
      sum += p.bytes[pl.offset + size_t(r) * pl.stride + size_t(x)];
      n++;
    }
  // An empty range gives 0 instead of a division by zero.
  return n ? sum / double(n) : 0;
}

// The layouts the framework's file producer really delivers here; 16-bit
// planar pictures are made by hand below.
const mlt_image_format kFormats[] = {mlt_image_yuv422, mlt_image_yuv420p};

// A frame holding a 16-bit planar 4:2:2 picture: a ramp per plane, the top
// 32 lines white.
FramePtr p16_frame(int height) {
  mlt_test_repository();
  FramePtr f(mlt_frame_init(nullptr));
  const int size = mlt_image_format_size(mlt_image_yuv422p16, 720, height, nullptr);
  // Pool memory must go back through mlt_pool_release, the destructor handed to the frame below; a
  // plain free or delete would not match.
  auto* buf = static_cast<uint8_t*>(mlt_pool_alloc(size));
  const auto planes = image_planes_of(mlt_image_yuv422p16, 720, height);
  for (size_t k = 0; k < planes.size(); k++)
    for (int r = 0; r < planes[k].rows; r++)
      for (int x = 0; x < planes[k].stride / 2; x++) {
        // White is 235 << 8 in luma and 128 << 8 in chroma. Below it, row 40, sample 10 of plane 1
        // is 40 * 131 + 70 + 1000 = 6310. Neighbouring rows, samples and planes differ, so a
        // shifted or swapped copy shows up. Larger sums wrap at 16 bits.
        const uint16_t v = r < 32 ? (k == 0 ? 0xEB00 : 0x8000) : uint16_t((r * 131 + x * 7 + int(k) * 1000) & 0xffff);
        std::memcpy(buf + planes[k].offset + size_t(r) * planes[k].stride + size_t(x) * 2, &v, 2);
      }
  // From here the frame owns the buffer and releases it, so buf must not be freed by hand.
  mlt_frame_set_image(f.get(), buf, size, mlt_pool_release);
  mlt_properties p = MLT_FRAME_PROPERTIES(f.get());
  // A bare frame knows nothing of its picture's layout; these three properties tell later users
  // how to read the buffer.
  mlt_properties_set_int(p, "format", mlt_image_yuv422p16);
  mlt_properties_set_int(p, "width", 720);
  mlt_properties_set_int(p, "height", height);
  return f;
}

TEST(ImxTest, SixteenBitPlanarPictures) {
  FilterPtr crop(imx_crop_filter_new());
  FilterPtr pad(imx_pad_filter_new());
  // This frame is never filtered. It has the same content as f below, because p16_frame depends on
  // the height alone, and so serves as the reference.
  FramePtr source = p16_frame(608);
  const auto sp = image_planes_of(mlt_image_yuv422p16, 720, 608);
  uint8_t* src = static_cast<uint8_t*>(mlt_properties_get_data(MLT_FRAME_PROPERTIES(source.get()), "image", nullptr));
  std::vector<uint8_t> original(src, src + mlt_image_format_size(mlt_image_yuv422p16, 720, 608, nullptr));

  FramePtr f = p16_frame(608);
  // The filter has to process the frame before the image is requested, or the request would return
  // the picture untouched.
  mlt_filter_process(crop.get(), f.get());
  mlt_image_format fmt = mlt_image_yuv422p16;
  int w = 720, h = 576;
  uint8_t* img = frame_image(f.get(), &fmt, &w, &h);
  ASSERT_NE(img, nullptr);
  ASSERT_EQ(h, 576);
  const auto cp = image_planes_of(mlt_image_yuv422p16, 720, 576);
  // In 4:2:2 the chroma planes have as many rows as luma, so 32 rows are skipped in each plane
  // with no divisor. One memcmp covers a whole plane because both pictures are 720 wide and share
  // their strides.
  for (size_t k = 0; k < cp.size(); k++)
    EXPECT_EQ(0, std::memcmp(img + cp[k].offset, original.data() + sp[k].offset + size_t(32) * sp[k].stride,
                             size_t(cp[k].rows) * cp[k].stride))
        << k;
  // An unset property also reads as 0, so this accepts a crop that leaves it absent as well as one
  // that sets it to 0.
  EXPECT_EQ(mlt_properties_get_int(MLT_FRAME_PROPERTIES(f.get()), "consumer_deinterlace"), 0);

  // Padding the cropped picture gives back the original, black on top.
  FramePtr g = p16_frame(576);
  uint8_t* visible = static_cast<uint8_t*>(mlt_properties_get_data(MLT_FRAME_PROPERTIES(g.get()), "image", nullptr));
  // Copied before the pad runs, so the comparison does not depend on what happens to the frame's
  // own buffer.
  std::vector<uint8_t> vis(visible, visible + mlt_image_format_size(mlt_image_yuv422p16, 720, 576, nullptr));
  mlt_filter_process(pad.get(), g.get());
  // The three variables are both request and result, so they are set again before the second
  // request, now for 608 lines.
  fmt = mlt_image_yuv422p16;
  w = 720;
  h = 608;
  img = frame_image(g.get(), &fmt, &w, &h);
  ASSERT_NE(img, nullptr);
  ASSERT_EQ(h, 608);
  for (size_t k = 0; k < sp.size(); k++) {
    // Video black at 16 bits: 16 << 8 = 4096 for luma and 128 << 8 = 32768 for chroma.
    const uint16_t black = k == 0 ? 16 << 8 : 128 << 8;
    // 360 samples are a full chroma row and the left half of a luma row, so one loop bound stays
    // inside every plane.
    for (int r = 0; r < 32; r++)
      for (int x = 0; x < 360; x++) {
        uint16_t v;
        std::memcpy(&v, img + sp[k].offset + size_t(r) * sp[k].stride + size_t(x) * 2, 2);
        ASSERT_EQ(v, black) << k << " " << r << " " << x;
      }
    EXPECT_EQ(0, std::memcmp(img + sp[k].offset + size_t(32) * sp[k].stride, vis.data() + cp[k].offset,
                             size_t(cp[k].rows) * cp[k].stride))
        << k;
  }
}

TEST(ImxTest, PlaneLayoutMatchesTheFramework) {
  for (mlt_image_format f : {mlt_image_yuv422, mlt_image_yuv420p, mlt_image_yuv422p16, mlt_image_rgb, mlt_image_rgba}) {
    // The framework decides the buffer size, which gives the final check on end a figure
    // independent of image_planes_of.
    std::vector<uint8_t> buf(size_t(mlt_image_format_size(f, 720, 608, nullptr)));
    uint8_t* planes[4] = {};
    int strides[4] = {};
    mlt_image_format_planes(f, 720, 608, buf.data(), planes, strides);
    const auto ours = image_planes_of(f, 720, 608);
    ASSERT_FALSE(ours.empty()) << mlt_image_format_name(f);
    size_t end = 0;
    for (size_t k = 0; k < ours.size(); k++) {
      // MLT 7.12 misplaces the V plane of yuv420p here (its producers and
      // converters use the usual I420 layout, as we do).
      if (f == mlt_image_yuv420p && k == 2) {
        // V follows the luma and the U plane: 437760 + 109440 = 547200.
        EXPECT_EQ(ours[k].offset, size_t(720 * 608 + 360 * 304));
      } else {
        EXPECT_EQ(planes[k], buf.data() + ours[k].offset) << mlt_image_format_name(f) << k;
      }
      EXPECT_EQ(strides[k], ours[k].stride) << mlt_image_format_name(f) << k;
      // Overwritten on each pass, so after the loop it is the end of the last plane. For yuv420p
      // that is 547200 + 109440 = 656640, the full buffer.
      end = ours[k].offset + size_t(ours[k].stride) * ours[k].rows;
    }
    EXPECT_EQ(end, buf.size()) << mlt_image_format_name(f);
  }
}

TEST(ImxTest, CropDropsTheBlankingLinesInEveryLayout) {
  TempDir dir;
  const std::string clip608 = make_clip(dir, "imx608.mkv", 608, true);
  const std::string clip576 = make_clip(dir, "pal576.mkv", 576, false);
  auto profile = profile_named("dv_pal");
  for (mlt_image_format format : kFormats) {
    SCOPED_TRACE(mlt_image_format_name(format));
    // Two producers on one clip, one plain and one cropped, so that both deliver their first frame
    // and the pictures can be compared byte for byte.
    ProducerPtr src(mlt_factory_producer(profile.get(), "avformat", clip608.c_str()));
    ProducerPtr cropped(mlt_factory_producer(profile.get(), "avformat", clip608.c_str()));
    ASSERT_TRUE(src && cropped);
    // Another filter first: the crop must still run before it.
    mlt_filter other = mlt_factory_filter(profile.get(), "brightness", nullptr);
    mlt_producer_attach(cropped.get(), other);
    // Attaching takes a reference of its own, so the local one is closed here and the filter lives
    // on with the producer.
    mlt_filter_close(other);
    mlt_filter crop = imx_attach_crop(cropped.get());
    ASSERT_TRUE(crop);
    // Index 0 is the head of the filter chain, although brightness was attached first.
    EXPECT_EQ(mlt_service_filter(MLT_PRODUCER_SERVICE(cropped.get()), 0), crop);
    Picture full = picture_of(src.get(), format, 720, 608);
    Picture out = picture_of(cropped.get(), format, 720, 576);
    ASSERT_EQ(full.height, 608);
    ASSERT_EQ(out.height, 576);
    ASSERT_EQ(out.format, format);
    // White luma is 235, so an average above 200 needs the white band, while the test pattern's
    // top lines average below that.
    EXPECT_GT(plane_average(full, 0, 0, 32), 200);  // the white lines are there
    EXPECT_LT(plane_average(out, 0, 0, 32), 200);   // and gone
    // Every plane: row r of the output is row r + 32 of the source.
    const auto fp = image_planes_of(format, 720, 608);
    const auto op = image_planes_of(format, 720, 576);
    for (size_t k = 0; k < fp.size(); k++) {
      // In bytes, 32 * 1440 = 46080 for packed yuv422 and 16 * 360 = 5760 for a yuv420p chroma
      // plane.
      const size_t skip = size_t(32 / fp[k].row_divisor) * fp[k].stride;
      EXPECT_EQ(0, std::memcmp(out.bytes.data() + op[k].offset, full.bytes.data() + fp[k].offset + skip,
                               size_t(op[k].rows) * op[k].stride))
          << "plane " << k;
    }
    // A picture of the visible size passes unchanged.
    ProducerPtr pal(mlt_factory_producer(profile.get(), "avformat", clip576.c_str()));
    // The same clip without the crop, as the reference for an unchanged picture.
    ProducerPtr pal_ref(mlt_factory_producer(profile.get(), "avformat", clip576.c_str()));
    imx_attach_crop(pal.get());
    Picture a = picture_of(pal.get(), format, 720, 576);
    Picture b = picture_of(pal_ref.get(), format, 720, 576);
    EXPECT_EQ(a.height, 576);
    EXPECT_EQ(a.bytes, b.bytes);
  }
}

TEST(ImxTest, PadAddsBlackBlankingLinesInEveryLayout) {
  TempDir dir;
  const std::string clip576 = make_clip(dir, "pal576.mkv", 576, false);
  auto profile = profile_named("dv_pal");
  for (mlt_image_format format : kFormats) {
    SCOPED_TRACE(mlt_image_format_name(format));
    ProducerPtr src(mlt_factory_producer(profile.get(), "avformat", clip576.c_str()));
    ProducerPtr padded(mlt_factory_producer(profile.get(), "avformat", clip576.c_str()));
    FilterPtr pad(imx_pad_filter_new());
    mlt_producer_attach(padded.get(), pad.get());
    Picture visible = picture_of(src.get(), format, 720, 576);
    Picture out = picture_of(padded.get(), format, 720, 608);
    ASSERT_EQ(out.height, 608);
    ASSERT_EQ(out.format, format);
    const auto op = image_planes_of(format, 720, 608);
    const auto vp = image_planes_of(format, 720, 576);
    // Black: Y 16, U and V 128 (16-bit samples scaled).
    EXPECT_DOUBLE_EQ(plane_average(out, 0, 0, 32), 16.0);
    // The luma average above skips the chroma bytes of the packed layout, so they are checked
    // here: the odd bytes of the first 32 rows of 1440.
    if (format == mlt_image_yuv422) {
      for (int x = 0; x < 1440 * 32; x += 2) ASSERT_EQ(out.bytes[size_t(x) + 1], 128) << x;
    }
    // Only the planar layout has separate U and V planes to average.
    if (op.size() == 3) {
      EXPECT_DOUBLE_EQ(plane_average(out, 1, 0, 32), 128.0);
      EXPECT_DOUBLE_EQ(plane_average(out, 2, 0, 32), 128.0);
    }
    for (size_t k = 0; k < op.size(); k++) {
      // The mirror of the crop test: here the skip applies to the output, whose rows after the
      // blanking must equal the source from its first row.
      const size_t skip = size_t(32 / op[k].row_divisor) * op[k].stride;
      EXPECT_EQ(0, std::memcmp(out.bytes.data() + op[k].offset + skip, visible.bytes.data() + vp[k].offset,
                               size_t(vp[k].rows) * vp[k].stride))
          << "plane " << k;
    }
  }
}

TEST(ImxTest, PlayoutThroughA420OutputShowsNoBlankingLine) {
  TempDir dir;
  const std::string clip = dir / "white_top.mkv";
  // The picture below the white band is plain black, so a single white line left over, or blended
  // in by a later conversion, lifts the luma maximum above 16.
  ASSERT_EQ(run_program({"ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i",
                         "color=black:s=720x608:r=25:d=1,drawbox=x=0:y=0:w=720:h=32:color=white:t=fill", "-c:v",
                         "ffv1", "-pix_fmt", "yuv422p", clip}),
            0);
  auto profile = profile_named("dv_pal");
  for (const char* pix_fmt : {"yuv420p", "yuv422p"}) {
    SCOPED_TRACE(pix_fmt);
    const std::string out = dir / (std::string("out_") + pix_fmt + ".mkv");
    ProducerPtr src(mlt_factory_producer(profile.get(), "avformat", clip.c_str()));
    ASSERT_TRUE(src);
    imx_attach_crop(src.get());
    ConsumerPtr play(mlt_factory_consumer(profile.get(), "avformat", out.c_str()));
    mlt_properties cp = MLT_CONSUMER_PROPERTIES(play.get());
    mlt_properties_set(cp, "vcodec", "ffv1");
    mlt_properties_set(cp, "pix_fmt", pix_fmt);
    mlt_properties_set(cp, "an", "1");
    // Makes the consumer stop by itself at the end of the source, which the wait loop below relies
    // on.
    mlt_properties_set_int(cp, "terminate_on_pause", 1);
    // With real_time at 0 the consumer does not drop frames to keep up with the clock.
    mlt_properties_set_int(cp, "real_time", 0);
    // Both ends count, so 0 to 4 plays five frames.
    mlt_producer_set_in_and_out(src.get(), 0, 4);
    mlt_consumer_connect(play.get(), MLT_PRODUCER_SERVICE(src.get()));
    mlt_consumer_start(play.get());
    // Polls every 20 ms, for at most 300 * 20 ms = 6 s.
    for (int i = 0; i < 300 && !mlt_consumer_is_stopped(play.get()); i++) usleep(20000);
    mlt_consumer_stop(play.get());
    const std::string size = program_output(
        {"ffprobe", "-v", "error", "-show_entries", "stream=height", "-of", "csv=p=0", out});
    EXPECT_EQ(std::atoi(size.c_str()), 576) << size;
    // Looks at the top 32 lines of the first frame only. A maximum of 16 means that no pixel there
    // is brighter than black.
    const std::string stats = program_output({"ffprobe", "-v", "error", "-f", "lavfi", "-i",
                                              "movie=" + out + ",crop=720:32:0:0,signalstats", "-show_entries",
                                              "frame_tags=lavfi.signalstats.YMAX", "-of", "csv=p=0",
                                              "-read_intervals", "%+#1"});
    EXPECT_EQ(std::atoi(stats.c_str()), 16) << stats;
  }
}

TEST(ImxTest, RecordingConsumerWritesBlackBlankingLines) {
  TempDir dir;
  // Still: which source frame the consumer takes for each output frame is
  // the framework's (a loaded machine may show one twice); the pad only
  // promises black lines above the unscaled picture.
  const std::string clip576 = make_clip(dir, "pal576.mkv", 576, false, true);
  const std::string out = dir / "imx.mkv";
  // The profile has the full 608 lines while the clip has 576, so the 32 lines between them must
  // come from the padding.
  auto profile = profile_custom(720, 608, 25, 1);
  ProducerPtr src(mlt_factory_producer(profile.get(), "avformat", clip576.c_str()));
  ConsumerPtr rec(mlt_factory_consumer(profile.get(), "avformat", out.c_str()));
  ASSERT_TRUE(src && rec);
  mlt_properties cp = MLT_CONSUMER_PROPERTIES(rec.get());
  mlt_properties_set(cp, "vcodec", "ffv1");
  mlt_properties_set(cp, "pix_fmt", "yuv422p");
  mlt_properties_set(cp, "an", "1");
  mlt_properties_set_int(cp, "terminate_on_pause", 1);
  mlt_properties_set_int(cp, "real_time", 0);
  // Attached before the consumer is connected and started, so the first recorded frame is padded
  // too.
  ASSERT_TRUE(imx_attach_padding(rec.get(), profile.get()));
  EXPECT_NEAR(mlt_properties_get_double(cp, "aspect"), 720.0 / 608.0, 1e-6);
  mlt_producer_set_in_and_out(src.get(), 0, 4);
  mlt_consumer_connect(rec.get(), MLT_PRODUCER_SERVICE(src.get()));
  mlt_consumer_start(rec.get());
  // The consumer stops itself after the last frame; the deadline is only
  // there for a consumer that never does.
  for (int i = 0; i < 6000 && !mlt_consumer_is_stopped(rec.get()); i++) usleep(20000);
  EXPECT_TRUE(mlt_consumer_is_stopped(rec.get()));
  // The recording is read back only after this stop, when the consumer has finished with the file.
  mlt_consumer_stop(rec.get());
  const std::string stats = program_output(
      {"ffprobe", "-v", "error", "-f", "lavfi", "-i",
       "movie=" + out + ",crop=720:32:0:0,signalstats", "-show_entries",
       "frame_tags=lavfi.signalstats.YAVG,lavfi.signalstats.UAVG,lavfi.signalstats.VAVG,lavfi.signalstats.YMAX",
       "-of", "csv=p=0", "-read_intervals", "%+#1"});
  ASSERT_FALSE(stats.empty());
  EXPECT_NE(stats.find("16"), std::string::npos) << stats;
  double y = 0, u = 0, v = 0, ymax = 0;
  // Column order follows ffprobe's tag order; look them up by value range.
  ASSERT_EQ(std::sscanf(stats.c_str(), "%lf,%lf,%lf,%lf", &ymax, &y, &u, &v), 4) << stats;
  // Sorting makes the column order irrelevant: whatever the names above received, black must give
  // two values of 16 (luma average and maximum) and two of 128 (U and V averages).
  std::vector<double> vals = {ymax, y, u, v};
  std::sort(vals.begin(), vals.end());
  EXPECT_EQ(vals, (std::vector<double>{16, 16, 128, 128})) << stats;
  // Below the blanking, the source picture unscaled: identical pixels.
  TempDir logs;
  // The psnr filter writes one line per compared frame to this file, which gives both an error
  // figure and a frame count.
  const std::string psnr_log = logs / "psnr.txt";
  ASSERT_EQ(run_program({"ffmpeg", "-nostdin", "-v", "error", "-i", out, "-i", clip576, "-lavfi",
                         "[0:v]crop=720:576:0:32[a];[a][1:v]psnr=stats_file=" + psnr_log, "-frames:v", "5", "-f",
                         "null", "-"}),
            0);
  std::ifstream in(psnr_log);
  int lines = 0;
  for (std::string line; std::getline(in, line); lines++) EXPECT_NE(line.find("mse_avg:0.00"), std::string::npos) << line;
  // Frames 0 to 4 give five lines. Without this count an empty or missing log would pass the loop
  // above unnoticed.
  EXPECT_EQ(lines, 5);
}
}  // namespace
