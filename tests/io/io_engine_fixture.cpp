/*
 * Gives each engine test its own temporary directory, log, settings and running core, then takes
 * them down again. SetUp builds them in order and installs a clip builder in the process-wide
 * hooks; TearDown undoes the work from the core down to the directory. The wait helpers poll the
 * log, the engine status or a file size until a condition holds or a deadline passes, because the
 * tests watch work that finishes in its own time. The source clip is rendered on first use and
 * shared by later tests in the process.
 */
#include "io_engine_fixture.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "io_settings.h"
#include "log.h"
#include "utils.h"

namespace {

// Returns an empty string when the directory cannot be made. mkdtemp rewrites the trailing X
// characters in place, hence the writable, null-terminated copy.
std::string make_temp_dir(const char* tag) {
  std::string tmpl = std::string("/tmp/vantrel-") + tag + "-XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  const char* d = mkdtemp(buf.data());
  return d ? d : "";
}

}  // namespace

const std::string& test_clip_100() {
  // The static initializer runs the render once, on the first call; a failed render is remembered
  // as an empty path and not tried again.
  static std::string path = [] {
    std::string dir = make_temp_dir("media");
    std::string p = dir + "/clip.mxf";
    int r = run_program({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=720x576:rate=25:duration=4", "-f",
                         "lavfi", "-i", "sine=frequency=1000:sample_rate=48000:duration=4", "-filter_complex",
                         "[1:a]pan=stereo|c0=c0|c1=c0[a]", "-map", "0:v", "-map", "[a]", "-c:v",
                         "mpeg2video", "-q:v", "4", "-c:a", "pcm_s16le", p});
    // Must be static, since the exit handler has no captures. It is constructed before atexit is
    // called, so it is still alive when the handler runs.
    static std::string made_dir = dir;
    atexit([] { utils_rmdir_r(made_dir.c_str()); });
    return r == 0 ? p : std::string();
  }();
  return path;
}

void EngineTest::SetUp() {
  dir_ = make_temp_dir("io");
  ASSERT_FALSE(dir_.empty());
  log_set_echo(0);
  log_open((dir_ + "/io.log").c_str(), 86400);
  ASSERT_EQ(0, io_ctx_new(&ctx_));
  ctx_->settings_path = dir_ + "/settings.txt";
  ctx_->video_device = "null";
  ctx_->plugins.push_back({TESTDECK_PATH, nullptr});
  ctx_->disable_ndi_prv = 1;
  ASSERT_EQ(0, settings_init(ctx_));
  mlt_properties_set(ctx_->settings, "mode", "dv_pal");
  ASSERT_EQ(0, core_init(ctx_));
  // Set only once core_init has succeeded. TearDown also runs after a failed SetUp and uses this
  // flag to skip releasing a core that never started.
  core_up_ = true;
  // Opens the clip name with the producer profile of the current core and tags the producer with
  // the cookie. The -2 comes back to the caller of the edit; in and dur are not applied here.
  core_hooks_get().build_clip = [](io_ctx* ctx, const vantrel_io_clip_t& c, mlt_producer* out) {
    mlt_producer p = mlt_factory_producer(ctx->core->producer_profile, nullptr, c.name.c_str());
    if (!p) return -2;
    core_set_object_cookie(MLT_PRODUCER_SERVICE(p), c.name.c_str(), c.cookie.c_str());
    *out = p;
    return 0;
  };
}

void EngineTest::TearDown() {
  if (core_up_) core_release(ctx_);
  // The hooks outlive the fixture, so they go back to a default-constructed set before the next
  // test.
  core_hooks_get() = core_hooks();
  if (ctx_) settings_close(ctx_);
  utils_ctx_free(&ctx_);
  log_close();
  if (!dir_.empty()) utils_rmdir_r(dir_.c_str());
}

// Reads the whole file afresh on each call; a file that cannot be opened gives an empty string.
std::string EngineTest::log_text() {
  std::ifstream f(dir_ + "/io.log");
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

bool EngineTest::wait_log(const std::string& needle, int timeout_ms) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  // The check comes before the deadline test, so even a zero timeout looks once.
  do {
    if (log_text().find(needle) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  } while (std::chrono::steady_clock::now() < until);
  return false;
}

std::vector<std::string> EngineTest::deck_lines(const std::string& path) {
  std::vector<std::string> lines;
  std::ifstream f(path);
  std::string line;
  while (std::getline(f, line)) lines.push_back(line);
  return lines;
}

bool EngineTest::wait_position(int pos, int timeout_ms) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  do {
    vantrel_status st;
    core_get_status(ctx_, &st);
    // Uses >= because playback can move past pos between two polls.
    if (st.playlist_pos >= pos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  } while (std::chrono::steady_clock::now() < until);
  return false;
}

bool EngineTest::wait_file_past_end(const std::string& path, int timeout_ms) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  std::vector<off_t> sizes;
  do {
    struct stat st;
    off_t size = stat(path.c_str(), &st) == 0 ? st.st_size : -1;
    // Stores a size only when it differs from the last one. The first entry is the baseline, so
    // 4096, 8192, 12288 ends the wait at the third.
    if (sizes.empty() || size != sizes.back()) sizes.push_back(size);
    if (sizes.size() >= 3) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  } while (std::chrono::steady_clock::now() < until);
  return false;
}

vantrel_io_clip_t EngineTest::clip(const std::string& name, int in, int dur, const std::string& cookie) {
  vantrel_io_clip_t c;
  c.name = name;
  c.in = in;
  c.dur = dur;
  c.cookie = cookie;
  return c;
}
