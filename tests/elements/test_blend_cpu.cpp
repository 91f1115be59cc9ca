// The CPU launchers against the blends' described arithmetic: the edge
// cases in both formats, and random pixels against the independent
// reference.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "blend_cpu.h"
#include "blend_reference.h"
#include "elements_backend.h"
#include "matrix.h"

namespace {

// A picture with padding past each row, filled with a sentinel byte.
struct Image {
  // Members are initialised in the order they are declared, so pitch must stay ahead of bytes,
  // whose size is computed from it. An 8 x 4 BGRA picture with a pad of 12 has a pitch of 8 x 4 +
  // 12 = 44 and holds 176 bytes.
  Image(const RefFormat& fmt, int w, int h, int pad = 0)
      : f(fmt), width(w), height(h), pitch(w * fmt.bytes + pad),
        bytes(static_cast<size_t>(pitch) * h, 0xAA) {}
  // No bounds check: an x equal to width lands in the padding, or in the next row when there is
  // none. The cast makes the row offset a size_t product.
  uint8_t* at(int x, int y) { return bytes.data() + static_cast<size_t>(y) * pitch + x * f.bytes; }
  RefPixel get(int x, int y) { return ref_read(f, at(x, y)); }
  void set(int x, int y, const RefPixel& p) { ref_write(f, at(x, y), p); }
  void fill(const RefPixel& p) {
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x) set(x, y, p);
  }
  // Proves something only for images made with a pad; with none the inner loop has nothing to
  // visit and the answer is true.
  bool padding_untouched() const {
    for (int y = 0; y < height; ++y)
      for (int i = width * f.bytes; i < pitch; ++i)
        if (bytes[static_cast<size_t>(y) * pitch + i] != 0xAA) return false;
    return true;
  }
  RefFormat f;
  int width, height, pitch;
  std::vector<uint8_t> bytes;
};

bool same(const RefPixel& a, const RefPixel& b) {
  return a.a == b.a && a.c[0] == b.c[0] && a.c[1] == b.c[1] && a.c[2] == b.c[2];
}

std::string show(const RefPixel& p) {
  return "(" + std::to_string(p.c[0]) + "," + std::to_string(p.c[1]) + "," + std::to_string(p.c[2]) + " a" +
         std::to_string(p.a) + ")";
}

// The parameter picks the format, false for BGRA and true for YUVA, so each TEST_P below runs
// twice. Expected values are written in terms of F(), the format's full alpha, where the two
// agree.
class BlendFormats : public ::testing::TestWithParam<bool> {
 protected:
  RefFormat f() const { return GetParam() ? ref_yuva() : ref_bgra(); }
  int yuva() const { return GetParam() ? 1 : 0; }
  uint64_t F() const { return f().full; }
  uint32_t L() const { return static_cast<uint32_t>(f().full); }  // full layer alpha
  RefPixel grey(uint64_t c, uint64_t a) const { return RefPixel{{c, c, c}, a}; }

  // Layer 0 is the front. Slots beyond the given list stay zeroed, with a null source, and draw
  // nothing; the list must not exceed BLEND_LAYERS. The launcher gets one pitch, the
  // destination's, so the sources must be built with the same width and pad.
  void blend18(const std::vector<blend_layer>& given, Image& dst) {
    blend_layer layers[BLEND_LAYERS] = {};
    for (size_t k = 0; k < given.size(); ++k) layers[k] = given[k];
    cpu_blend_18to1(dst.width, dst.height, layers, dst.bytes.data(), dst.pitch, yuva());
  }
};

}  // namespace

TEST_P(BlendFormats, EmptyLayersGiveTransparentBlack) {
  Image src(f(), 8, 4, 12), dst(f(), 8, 4, 12);
  src.fill(grey(100, F()));
  blend18({}, dst);
  EXPECT_TRUE(same(dst.get(3, 1), RefPixel{{0, 0, 0}, 0}));
  std::vector<blend_layer> zero(BLEND_LAYERS, blend_layer{src.bytes.data(), 0, 0});
  // The first blend already left transparent black here. Filling with another value makes sure the
  // second one, whose sources exist but have zero layer alpha, writes that pixel itself.
  dst.fill(grey(7, 7));
  blend18(zero, dst);
  EXPECT_TRUE(same(dst.get(0, 0), RefPixel{{0, 0, 0}, 0})) << show(dst.get(0, 0));
  EXPECT_TRUE(dst.padding_untouched());
}

TEST_P(BlendFormats, SmallestEffectiveAlpha) {
  Image full(f(), 4, 2, 4), almost(f(), 4, 2, 4), dst(f(), 4, 2, 4);
  full.fill(grey(50, F()));
  almost.fill(grey(60, F() - 1));
  // F x 1 is not below F: effective alpha 1.
  blend18({{full.bytes.data(), 1, 1}}, dst);
  EXPECT_TRUE(same(dst.get(1, 1), grey(50, 1))) << show(dst.get(1, 1));
  // (F - 1) x 1 is: the source is skipped, and the one behind shows.
  blend18({{almost.bytes.data(), 1, 1}, {full.bytes.data(), L(), L()}}, dst);
  EXPECT_TRUE(same(dst.get(2, 0), grey(50, F()))) << show(dst.get(2, 0));
}

TEST_P(BlendFormats, AnOpaqueFrontHidesEverythingBehind) {
  Image front(f(), 4, 2), back(f(), 4, 2), dst(f(), 4, 2);
  front.fill(RefPixel{{10, 20, 30}, F()});
  back.fill(RefPixel{{200, 200, 200}, F() / 2});
  std::vector<blend_layer> layers(BLEND_LAYERS, blend_layer{back.bytes.data(), L(), L()});
  layers[0] = {front.bytes.data(), L(), L()};
  blend18(layers, dst);
  EXPECT_TRUE(same(dst.get(3, 1), RefPixel{{10, 20, 30}, F()})) << show(dst.get(3, 1));
}

TEST_P(BlendFormats, TwoHalfTransparentLayers) {
  Image front(f(), 4, 2), back(f(), 4, 2), dst(f(), 4, 2);
  front.fill(grey(200, F()));
  back.fill(grey(100, F()));
  // Effective alpha 128 each: F x 128 / F.
  blend18({{front.bytes.data(), 128, 128}, {back.bytes.data(), 128, 128}}, dst);
  // With F = 255 the front weighs 128 x 255 = 32640 and the back 128 x 127 = 16256, together
  // 48896. The colour is (200 x 32640 + 100 x 16256) / 48896 = 166.75 and the alpha 48896 / 255 =
  // 191.75, truncated to 166 and 191. Dividing by an alpha already cut to 191 would give 167. In
  // YUVA the front's 128 is a tiny part of full, so the back counts almost equally: 150 and 255.
  RefPixel want = GetParam() ? grey(150, 255) : grey(166, 191);
  EXPECT_TRUE(same(dst.get(0, 1), want)) << show(dst.get(0, 1));
  // The two-source blend agrees.
  Image two(f(), 4, 2);
  cpu_blend_2to1(4, 2, front.bytes.data(), 128, 128, back.bytes.data(), 128, 128, two.bytes.data(), two.pitch,
                 yuva());
  EXPECT_TRUE(same(two.get(2, 0), want)) << show(two.get(2, 0));
}

TEST_P(BlendFormats, FieldsTakeTheirOwnLayerAlpha) {
  Image src(f(), 4, 4, 8), dst(f(), 4, 4, 8);
  src.fill(grey(77, F()));
  blend18({{src.bytes.data(), static_cast<uint32_t>(F()), 0}}, dst);
  for (int y = 0; y < 4; ++y) {
    // Even rows take the first layer alpha and odd rows the second, here full and 0, so the odd
    // rows have no visible source.
    RefPixel want = y % 2 ? RefPixel{{0, 0, 0}, 0} : grey(77, F());
    EXPECT_TRUE(same(dst.get(1, y), want)) << "row " << y << " " << show(dst.get(1, y));
  }
  Image two(f(), 4, 4, 8);
  cpu_blend_2to1(4, 4, src.bytes.data(), static_cast<uint32_t>(F()), 0, src.bytes.data(), 0, 0, two.bytes.data(),
                 two.pitch, yuva());
  EXPECT_TRUE(same(two.get(0, 0), grey(77, F())));
  // The two blends differ where nothing is visible: the layered one leaves zeros, the two-source
  // one the reference's empty pixel.
  EXPECT_TRUE(same(two.get(0, 1), ref_mix_empty(f())));
  EXPECT_TRUE(two.padding_untouched());
}

TEST_P(BlendFormats, TransparentOnTransparentGivesTheEmptyPixel) {
  Image src(f(), 4, 2, 4), dst(f(), 4, 2, 4);
  // Both pictures carry a colour under zero alpha, 9 and 11, so a blend that let either one
  // through would be noticed.
  src.fill(grey(9, 0));
  dst.fill(grey(11, 0));
  cpu_blend_1over1(4, 2, src.bytes.data(), dst.bytes.data(), dst.pitch, yuva());
  if (GetParam()) {
    // The raw word is compared, not the decoded pixel, which checks the stored bits without
    // ref_read. Each branch starts word at a value other than the expected one.
    uint64_t word = 0;
    memcpy(&word, dst.at(1, 1), 8);
    EXPECT_EQ(word, 0x0000800080001000ULL);
  } else {
    uint32_t word = 1;
    memcpy(&word, dst.at(1, 1), 4);
    EXPECT_EQ(word, 0u);
  }
  EXPECT_TRUE(dst.padding_untouched());
  Image two(f(), 4, 2, 4);
  cpu_blend_2to1(4, 2, src.bytes.data(), static_cast<uint32_t>(F()), static_cast<uint32_t>(F()), dst.bytes.data(),
                 static_cast<uint32_t>(F()), static_cast<uint32_t>(F()), two.bytes.data(), two.pitch, yuva());
  EXPECT_TRUE(same(two.get(3, 1), ref_mix_empty(f())));
}

// Random pixels over the whole input range, alphas biased to the ends
// where truncation and the skip rules bite.
TEST_P(BlendFormats, RandomPixelsMatchTheReference) {
  const int W = 1000, H = 1000;  // 10^6 pixels
  const RefFormat fmt = f();
  // Fixed seeds, one per format, so a mismatch comes back on the next run with the same pixels and
  // layer alphas.
  std::mt19937_64 rng(GetParam() ? 1234 : 4321);
  // Four draws in six give an end value or its neighbour, which a uniform draw over the 16-bit
  // range would hardly ever hit. The modulus is F() + 1 so that full alpha itself can come up.
  auto alpha = [&]() -> uint64_t {
    switch (rng() % 6) {
      case 0: return 0;
      case 1: return 1;
      case 2: return F() - 1;
      case 3: return F();
      default: return rng() % (F() + 1);
    }
  };
  auto random_image = [&](Image& img) {
    for (int y = 0; y < H; ++y)
      for (int x = 0; x < W; ++x) img.set(x, y, RefPixel{{rng() % (F() + 1), rng() % (F() + 1), rng() % (F() + 1)}, alpha()});
  };
  std::vector<Image> srcs;
  for (int k = 0; k < 4; ++k) {
    srcs.emplace_back(fmt, W, H, 16);
    random_image(srcs.back());
  }
  Image dst(fmt, W, H, 16);
  random_image(dst);
  // The one-over-one blend works in place: dst is both the backdrop and the result. The reference
  // needs the backdrop as it was, hence the copy.
  Image before = dst;
  const int pitch = dst.pitch;

  // One over one.
  cpu_blend_1over1(W, H, srcs[0].bytes.data(), dst.bytes.data(), pitch, yuva());
  // Mismatches are counted and checked once, so a broken blend gives one failure line and not up
  // to a million.
  long mismatches = 0;
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x)
      if (!same(dst.get(x, y), ref_1over1(fmt, srcs[0].get(x, y), before.get(x, y)))) mismatches++;
  EXPECT_EQ(mismatches, 0) << "1over1";
  EXPECT_TRUE(dst.padding_untouched());

  // Two to one, per-row layer alphas from the biased set.
  const uint64_t a00 = alpha(), a10 = alpha(), a01 = alpha(), a11 = alpha();
  // In these names the first digit is the row's parity and the second the source: a10 is the alpha
  // of srcs[1] on odd rows, a01 that of srcs[2] on even rows. The reference call below has to
  // choose the same way.
  cpu_blend_2to1(W, H, srcs[1].bytes.data(), static_cast<uint32_t>(a00), static_cast<uint32_t>(a10),
                 srcs[2].bytes.data(), static_cast<uint32_t>(a01), static_cast<uint32_t>(a11), dst.bytes.data(),
                 pitch, yuva());
  mismatches = 0;
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) {
      bool odd = y & 1;
      RefPixel want = ref_2to1(fmt, srcs[1].get(x, y), odd ? a10 : a00, srcs[2].get(x, y), odd ? a11 : a01);
      if (!same(dst.get(x, y), want)) mismatches++;
    }
  EXPECT_EQ(mismatches, 0) << "2to1";

  // Eighteen layers: the four sources repeated, some missing, layer alphas
  // from the biased set (0 and 1 among them).
  blend_layer layers[BLEND_LAYERS];
  std::vector<int> which(BLEND_LAYERS);
  std::vector<uint64_t> l0(BLEND_LAYERS), l1(BLEND_LAYERS);
  for (int k = 0; k < BLEND_LAYERS; ++k) {
    // The draw gives -1 to 3: one slot in five on average has no source, and the others share four
    // pictures, so the same picture can appear at several depths.
    which[k] = static_cast<int>(rng() % 5) - 1;  // -1: no source
    l0[k] = alpha();
    l1[k] = alpha();
    layers[k] = {which[k] < 0 ? nullptr : srcs[static_cast<size_t>(which[k])].bytes.data(),
                 static_cast<uint32_t>(l0[k]), static_cast<uint32_t>(l1[k])};
  }
  cpu_blend_18to1(W, H, layers, dst.bytes.data(), pitch, yuva());
  mismatches = 0;
  std::vector<RefLayer> ref(BLEND_LAYERS);
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) {
      for (int k = 0; k < BLEND_LAYERS; ++k) {
        // The vector is reused for each pixel to avoid a million allocations. That works because
        // the loop rewrites all four fields of each layer, leaving nothing from the previous
        // pixel.
        ref[k].present = which[k] >= 0;
        ref[k].px = ref[k].present ? srcs[static_cast<size_t>(which[k])].get(x, y) : RefPixel{};
        ref[k].alpha0 = l0[k];
        ref[k].alpha1 = l1[k];
      }
      if (!same(dst.get(x, y), ref_layers(fmt, ref, y & 1))) mismatches++;
    }
  EXPECT_EQ(mismatches, 0) << "18to1";
  EXPECT_TRUE(dst.padding_untouched());

  // One thread and the pool give the same bytes.
  Image single = dst;
  // The thread setting outlives the call, so it goes back to 0 at once; otherwise later tests
  // would also run on one thread. The byte comparison below covers the padding too.
  cpu_blend_set_threads(1);
  cpu_blend_18to1(W, H, layers, single.bytes.data(), pitch, yuva());
  cpu_blend_set_threads(0);
  EXPECT_TRUE(single.bytes == dst.bytes);
}

// Sizes that no power of two divides still get one thread per pixel.
TEST_P(BlendFormats, LayerGridsOfOddSizes) {
  // 6 x 5: the block shrinks to what divides both sides.
  vantrel_elements_matrix_test_set_max_threads(1024);
  Image src(f(), 6, 5, 2), dst(f(), 6, 5, 2);
  // The colour holds the pixel's own x and y, so a pixel skipped, or taken from the wrong block,
  // shows up. A flat fill would hide a misplaced one.
  for (int y = 0; y < 5; ++y)
    for (int x = 0; x < 6; ++x) src.set(x, y, RefPixel{{uint64_t(x), uint64_t(y), 3}, F()});
  blend18({{src.bytes.data(), static_cast<uint32_t>(F()), static_cast<uint32_t>(F())}}, dst);
  for (int y = 0; y < 5; ++y)
    for (int x = 0; x < 6; ++x) EXPECT_TRUE(same(dst.get(x, y), src.get(x, y))) << x << "," << y;
  EXPECT_TRUE(dst.padding_untouched());
  vantrel_elements_matrix_test_set_max_threads(0);
}

INSTANTIATE_TEST_SUITE_P(Formats, BlendFormats, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "yuva" : "bgra"; });

// On a machine with a GPU, the kernels give the CPU launchers' bytes.
TEST(BlendGpu, KernelsMatchTheCpuLaunchers) {
  ElementsBackend* gpu = elements_backend_cuda();
  int device = 0;
  if (gpu->get_device(&device) != 0) GTEST_SKIP() << "no CUDA device here";
  vantrel_elements_matrix_cuda_threads_init(0);
  for (int yuva = 0; yuva < 2; ++yuva) {
    const RefFormat fmt = yuva ? ref_yuva() : ref_bgra();
    const int W = 1920, H = 1080;
    std::mt19937_64 rng(99 + yuva);
    std::vector<Image> host;
    for (int k = 0; k < 3; ++k) {
      host.emplace_back(fmt, W, H);
      // Random bytes are valid pixels in either format, and these images have no padding, so whole
      // buffers can be compared later.
      for (auto& b : host.back().bytes) b = static_cast<uint8_t>(rng());
    }
    const size_t size = host[0].bytes.size();
    void* dev[3];
    elements_stream s = nullptr;
    ASSERT_EQ(gpu->stream_create(&s), 0);
    for (int k = 0; k < 3; ++k) {
      ASSERT_EQ(gpu->device_alloc(&dev[k], size), 0);
      // Copies and blends are queued on one stream, which runs them in order, so the blends find
      // their sources uploaded without a wait here. The host pictures must stay alive until the
      // stream is synchronised.
      ASSERT_EQ(gpu->copy_async(dev[k], host[k].bytes.data(), size, ELEMENTS_COPY_TO_DEVICE, s), 0);
    }
    auto d = [&](int k) { return static_cast<uint8_t*>(dev[k]); };
    blend_layer layers[BLEND_LAYERS] = {{d(0), 200, 100}, {d(1), 255, 3}, {nullptr, 1, 1}, {d(0), 1, 0}};
    EXPECT_EQ(gpu->blend_2to1(W, H, d(0), 100, 200, d(1), 255, 1, d(2), host[0].pitch, s, yuva), 0);
    // Starts from the bytes uploaded to dev[2]. From here on cpu2 and dev[2] go through the same
    // three blends in the same order.
    Image cpu2 = host[2];
    cpu_blend_2to1(W, H, host[0].bytes.data(), 100, 200, host[1].bytes.data(), 255, 1, cpu2.bytes.data(),
                   cpu2.pitch, yuva);
    Image got(fmt, W, H);
    gpu->copy_async(got.bytes.data(), dev[2], size, ELEMENTS_COPY_TO_HOST, s);
    // The copy back may still be running when copy_async returns; got can be compared only after
    // this wait.
    gpu->stream_synchronize(s);
    EXPECT_TRUE(got.bytes == cpu2.bytes) << "2to1 " << yuva;
    gpu->blend_18to1(W, H, layers, d(2), host[0].pitch, s, yuva);
    blend_layer cpu_layers[BLEND_LAYERS] = {
        {host[0].bytes.data(), 200, 100}, {host[1].bytes.data(), 255, 3}, {nullptr, 1, 1}, {host[0].bytes.data(), 1, 0}};
    cpu_blend_18to1(W, H, cpu_layers, cpu2.bytes.data(), cpu2.pitch, yuva);
    gpu->copy_async(got.bytes.data(), dev[2], size, ELEMENTS_COPY_TO_HOST, s);
    gpu->stream_synchronize(s);
    EXPECT_TRUE(got.bytes == cpu2.bytes) << "18to1 " << yuva;
    // This blend reads its destination, so both sides use the 18-to-1 result as the backdrop.
    // Reordering the calls on one side alone would break the comparison.
    EXPECT_EQ(gpu->blend_1over1(W, H, d(0), d(2), host[0].pitch, s, yuva), 0);
    cpu_blend_1over1(W, H, host[0].bytes.data(), cpu2.bytes.data(), cpu2.pitch, yuva);
    gpu->copy_async(got.bytes.data(), dev[2], size, ELEMENTS_COPY_TO_HOST, s);
    gpu->stream_synchronize(s);
    EXPECT_TRUE(got.bytes == cpu2.bytes) << "1over1 " << yuva;
    // The last synchronise has drained the stream, so no queued work still uses these buffers when
    // they are freed.
    for (auto p : dev) gpu->device_free(p);
    gpu->stream_destroy(s);
  }
}
