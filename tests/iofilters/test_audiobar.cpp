// Level-to-tile mapping, the line blend and the bar filter on real frames.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "audiobar_strip.h"
#include "filter_audiobar.h"
#include "mlt_fixture.h"
#include "yuv422_blend.h"

namespace {
TEST(AudiobarTest, LevelToTile) {
  ASSERT_EQ(filter_audiobar_init(), 0);
  const audiobar_strip* s = audiobar_strip_get();
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->width, 5952);
  EXPECT_EQ(s->height, 372);
  EXPECT_EQ(s->tile_width, 16);
  EXPECT_EQ(s->tile_height, 372);
  EXPECT_EQ(s->tile_count(), 372);
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    double db;
    int tile;
  } cases[] = {{0.0, 0}, {-6.0, 46}, {-12.0, 93}, {-18.0, 140}, {-46.0, 371}, {-50.0, 371}, {-inf, 371}, {3.0, 46 / 2}};
  for (const auto& c : cases)
    EXPECT_EQ(audiobar_level_to_tile(s->tweens, s->tile_count() - 1, c.db), c.tile) << c.db;

  // Line ends of every kind; a line that does not parse is skipped.
  auto parsed = audiobar_parse_tweens("0 0\r\n-6 46\r-6 60\nbad line\n-20 200");
  ASSERT_EQ(parsed.size(), 4u);
  EXPECT_EQ(audiobar_level_to_tile(parsed, 371, -10.0), 60 + 4 * 140 / 14);

  int w = 0, h = 0;
  EXPECT_FALSE(audiobar_parse_dim("0x372", &w, &h));
  EXPECT_FALSE(audiobar_parse_dim("abc", &w, &h));
  EXPECT_TRUE(audiobar_parse_dim("372x1", &w, &h));
  EXPECT_EQ(w, 372);
  EXPECT_EQ(h, 1);
}

TEST(AudiobarTest, EqualNeighboursNeverDivideByZero) {
  // The walk stops at the first pair at or above the level, so a repeated
  // dB value is met on its first pair and its tile is used.
  const std::vector<audiobar_tween> t = {{0, 0}, {4, 30}, {4, 40}, {8, 80}};
  EXPECT_EQ(audiobar_level_to_tile(t, 371, -4.0), 30);
  EXPECT_EQ(audiobar_level_to_tile(t, 371, -2.0), 15);
  EXPECT_EQ(audiobar_level_to_tile(t, 371, -6.0), 60);
  const std::vector<audiobar_tween> same = {{0, 0}, {0, 10}};
  EXPECT_EQ(audiobar_level_to_tile(same, 371, 0.0), 0);
  EXPECT_EQ(audiobar_level_to_tile(same, 371, -1.0), 371);
  EXPECT_EQ(audiobar_level_to_tile(t, 371, std::nan("")), 371);
}

// The rule of the line blend, written out pixel by pixel.
void reference_blend(uint8_t* dst, const uint8_t* src, int width, const uint8_t* sa, uint8_t* da, int weight) {
  const int w = weight >> 8;
  for (int g = 0; g < width / 8; g++) {
    int s[8], any = 0;
    for (int i = 0; i < 8; i++) {
      int a = sa ? sa[g * 8 + i] : 255;
      if (w != 256) a = std::clamp((a * w) >> 8, 0, 255);
      s[i] = a;
      any |= a;
    }
    if (!any) continue;
    for (int i = 0; i < 8; i++) {
      const int px = g * 8 + i;
      for (int b = 0; b < 2; b++) {
        const int d = s[i] * (src[px * 2 + b] - dst[px * 2 + b]) + 255 * dst[px * 2 + b];
        dst[px * 2 + b] = uint8_t((d + (d >> 8) + 128) >> 8);
      }
      if (da) {
        const int t = s[i] * (255 - da[px]);
        da[px] = uint8_t(std::clamp(da[px] + ((t + (t >> 8) + 128) >> 8), 0, 255));
      }
    }
  }
}

TEST(AudiobarTest, BlendVariantsEqualTheReference) {
  std::mt19937 rng(1234);
  auto fill = [&](std::vector<uint8_t>& v) {
    for (auto& b : v) b = uint8_t(rng());
  };
  for (int width : {8, 13, 16, 31, 64, 101, 1920}) {
    for (int variant = 0; variant < 8; variant++) {
      SCOPED_TRACE(testing::Message() << "width " << width << " variant " << variant);
      const bool with_sa = variant & 4, with_da = variant & 2, full = variant & 1;
      const int weight = full ? 65536 : 40000;
      const size_t n = size_t(width);
      std::vector<uint8_t> src(n * 2), dst(n * 2), sa(n), da(n);
      fill(src);
      fill(dst);
      fill(sa);
      fill(da);
      // One group whose alphas are all zero must stay as it was.
      if (with_sa && width >= 16) std::fill(sa.begin() + 8, sa.begin() + 16, 0);
      std::vector<uint8_t> want = dst, want_a = da;
      reference_blend(want.data(), src.data(), width, with_sa ? sa.data() : nullptr,
                      with_da ? want_a.data() : nullptr, weight);
      const std::vector<uint8_t> before = dst;
      yuv422_blend_line(dst.data(), src.data(), width, with_sa ? sa.data() : nullptr, with_da ? da.data() : nullptr,
                        weight);
      EXPECT_EQ(dst, want);
      if (with_da) {
        EXPECT_EQ(da, want_a);
      }
      const size_t tail = size_t(width / 8) * 16;
      EXPECT_TRUE(std::equal(dst.begin() + long(tail), dst.end(), before.begin() + long(tail)));
      if (with_sa && width >= 16) {
        EXPECT_TRUE(std::equal(dst.begin() + 16, dst.begin() + 32, before.begin() + 16));
      }
    }
  }
}

TEST(AudiobarTest, FilterDrawsTheTileForTheLevel) {
  ASSERT_EQ(filter_audiobar_init(), 0);
  auto profile = profile_named("atsc_1080i_50");
  ProducerPtr black(mlt_factory_producer(profile.get(), "color", "#000000"));
  ASSERT_TRUE(black);
  // One bar inside the picture, one reaching past the right edge and one
  // past the bottom: only the first is drawn.
  mlt_service svc = MLT_PRODUCER_SERVICE(black.get());
  ASSERT_TRUE(filter_audiobar_attach(svc, 64, 684, "level.a"));
  ASSERT_TRUE(filter_audiobar_attach(svc, 1910, 100, "level.a"));
  ASSERT_TRUE(filter_audiobar_attach(svc, 400, 1000, "level.a"));
  ASSERT_TRUE(filter_audiobar_attach(svc, 600, 100, "level.unset"));
  FramePtr f = next_frame(black.get());
  mlt_properties_set_double(MLT_FRAME_PROPERTIES(f.get()), "level.a", -6.0);
  mlt_image_format fmt = mlt_image_yuv422;
  int w = 1920, h = 1080;
  uint8_t* img = frame_image(f.get(), &fmt, &w, &h);
  ASSERT_NE(img, nullptr);
  ASSERT_EQ(fmt, mlt_image_yuv422);
  auto y_at = [&](int x, int y) { return int(img[(size_t(y) * w + x) * 2]); };
  // Tile 46: the top 46 rows unlit (a faint grey), the rest lit red then
  // yellow then green.
  EXPECT_LT(y_at(72, 684 + 10), 30);
  EXPECT_GT(y_at(72, 684 + 10), 16);
  EXPECT_NEAR(y_at(72, 684 + 100), 210, 2);  // yellow
  EXPECT_NEAR(y_at(72, 684 + 300), 145, 2);  // green
  int lit_rows = 0;
  for (int y = 684; y < 684 + 372; y++) lit_rows += y_at(72, y) > 60;
  EXPECT_EQ(lit_rows, 372 - 46);
  // Nothing anywhere else.
  for (int y = 0; y < h; y += 7)
    for (int x = 0; x < w; x += 5) {
      if (x >= 64 && x < 80 && y >= 684) continue;
      ASSERT_EQ(y_at(x, y), 16) << x << "," << y;
    }
}
}  // namespace
