// The command line of the engine, parsed in the test process.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "io_opts.h"
#include "instance.h"

namespace {

// Runs the engine's option parser on made-up command lines and checks its return code, its error
// text and the context it fills. parse() fills a Parsed, which owns the context and frees it at
// the end of its scope, so each command line needs a fresh Parsed and nothing read from the
// context may outlive it.
struct Parsed {
  int r = 0;
  io_ctx* ctx = nullptr;
  std::string err;
  ~Parsed() { utils_ctx_free(&ctx); }
};

void parse(const std::vector<std::string>& args, Parsed* p) {
  std::vector<std::string> store{"VantrelIO"};
  store.insert(store.end(), args.begin(), args.end());
  // argv points into the strings of store, so store must be complete before this loop: a later
  // push_back could move the strings and leave dangling pointers. The closing null is not counted
  // in argc, as in a real main().
  std::vector<char*> argv;
  for (auto& s : store) argv.push_back(s.data());
  argv.push_back(nullptr);
  ASSERT_EQ(0, io_ctx_new(&p->ctx));
  testing::internal::CaptureStderr();
  p->r = opts_parse(p->ctx, static_cast<int>(store.size()), argv.data());
  p->err = testing::internal::GetCapturedStderr();
}

// Each case leaves out more than one option or just the last, so the name reported shows the order
// of the checks: port, video device, lib, settings. A port of 0 and an empty --lib count as
// missing, while in the last case an omitted --lib takes its default and the check moves on to
// --settings.
TEST(IoOpts, RequiredOptionsInOrder) {
  struct {
    std::vector<std::string> args;
    const char* missing;
  } cases[] = {
      {{"--port=0", "--lib=", "--settings=s"}, "--port"},
      {{"--lib=", "--settings=s"}, "--video-device"},
      {{"--video-device=null", "--lib="}, "--lib"},
      {{"--video-device=null"}, "--settings"},
  };
  for (const auto& c : cases) {
    Parsed p;
    parse(c.args, &p);
    EXPECT_EQ(-22, p.r);
    EXPECT_EQ(std::string("ERROR: argument '") + c.missing + "' required\n", p.err);
  }
}

TEST(IoOpts, ValuesDefaultsAndLimits) {
  std::vector<std::string> args{"--video-device=testdeck:/x", "--settings=/s", "--lib=host:9", "--port=9100",
                                "--playback-threads=-2", "--nvenc-enable", "--debug", "--debug",
                                "--disable-ndi-prv", "--tee-target=udp://x", "--watchdog"};
  // More entries than the context keeps: of 12 multicast addresses 10 stay, and of 34 plug-ins the
  // first 32, so the last one is p31.so. The surplus is dropped and the parse still returns 0. The
  // 5000-character path below is likewise cut to 4095.
  for (int i = 0; i < 12; ++i) args.push_back("--multicast=239.0.0." + std::to_string(i));
  for (int i = 0; i < 34; ++i) args.push_back("--external-register=p" + std::to_string(i) + ".so");
  args.push_back("--ltc=" + std::string(5000, 'x'));
  Parsed p;
  parse(args, &p);
  ASSERT_EQ(0, p.r) << p.err;
  io_ctx* c = p.ctx;
  EXPECT_EQ(9100, c->port);
  EXPECT_EQ("testdeck:/x", c->video_device);
  EXPECT_EQ("http://host:9/RPC2", c->lib_url);
  EXPECT_EQ(-2, c->playback_threads);
  EXPECT_EQ(IO_PRESET_10BITS | IO_PRESET_NVENC, c->enc_mask);
  EXPECT_EQ(2, c->common.debug);
  EXPECT_EQ(1, c->disable_ndi_prv);
  EXPECT_TRUE(c->watchdog);
  EXPECT_EQ(10u, c->multicast.size());
  EXPECT_EQ(32u, c->plugins.size());
  EXPECT_EQ("p31.so", c->plugins.back().path);
  EXPECT_EQ(4095u, c->ltc_path.size());
  EXPECT_EQ("VantrelIO.log", c->common.log_file_name);

  // The bare minimum in a second context shows the defaults, with nothing carried over from the
  // first parse.
  Parsed d;
  parse({"--video-device=1", "--settings=s"}, &d);
  ASSERT_EQ(0, d.r);
  EXPECT_EQ(8001, d.ctx->port);
  EXPECT_EQ("http://127.0.0.1:8000/RPC2", d.ctx->lib_url);
  EXPECT_EQ("/Vantrel/runtime/ltc", d.ctx->ltc_path);
  EXPECT_EQ(IO_PRESET_10BITS, d.ctx->enc_mask);
}

// Help returns -1 just as a bad argument does, so the text tells them apart. Comparing find() with
// 0 demands that the output begins with the message, whatever follows it.
TEST(IoOpts, HelpAndUnknownOption) {
  Parsed h;
  parse({"-h"}, &h);
  EXPECT_EQ(-1, h.r);
  EXPECT_EQ(0u, h.err.find("VantrelIO-v1.2-1001-g93a5c2c\nUsage:"));
  for (const char* text : {"XMLRPC service port", "lib service connection", "video device name (0 or 1)",
                           "filename that store current settings", "Become daemon on executing",
                           "Show this help and usage", "Log file operation"}) {
    EXPECT_NE(std::string::npos, h.err.find(text)) << text;
  }
  Parsed b;
  parse({"--bogus"}, &b);
  EXPECT_EQ(-1, b.r);
  EXPECT_EQ(0u, b.err.find("ERROR: Incorrect argument! [--bogus]\n"));
  Parsed n;
  // Digits followed by a letter are refused as a whole, not read as port 12.
  parse({"--port=12x", "--video-device=null", "--settings=s"}, &n);
  EXPECT_EQ(-1, n.r);
  EXPECT_EQ(0u, n.err.find("ERROR: Incorrect argument! [--port=12x]"));
}

}  // namespace
