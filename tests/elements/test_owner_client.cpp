// A client process against the stand-in owner program: the frames it fills
// reach the client through the host backend, and what the client publishes
// comes back out of the owner's dump.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "blend.h"
#include "matrix.h"
#include "test_support.h"

namespace {

// elements_test_owner on two pipes.
class OwnerProcess {
 public:
  explicit OwnerProcess(std::vector<std::string> args) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    to_ = fdopen(in[1], "w");
    from_ = fdopen(out[0], "r");
  }
  ~OwnerProcess() {
    if (to_) fclose(to_);
    if (from_) fclose(from_);
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int st;
      waitpid(pid_, &st, 0);
    }
  }
  std::string line() {
    char buf[4096];
    if (!from_ || !fgets(buf, sizeof buf, from_)) return "";
    std::string s(buf);
    if (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  }
  std::string ask(const std::string& cmd) {
    fprintf(to_, "%s\n", cmd.c_str());
    fflush(to_);
    return line();
  }

 private:
  pid_t pid_ = -1;
  FILE* to_ = nullptr;
  FILE* from_ = nullptr;
};

}  // namespace

TEST(OwnerClient, FramesTravelThroughTheHostFrameStore) {
  TempDir dir;
  const std::string matrix = dir / "matrix0";
  write_file(matrix, "");
  const int W = 16, H = 4, pitch = W * 4 + 32;
  OwnerProcess owner({std::string(VANTREL_BUILD_DIR) + "/elements/test_owner/elements_test_owner",
                      "--matrix=" + matrix, "--width=16", "--height=4", "--pitch=" + std::to_string(pitch),
                      "--format=bgra", "--rate=25/1", "--frames=4", "--tick=manual"});
  ASSERT_EQ(owner.line(), "ready");
  ASSERT_EQ(owner.ask("fill 2 10203040 -300"), "ok 0");

  vantrel_elements_matrix* m = nullptr;
  ASSERT_EQ(vantrel_elements_matrix_attach(&m, matrix.c_str()), 0);
  void* ptrs[MATRIX_MAX_FRAMES] = {};
  ASSERT_EQ(vantrel_elements_matrix_map(m, ptrs), 0);
  vantrel_elements_matrix_cuda_threads_init(0);

  int src = vantrel_elements_matrix_get_output(m, 2);
  ASSERT_EQ(src, 0);
  const auto* s = static_cast<const uint8_t*>(ptrs[src]);
  EXPECT_EQ(s[0], 0x10);
  EXPECT_EQ(s[(H - 1) * pitch + (W - 1) * 4 + 3], 0x40);
  EXPECT_EQ(m->frames[src].audio[2159][7], -300);
  EXPECT_EQ(m->frames[src].pitch, pitch);

  // A frame of our own: the source over an opaque red, published at input 1.
  int out = vantrel_elements_matrix_frame_get_free(m);
  ASSERT_EQ(out, 1);
  auto* d = static_cast<uint8_t*>(ptrs[out]);
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) {
      uint8_t red[4] = {0, 0, 255, 255};
      memcpy(d + y * pitch + x * 4, red, 4);
    }
  for (auto& sample : m->frames[out].audio)
    for (auto& c : sample) c = 1234;
  EXPECT_EQ(cu_blend_1over1(W, H, s, d, pitch, nullptr, 0), 0);
  ASSERT_EQ(vantrel_elements_matrix_set_input(m, 1, out), 0);
  EXPECT_EQ(vantrel_elements_matrix_frame_decref(m, out), 1);
  EXPECT_EQ(vantrel_elements_matrix_frame_decref(m, src), 1);

  // The tick reaches the client: its first wait (nothing ticks) sets where
  // it stands, and ticks sent while it is busy are returned by the next.
  uint64_t tick = 0;
  EXPECT_EQ(vantrel_elements_matrix_wait_tick(m, &tick, nullptr), -110);
  vantrel_elements_matrix_unlock(m);
  EXPECT_EQ(owner.ask("tick 2"), "ok 2");
  EXPECT_EQ(vantrel_elements_matrix_wait_tick(m, &tick, nullptr), 0);
  vantrel_elements_matrix_unlock(m);
  EXPECT_EQ(tick, 2u);

  const std::string dump = dir / "dump";
  EXPECT_EQ(owner.ask("dump 1 " + dump), "ok 1");
  std::string bytes = read_file(dump);
  ASSERT_EQ(bytes.size(), static_cast<size_t>(W * H * 4) + MATRIX_AUDIO_BYTES);
  // 0x40 alpha over opaque red: alpha 255, colours (64 x 255 x c + 255 x 191 x r) / 65025.
  const uint8_t want[4] = {static_cast<uint8_t>(64 * 255 * 0x10 / 65025),
                           static_cast<uint8_t>(64 * 255 * 0x20 / 65025),
                           static_cast<uint8_t>((64 * 255 * 0x30 + 191 * 255 * 255) / 65025), 255};
  EXPECT_EQ(memcmp(bytes.data() + (W * H - 1) * 4, want, 4), 0);
  int16_t sample = 0;
  memcpy(&sample, bytes.data() + W * H * 4 + MATRIX_AUDIO_BYTES - 2, 2);
  EXPECT_EQ(sample, 1234);
  EXPECT_EQ(owner.ask("stat").rfind("ok refcounts=1,0,0,0 apps=", 0), 0u);

  EXPECT_EQ(vantrel_elements_matrix_unmap(m, ptrs), 0);
  EXPECT_EQ(vantrel_elements_matrix_detach(m), 0);
  EXPECT_EQ(owner.ask("quit"), "ok");
}
