/*
 * Builds one small media library on disk, has its items probed, serves the item methods over
 * loopback and gives tests helpers to call them and read the replies. The environment's SetUp
 * makes the clips, waits until the probing queue is empty, starts the server on its own thread and
 * then publishes root, URL and context through g_env. Tests reach these through libitems(), which
 * is valid only after SetUp has completed. The library is shared by the whole program, so what one
 * test leaves on an item is seen by the next. TearDown stops the server before it frees the
 * context.
 */
#include "libitems_fixture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdarg>
#include <filesystem>
#include <thread>
#include <vector>

#include "lib_item_methods.h"
#include "log.h"
#include "meta_creator.h"
#include "meta_store.h"
#include "rpc_server.h"
#include "test_support.h"
#include "utils.h"
#include "vantrel_transport.h"

namespace fs = std::filesystem;

namespace {

// Takes args by value because argv needs writable pointers into strings that live until the child
// has ended. The list must not be empty, as argv[0] is the program to start, and the closing null
// ends it for exec.
int run(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t child = 0;
  return utils_spawn_wait(argv[0], &child, argv.data(), nullptr, "/dev/null", "/dev/null");
}

// -nostdin keeps ffmpeg from reading the terminal of the test run. A result of 0 means the clip
// was made.
int ffmpeg(std::vector<std::string> args) {
  args.insert(args.begin(), {"/usr/bin/ffmpeg", "-v", "error", "-nostdin"});
  return run(std::move(args));
}

libitems_env* g_env = nullptr;

class LibItemsEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    tmp_ = std::make_unique<TempDir>();
    const std::string t = tmp_->path();
    log_open((t + "/lib.log").c_str(), 0);
    // The directories must exist first, since ffmpeg does not create them for its output.
    for (const char* d : {"data/news", "data/sub/deeper", "meta", "overlays/lower/red", "overlays/lower/blue",
                          "overlays/bare/only"})
      fs::create_directories(t + "/" + d);
    ASSERT_EQ(ffmpeg({"-f", "lavfi", "-i", "testsrc=size=720x576:rate=25:duration=2", "-f", "lavfi", "-i",
                      "sine=sample_rate=48000:duration=2", "-c:v", "mpeg2video", "-c:a", "pcm_s16le", "-y",
                      t + "/data/clip.mxf"}),
              0);
    // The inputs differ on purpose: picture with sound, picture with a start timecode, and, next,
    // sound alone.
    ASSERT_EQ(ffmpeg({"-f", "lavfi", "-i", "testsrc=size=1920x1080:rate=25:duration=3", "-c:v", "mpeg4",
                      "-timecode", "10:00:00:00", "-y", t + "/data/news/hd.mov"}),
              0);
    ASSERT_EQ(ffmpeg({"-f", "lavfi", "-i", "sine=duration=1.5", "-y", t + "/data/news/tone.wav"}), 0);
    // The copies add an upper-case extension and a file two directories deep whose .mov name hides
    // MXF content.
    fs::copy_file(t + "/data/clip.mxf", t + "/data/Clip2.MXF");
    fs::copy_file(t + "/data/clip.mxf", t + "/data/sub/deeper/x.mov");
    for (const char* png : {"lower/red/overlay.png", "lower/red/thumb.png", "lower/blue/overlay.png",
                            "bare/only/overlay.png"}) {
      ASSERT_EQ(ffmpeg({"-f", "lavfi", "-i", "color=c=red:size=64x36", "-frames:v", "1", "-y",
                        t + "/overlays/" + png}),
                0);
    }

    ctx_ = std::make_unique<lib_ctx>();
    ctx_->stop = &stop_;
    ctx_->lib_root = t + "/data";
    ctx_->lib_meta = t + "/meta";
    ctx_->lib_ext = {"mxf", "mov", "wav"};
    ctx_->ffprobe = "/usr/bin/ffprobe";
    ctx_->ffmpeg = "/usr/bin/ffmpeg";
    ctx_->overlays = t + "/overlays";
    meta_init(ctx_.get());
    meta_run(ctx_.get());
    for (const char* p : {"/clip.mxf", "/Clip2.MXF", "/news/hd.mov", "/news/tone.wav", "/sub/deeper/x.mov"})
      meta_register_file(ctx_.get(), p);
    // A steady clock, so a change of the system time cannot shorten or stretch the 90 seconds.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    for (;;) {
      {
        // The lock ends with this block; holding it through the sleep would keep the meta creator
        // from finishing.
        std::lock_guard<std::recursive_mutex> g(ctx_->lib_lock);
        if (ctx_->pending.empty()) break;
      }
      ASSERT_LT(std::chrono::steady_clock::now(), until) << "meta creator did not finish";
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // An empty queue would also be seen if nothing had been registered, so the count is checked as
    // well.
    ASSERT_EQ(ctx_->registered.size(), 5u);

    rpc_server_config cfg;
    cfg.loopback_any_port = true;
    cfg.server_data = ctx_.get();
    cfg.methods = lib_item_methods();
    ASSERT_EQ(server_.init(cfg), 0);
    // The port is already bound by init, so the URL can be built below while this thread is still
    // starting.
    thread_ = std::thread([this] { server_.run(); });
    ASSERT_GE(vantrel_init("libitems-test", "1"), 0);
    env_.root = t;
    env_.url = "http://127.0.0.1:" + std::to_string(server_.bound_port()) + "/RPC2";
    env_.ctx = ctx_.get();
    // Set last, so a SetUp that stops at an earlier assertion does not publish a half-built
    // library.
    g_env = &env_;
  }

  // Undoes SetUp in reverse. stop() has to come before join(), or the join would wait on a server
  // that keeps running. The joinable and ctx_ checks cover a SetUp that ended early. The log is
  // closed before its directory is removed.
  void TearDown() override {
    vantrel_cleanup();
    server_.stop();
    if (thread_.joinable()) thread_.join();
    server_.release();
    if (ctx_) {
      meta_stop(ctx_.get());
      meta_release(ctx_.get());
    }
    ctx_.reset();
    log_close();
    tmp_.reset();
  }

 private:
  std::unique_ptr<TempDir> tmp_;
  std::atomic<int> stop_{0};
  std::unique_ptr<lib_ctx> ctx_;
  RpcServer server_;
  std::thread thread_;
  libitems_env env_;
};

}  // namespace

const libitems_env& libitems() { return *g_env; }

// Forwards the variable arguments as a va_list, so they must match the format in number and type;
// the compiler does not check them here.
XrValue lib_call(XrEnv& env, const char* method, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  xmlrpc_value* r = vantrel_client_call_va(env.get(), libitems().url.c_str(), method, format, ap);
  va_end(ap);
  return XrValue(r);
}

// -999 stands for "no result", so a null reply cannot pass for success. The local env keeps a
// failed read out of the caller's env.
int result_of(xmlrpc_value* reply) {
  XrEnv env;
  int r = -999;
  if (reply) xr_decompose(env.get(), reply, "{s:i,*}", "result", &r);
  return r;
}

std::string string_member(xmlrpc_value* reply, const char* name) {
  XrEnv env;
  XrStr s;
  if (reply) xr_decompose(env.get(), reply, "{s:s,*}", name, s.out());
  return s.str();
}

int64_t i8_member(xmlrpc_value* reply, const char* name) {
  XrEnv env;
  xmlrpc_int64 v = -999;
  if (reply) xr_decompose(env.get(), reply, "{s:I,*}", name, &v);
  return v;
}

// Walks the segments after the two-byte start marker until a frame header turns up. On false,
// width and height are left untouched.
bool jpeg_size(const std::string& b, int& width, int& height) {
  size_t i = 2;
  if (b.size() < 4 || static_cast<unsigned char>(b[0]) != 0xFF || static_cast<unsigned char>(b[1]) != 0xD8)
    return false;
  while (i + 9 < b.size()) {
    if (static_cast<unsigned char>(b[i]) != 0xFF) return false;
    unsigned marker = static_cast<unsigned char>(b[i + 1]);
    size_t len = (static_cast<unsigned char>(b[i + 2]) << 8) | static_cast<unsigned char>(b[i + 3]);
    // The frame headers lie in C0 to CF, but C4, C8 and CC in that range are other segments.
    // Height comes before width, high byte first: 0x02 0x40 is 576.
    if (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC) {
      height = (static_cast<unsigned char>(b[i + 5]) << 8) | static_cast<unsigned char>(b[i + 6]);
      width = (static_cast<unsigned char>(b[i + 7]) << 8) | static_cast<unsigned char>(b[i + 8]);
      return true;
    }
    // The length counts its own two bytes but not the marker's two. A segment at 2 with length 16
    // puts the next one at 20.
    i += 2 + len;
  }
  return false;
}

std::string file_text(const std::string& path) { return read_file(path); }

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Must precede RUN_ALL_TESTS, which runs the environment's SetUp and with it the server and the
  // client.
  xr_set_xml_limit();
  ::testing::AddGlobalTestEnvironment(new LibItemsEnvironment);
  return RUN_ALL_TESTS();
}
