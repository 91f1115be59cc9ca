// The OSD table, the timecode text, the text updater and the full OSD
// drawn over a black 1080i50 picture.
#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "mlt_fixture.h"
#include "osd.h"

namespace {
// A text layer of the OSD on service, held by the text updater (the first
// filter the OSD attaches).
mlt_filter text_filter(mlt_service service, const char* name) {
  // Index 0 is the updater only while nothing else was attached to the service before osd_attach.
  // A service without filters gives nullptr, so callers assert on the result before they read its
  // properties.
  mlt_filter updater = mlt_service_filter(service, 0);
  if (!updater) return nullptr;
  // The updater keeps the layer as a data property under this name. The pointer is borrowed from
  // it and must not be closed here.
  return static_cast<mlt_filter>(mlt_properties_get_data(MLT_FILTER_PROPERTIES(updater), name, nullptr));
}

// The table is laid out as one block of six rows per mode, so name n of mode m sits at m * 6 + n.
// "TC" of "atsc_720p_50", for instance, is row 2 * 6 + 3 = 15.
TEST(OsdTableTest, RowsAndLookups) {
  const char* modes[] = {"dv_pal", "dv_pal_wide", "atsc_720p_50", "atsc_1080i_50"};
  const char* names[] = {"ID", "ID & AUDIO", "FULL", "TC", "TC & AUDIO", "ID & TC"};
  for (int m = 0; m < 4; m++) {
    EXPECT_EQ(osd_find_mode(0, modes[m]), m * 6) << modes[m];
    for (int n = 0; n < 6; n++) {
      // Row 14 alone spells its name "Full". Lookups are case-sensitive, so the expected spelling
      // has to be used for the lookup below as well.
      const char* expect = (m == 2 && n == 2) ? "Full" : names[n];
      EXPECT_STREQ(osd_name_at(m * 6 + n), expect);
      const osd_def* row = osd_lookup(modes[m], expect);
      // Comparing addresses proves that the lookup returns the table's own row, not an
      // equal-looking row of another mode. It has to be an ASSERT because row is dereferenced
      // next.
      ASSERT_EQ(row, &osd_table[m * 6 + n]);
      // These conditions are the layer matrix by name index: a null size or pointer marks a layer
      // the row does not have. Pictures go with the audio bars, so both are checked against audio.
      const bool tc = n >= 2, title = n <= 2 || n == 5, audio = n == 1 || n == 2 || n == 4;
      EXPECT_EQ(row->timecode.size != nullptr, tc) << expect;
      EXPECT_EQ(row->title.size != nullptr, title) << expect;
      EXPECT_EQ(row->audiobars != nullptr, audio) << expect;
      EXPECT_EQ(row->pictures[0] != nullptr, audio) << expect;
    }
  }
  // The first argument is the row where the search starts, and that row counts. Row 7 lies in the
  // "dv_pal_wide" block (6 to 11) and is returned itself; from row 12 the block is behind, and the
  // search does not wrap round.
  EXPECT_EQ(osd_find_mode(7, "dv_pal_wide"), 7);
  EXPECT_EQ(osd_find_mode(12, "dv_pal_wide"), -1);
  EXPECT_EQ(osd_find_mode(0, "ntsc"), -1);
  // Row 24 is one past the last of the 4 * 6 rows.
  EXPECT_EQ(osd_name_at(24), nullptr);
  EXPECT_EQ(osd_lookup("atsc_720p_50", "FULL"), nullptr);
  EXPECT_STREQ(osd_lookup("atsc_720p_50", "TC & AUDIO")->pictures[0], "1230/312:100%x100%:100%");
  EXPECT_STREQ(osd_lookup("atsc_1080i_50", "FULL")->timecode.geometry, "773/110:100%x100%:100%");
  EXPECT_STREQ(osd_lookup("dv_pal", "FULL")->title.size, "24");
  EXPECT_EQ(osd_lookup("atsc_720p_50", "Full")->audiobars[4].x, 1152);
  EXPECT_STREQ(osd_lookup("dv_pal", "ID & AUDIO")->audiobars[7].level_property, "meta.attr.qpm.7.10");
}

TEST(OsdTest, AttachByModeAndName) {
  auto profile = profile_named("atsc_720p_50");
  ProducerPtr black(mlt_factory_producer(profile.get(), "color", "#000000"));
  mlt_service svc = MLT_PRODUCER_SERVICE(black.get());
  // A refused name must leave the service untouched. The same service is attached to successfully
  // further down, where the filter count would show any leftovers.
  EXPECT_EQ(osd_attach(svc, "atsc_720p_50", "FULL"), -2);
  EXPECT_EQ(mlt_service_filter_count(svc), 0);
  EXPECT_EQ(osd_attach(svc, "atsc_720p_50", nullptr), -2);
  mlt_playlist bare = mlt_playlist_init();  // no profile
  EXPECT_EQ(osd_attach(MLT_PLAYLIST_SERVICE(bare), "atsc_720p_50", "Full"), -2);
  mlt_playlist_close(bare);
  EXPECT_EQ(osd_attach(svc, "atsc_720p_50", "Full"), 0);
  // The text updater (which draws the timecode and title), two pictures,
  // the meter and eight bars.
  EXPECT_EQ(mlt_service_filter_count(svc), 12);
  mlt_filter tc = text_filter(svc, "filter_tc_text");
  ASSERT_NE(tc, nullptr);
  mlt_properties p = MLT_FILTER_PROPERTIES(tc);
  // No frame has been rendered yet, so the layer still holds its placeholder text.
  EXPECT_STREQ(mlt_properties_get(p, "producer.text"), "Timecode Here");
  EXPECT_STREQ(mlt_properties_get(p, "producer.family"), "Arial");
  EXPECT_STREQ(mlt_properties_get(p, "producer.size"), "60");
  EXPECT_STREQ(mlt_properties_get(p, "composite.geometry"), "480/72:1280x720:100");
  EXPECT_STREQ(mlt_properties_get(p, "producer.bgcolour"), "#48CCCCFF");
}

TEST(OsdTest, TimecodeText) {
  auto pal = profile_named("dv_pal");
  auto p50 = profile_named("atsc_720p_50");
  // Position 90061 at 25 frames a second is 90000 (one hour) + 50 (two seconds) + 11. Hours do not
  // wrap at midnight, hence 24:00:00:00, and the last case shows that the frame base follows the
  // profile: 3099 / 50 is 61 seconds and 49 frames.
  const struct {
    mlt_profile profile;
    mlt_position pos;
    const char* text;
  } cases[] = {{pal.get(), 90061, "01:00:02:11"}, {pal.get(), 0, "00:00:00:00"}, {pal.get(), 24, "00:00:00:24"},
               {pal.get(), 25 * 86400, "24:00:00:00"}, {p50.get(), 50 * 61 + 49, "00:01:01:49"}};
  for (const auto& c : cases) {
    char buf[32];
    osd_tc_text(c.pos, c.profile, buf, sizeof buf);
    EXPECT_STREQ(buf, c.text) << c.pos;
  }
}

TEST(OsdTest, UpdaterSetsTimecodeAndTitleFromTheFrame) {
  auto profile = profile_named("atsc_1080i_50");
  ProducerPtr black(mlt_factory_producer(profile.get(), "color", "#000000"));
  // The seek below goes to 90061, beyond a producer's default length, and would be held at the end
  // without this. Both values are needed, and "out" is inclusive: 200000 - 1.
  mlt_properties_set_int(MLT_PRODUCER_PROPERTIES(black.get()), "length", 200000);
  mlt_properties_set_int(MLT_PRODUCER_PROPERTIES(black.get()), "out", 199999);
  mlt_service svc = MLT_PRODUCER_SERVICE(black.get());
  ASSERT_EQ(osd_attach(svc, "atsc_1080i_50", "ID & TC"), 0);
  mlt_filter tc = text_filter(svc, "filter_tc_text");
  mlt_filter title = text_filter(svc, "filter_title_text");
  ASSERT_NE(tc, nullptr);
  ASSERT_NE(title, nullptr);
  // Copies the text, since the property's own buffer is replaced when the updater sets a new one.
  auto text_of = [](mlt_filter f) { return std::string(mlt_properties_get(MLT_FILTER_PROPERTIES(f), "producer.text")); };
  mlt_producer_seek(black.get(), 90061);
  FramePtr f = next_frame(black.get());
  // The name is added after the frame has left the producer and before its picture is asked for,
  // so the title must be read during rendering. Only the part after the last slash is shown.
  mlt_properties_set(MLT_FRAME_PROPERTIES(f.get()), "meta.attr.vantrel.object", "/news/clip.mxf");
  mlt_image_format fmt = mlt_image_yuv422;
  int w = 1920, h = 1080;
  ASSERT_NE(frame_image(f.get(), &fmt, &w, &h), nullptr);
  EXPECT_EQ(text_of(tc), "01:00:02:11");
  EXPECT_EQ(text_of(title), "clip.mxf");
  // Drawing the texts leaves the frame where it was for the filters after.
  EXPECT_EQ(mlt_frame_get_position(f.get()), 90061);
  // A frame without an object name leaves the title as it was.
  FramePtr g = next_frame(black.get());
  ASSERT_NE(frame_image(g.get(), &fmt, &w, &h), nullptr);
  EXPECT_EQ(text_of(tc), "01:00:02:12");
  EXPECT_EQ(text_of(title), "clip.mxf");
}

// The right and bottom edges are exclusive, so boxes that share an edge, such as the right bars
// and the right picture at x = 1856, do not overlap.
struct Box {
  int x0, y0, x1, y1;
  bool contains(int x, int y) const { return x >= x0 && x < x1 && y >= y0 && y < y1; }
};

TEST(OsdTest, FullOsdDrawsOnlyItsRegions) {
  auto profile = profile_named("atsc_1080i_50");
  ProducerPtr black(mlt_factory_producer(profile.get(), "color", "#000000"));
  mlt_service svc = MLT_PRODUCER_SERVICE(black.get());
  ASSERT_EQ(osd_attach(svc, "atsc_1080i_50", "FULL"), 0);
  FramePtr f = next_frame(black.get());
  mlt_properties_set(MLT_FRAME_PROPERTIES(f.get()), "meta.attr.vantrel.object", "/news/clip.mxf");
  mlt_image_format fmt = mlt_image_yuv422;
  int w = 1920, h = 1080;
  uint8_t* img = frame_image(f.get(), &fmt, &w, &h);
  ASSERT_NE(img, nullptr);
  // The loops below index the raw buffer as 1920 x 1080 with two bytes a pixel; another format or
  // size would send them to wrong bytes.
  ASSERT_EQ(fmt, mlt_image_yuv422);
  ASSERT_EQ(w, 1920);
  ASSERT_EQ(h, 1080);
  if (const char* dump = std::getenv("IOFILTERS_DUMP_OSD")) {
    std::ofstream(dump, std::ios::binary).write(reinterpret_cast<const char*>(img), std::streamsize(w) * h * 2);
  }
  const Box tc{773, 110, 1500, 240}, title{646, 200, 1300, 300};
  const Box pic_r{1856, 672, 1920, 1080}, pic_l{16, 672, 64, 1080};
  const Box bars_l{64, 684, 128, 1056}, bars_r{1792, 1856, 1856, 1056};
  const Box bars_r2{1792, 684, 1856, 1056};
  const Box regions[] = {tc, title, pic_r, pic_l, bars_l, bars_r2};
  // Counts pixels whose luma is no longer black (16). In packed 4:2:2 the luma is the first of
  // each pixel's two bytes.
  auto changed = [&](const Box& b) {
    long n = 0;
    for (int y = b.y0; y < b.y1 && y < h; y++)
      for (int x = b.x0; x < b.x1 && x < w; x++) n += img[(size_t(y) * w + x) * 2] != 16;
    return n;
  };
  for (const Box& b : regions) EXPECT_GT(changed(b), 100) << b.x0 << "," << b.y0;
  (void)bars_r;
  // Outside the regions chroma is compared too: black is luma 16 with chroma 128, so even a pure
  // tint counts as a stray pixel.
  long outside = 0;
  for (int y = 0; y < h; y++)
    for (int x = 0; x < w; x++) {
      bool inside = false;
      for (const Box& b : regions) inside = inside || b.contains(x, y);
      if (inside) continue;
      const uint8_t* px = img + (size_t(y) * w + x) * 2;
      outside += px[0] != 16 || px[1] != 128;
    }
  EXPECT_EQ(outside, 0);
}

// The engine's consumer renders frames on several threads at once (worker
// threads, or the output thread taking a frame its read-ahead skipped).
// Each frame must show its own timecode, and the texts must never be
// freed under a thread that is drawing them.
TEST(OsdTest, FramesRenderedInParallelShowTheirOwnTimecode) {
  auto profile = profile_named("atsc_1080i_50");
  ProducerPtr black(mlt_factory_producer(profile.get(), "color", "#000000"));
  ASSERT_EQ(osd_attach(MLT_PRODUCER_SERVICE(black.get()), "atsc_1080i_50", "FULL"), 0);
  constexpr int kFrames = 96;
  constexpr int kThreads = 4;
  const size_t size = size_t(1920) * 1080 * 2;
  auto render = [&](std::vector<FramePtr>& frames, std::vector<std::vector<uint8_t>>& out, int threads) {
    // The shared counter hands each index to exactly one thread. Every out[i] therefore has a
    // single writer, and the vector, sized beforehand, needs no lock.
    std::atomic<int> next{0};
    auto work = [&] {
      for (int i = next++; i < kFrames; i = next++) {
        mlt_image_format fmt = mlt_image_yuv422;
        int w = 1920, h = 1080;
        if (uint8_t* img = frame_image(frames[i].get(), &fmt, &w, &h); img && fmt == mlt_image_yuv422 && w == 1920 && h == 1080)
          out[i].assign(img, img + size);
      }
    };
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; t++) pool.emplace_back(work);
    for (auto& t : pool) t.join();
  };
  // Frames are taken from the producer one after another on this thread; only their rendering is
  // shared out. Seeking to the same start gives both runs the same positions and so the same
  // timecodes.
  auto frames_from = [&](int start) {
    mlt_producer_seek(black.get(), start);
    std::vector<FramePtr> frames;
    for (int i = 0; i < kFrames; i++) frames.push_back(next_frame(black.get()));
    return frames;
  };
  // Both sets of pictures are held at once: 2 * 96 * 4147200 bytes, about 796 MB. Keep this in
  // mind before raising kFrames.
  std::vector<std::vector<uint8_t>> parallel(kFrames), serial(kFrames);
  {
    auto frames = frames_from(0);
    render(frames, parallel, kThreads);
  }
  {
    auto frames = frames_from(0);
    render(frames, serial, 1);
  }
  int differ = 0;
  for (int i = 0; i < kFrames; i++) {
    // A picture that failed to render stays empty, and two empty ones would compare equal, so the
    // sizes are checked first.
    ASSERT_EQ(parallel[i].size(), size) << i;
    ASSERT_EQ(serial[i].size(), size) << i;
    differ += parallel[i] != serial[i];
  }
  EXPECT_EQ(differ, 0);
  // Neighbouring frames do differ (the timecode changes), so equality above
  // is not an empty picture.
  EXPECT_NE(serial[0], serial[1]);
}
}  // namespace
