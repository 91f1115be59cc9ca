// blendbench on the host backend: its three result files against the
// reference blends of its test pictures, long program names, unwritable
// results, and the default backend without a GPU driver.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "blend_reference.h"
#include "elements_backend.h"
#include "test_support.h"
#include "utils.h"

namespace {

// Runs the benchmark as a child process with a chosen argv[0] and a small environment, then judges
// it by its result, its captured output and the files named after argv[0]. The main test rebuilds
// the three input pictures on its own, blends them pixel by pixel with the reference code and
// compares whole results, so the pictures here and those in the program must follow the same
// formulas. The other tests put the result path, the backend choice or the linked libraries to the
// test. Each test that runs the benchmark has its own temporary directory, so a file left by one
// cannot satisfy another.
constexpr int W = 1920, H = 1080;
// 1920 * 1080 * 4 = 8,294,400 bytes; the cast comes first so that the product is formed in size_t.
constexpr size_t kBytes = static_cast<size_t>(W) * H * 4;

// The test pictures as the benchmark describes them, each component mod 256.
std::vector<uint8_t> picture(int k) {
  std::vector<uint8_t> p(kBytes);
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) {
      uint8_t* q = p.data() + (static_cast<size_t>(y) * W + x) * 4;
      // 255 - x is negative past x = 255: at x = 300 it is -45, stored here as 2^32 - 45, and %
      // 256 gives 211.
      unsigned c[4];
      if (k == 1) {
        c[0] = x, c[1] = y, c[2] = x ^ y, c[3] = 255;
      } else if (k == 2) {
        c[0] = x + y, c[1] = 2 * x, c[2] = 3 * y, c[3] = x;
      } else {
        c[0] = x * y, c[1] = 255 - x, c[2] = y, c[3] = y;
      }
      for (int i = 0; i < 4; ++i) q[i] = static_cast<uint8_t>(c[i] % 256);
    }
  return p;
}

std::string blendbench() { return std::string(VANTREL_BUILD_DIR) + "/elements/blendbench/blendbench"; }

// Runs blendbench under the given argv[0] and environment; returns the
// runner's result (0, or negative for a non-zero exit).
int run_bench(const std::string& argv0, std::vector<std::string> env, const std::string& out_path,
              const std::string& err_path) {
  // a0 and env own the strings that the two pointer arrays refer to, so both must stay unchanged
  // until the spawn call returns.
  std::string a0 = argv0;
  char* argv[] = {a0.data(), nullptr};
  // Added before the pointers are collected: a later push_back could move the strings and leave
  // envp dangling.
  env.push_back("PATH=/usr/bin:/bin");
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t child = 0;
  return utils_spawn_wait(blendbench().c_str(), &child, argv, envp.data(), out_path.c_str(), err_path.c_str());
}

// -1 stands for a file that stat cannot find, which the failure tests take as proof that no result
// was written; an empty file gives 0.
off_t file_size(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// The count of 2 comes back in the stderr texts the first test looks for, so they must change
// together.
const std::vector<std::string> kHost = {"VANTREL_ELEMENTS_BACKEND=host", "VANTREL_BLENDBENCH_ITERATIONS=2"};

}  // namespace

TEST(Blendbench, ResultsMatchTheReferenceBlends) {
  TempDir dir;
  const std::string name = dir / "blendbench";
  ASSERT_EQ(run_bench(name, kHost, dir / "out", dir / "err"), 0) << read_file(dir / "err");
  // The whole of stdout, trailing space included: a good run adds nothing to the greeting, while a
  // failing one continues it with the error text.
  EXPECT_EQ(read_file(dir / "out"), "Hello from cuda ");
  std::string err = read_file(dir / "err");
  EXPECT_NE(err.find("blendbench.cu:"), std::string::npos);
  EXPECT_NE(err.find(" copy to dev: 2 times.... "), std::string::npos);
  EXPECT_NE(err.find(" blending: 2 times.... "), std::string::npos);
  EXPECT_NE(err.find(" copy from dev: 2.... "), std::string::npos);
  EXPECT_NE(err.find(" takes: "), std::string::npos);

  const std::string r0 = read_file(name + "-00.data"), r1 = read_file(name + "-01.data"),
                    r2 = read_file(name + "-02.data");
  // Sizes are asserted first because memcmp and the pixel loop read kBytes from each buffer
  // without a bound check.
  ASSERT_EQ(r0.size(), kBytes);
  ASSERT_EQ(r1.size(), kBytes);
  ASSERT_EQ(r2.size(), kBytes);
  auto p1 = picture(1), p2 = picture(2), p3 = picture(3);
  // P1 has 255 as its fourth component in every pixel, so it hides P2 completely and needs no
  // reference blend.
  EXPECT_TRUE(memcmp(r1.data(), p1.data(), kBytes) == 0) << "-01 is P1 over P2, which is P1";

  const RefFormat f = ref_bgra();
  // Mismatches are counted, so a broken blend gives one failure with its extent and not up to
  // 2,073,600 messages.
  long bad2 = 0, bad0 = 0;
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) {
      size_t off = (static_cast<size_t>(y) * W + x) * 4;
      RefPixel a = ref_read(f, p1.data() + off), b = ref_read(f, p2.data() + off), c = ref_read(f, p3.data() + off);
      RefPixel want2 = ref_2to1(f, b, 255, c, 255);
      RefPixel got2 = ref_read(f, reinterpret_cast<const uint8_t*>(r2.data()) + off);
      if (memcmp(&want2, &got2, sizeof want2) != 0) bad2++;
      std::vector<RefLayer> layers;
      // Six rounds of P2, P3, P1 make the 18 layers; their order and the number pair that goes
      // with each picture are part of the expected result.
      for (int k = 0; k < 6; ++k) {
        layers.push_back({true, b, 15, 16});
        layers.push_back({true, c, 17, 18});
        layers.push_back({true, a, 19, 20});
      }
      // y & 1 hands the row's parity to the reference, 0 for row 0 and 1 for row 1.
      RefPixel want0 = ref_layers(f, layers, y & 1);
      RefPixel got0 = ref_read(f, reinterpret_cast<const uint8_t*>(r0.data()) + off);
      if (memcmp(&want0, &got0, sizeof want0) != 0) bad0++;
    }
  EXPECT_EQ(bad2, 0) << "-02 is P2 over P3";
  EXPECT_EQ(bad0, 0) << "-00 is the 18-source blend";
}

TEST(Blendbench, LongNamesAreNeverCut) {
  TempDir dir;
  // 60 characters in all, far past the 31 a fixed buffer would keep.
  const std::string name = dir / std::string(60 - dir.path().size() - 1, 'b');
  // The join adds one slash, hence the extra - 1: a directory of 20 characters leaves 39 letters,
  // and 20 + 1 + 39 = 60.
  ASSERT_EQ(name.size(), 60u);
  ASSERT_EQ(run_bench(name, kHost, dir / "out", dir / "err"), 0) << read_file(dir / "err");
  // A cut name would put the file elsewhere, and file_size would give -1 here.
  for (int k = 0; k < 3; ++k) EXPECT_EQ(file_size(name + "-0" + std::to_string(k) + ".data"), static_cast<off_t>(kBytes));
}

TEST(Blendbench, AnUnwritableResultFails) {
  TempDir dir;
  const std::string name = dir / "missing/blendbench";
  EXPECT_NE(run_bench(name, kHost, dir / "out", dir / "err"), 0);
  EXPECT_NE(read_file(dir / "err").find("blendbench: cannot create " + name + "-00.data"), std::string::npos)
      << read_file(dir / "err");
}

TEST(Blendbench, DefaultBackendWithoutADriver) {
  int device = 0;
  if (elements_backend_cuda()->get_device(&device) == 0) GTEST_SKIP() << "a GPU answers here";
  TempDir dir;
  const std::string name = dir / "blendbench";
  EXPECT_NE(run_bench(name, {}, dir / "out", dir / "err"), 0);
  std::string out = read_file(dir / "out");
#ifdef VANTREL_ELEMENTS_CUDA
  const std::string error = "CUDA driver version is insufficient for CUDA runtime version";
#else
  const std::string error = "no CUDA support in this build";
#endif
  const std::string head = "Hello from cuda " + error + " in blendbench.cu at line ";
  // Asserted before out.back() and the offset head.size() are used, since a missing prefix could
  // mean an output too short for both.
  ASSERT_EQ(out.compare(0, head.size(), head), 0) << out;
  EXPECT_EQ(out.back(), '\n');
  // Any positive line number will do, so edits that move the failing call do not break the test.
  EXPECT_GT(atoi(out.c_str() + head.size()), 0);
  EXPECT_EQ(file_size(name + "-00.data"), -1);
}

TEST(Blendbench, AnUnknownBackendIsRefused) {
  TempDir dir;
  const std::string name = dir / "blendbench";
  EXPECT_NE(run_bench(name, {"VANTREL_ELEMENTS_BACKEND=opencl"}, dir / "out", dir / "err"), 0);
  // With start 0, rfind can match at the very beginning only, which makes this a prefix test.
  EXPECT_EQ(read_file(dir / "out").rfind("Hello from cuda unknown elements backend in blendbench.cu at line ", 0), 0u)
      << read_file(dir / "out");
  EXPECT_NE(read_file(dir / "err").find("unknown backend VANTREL_ELEMENTS_BACKEND=[opencl] refused"),
            std::string::npos);
  EXPECT_EQ(file_size(name + "-00.data"), -1);
}

// The driver is opened at run time only: a machine without it still starts
// every element program.
TEST(Blendbench, NoProgramLinksTheDriver) {
  const std::string programs[] = {blendbench(), std::string(VANTREL_BUILD_DIR) + "/elements/test_owner/elements_test_owner"};
  for (const std::string& program : programs) {
    std::string out;
    ASSERT_EQ(run_program({"ldd", program}, &out), 0) << program;
    // Proves that ldd really listed the dependencies; an empty output would otherwise pass the
    // next check.
    EXPECT_NE(out.find("libc.so"), std::string::npos) << out;
    // The text also matches libcudart, so a dynamic link to the CUDA runtime fails here too.
    EXPECT_EQ(out.find("libcuda"), std::string::npos) << out;
  }
}
