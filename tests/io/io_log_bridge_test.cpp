// MLT's log reaches the program's log through the bridge.
#include <gtest/gtest.h>

#include <cstdarg>
#include <string>
#include <vector>

#include "core.h"
#include "log.h"
#include "test_support.h"

namespace {

// The program's log in a directory of the test's own, with MLT's log
// routed to it through the bridge.
struct BridgedLog {
  TempDir dir;
  std::string path = dir / "io.log";
  BridgedLog() {
    log_set_echo(0);
    log_open(path.c_str(), 86400);
    mlt_log_set_callback(mlt_log_bridge);
  }
  // Closes the log and gives its text.
  std::string close() {
    log_close();
    return read_file(path);
  }
};

void proxy_call(int level, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  proxy_log_bridge(level, fmt, ap);
  va_end(ap);
}

TEST(IoLogBridge, DebugCountSetsTheThreshold) {
  const int expect[] = {MLT_LOG_VERBOSE, MLT_LOG_VERBOSE, MLT_LOG_TIMINGS, MLT_LOG_DEBUG, MLT_LOG_DEBUG};
  for (int debug = 0; debug < 5; ++debug) EXPECT_EQ(expect[debug], core_mlt_log_level(debug)) << debug;
}

TEST(IoLogBridge, MessagesUpToTheThresholdAreLoggedWithoutTheirNewline) {
  BridgedLog bridged;
  for (int debug : {0, 2, 3}) {
    core_set_mlt_log_level(core_mlt_log_level(debug));
    for (int level : {MLT_LOG_INFO, MLT_LOG_VERBOSE, MLT_LOG_TIMINGS, MLT_LOG_DEBUG}) {
      mlt_log(nullptr, level, "debug%d level%d\n", debug, level);
    }
  }
  mlt_log(nullptr, MLT_LOG_INFO, "%s", "");
  mlt_log(nullptr, MLT_LOG_INFO, "no newline");
  mlt_log(nullptr, MLT_LOG_INFO, "%s\n", std::string(3000, 'y').c_str());
  core_set_mlt_log_level(MLT_LOG_VERBOSE);
  proxy_call(2, "hint %d", 1);
  proxy_call(1, "said %d", 2);
  std::string log = bridged.close();
  struct {
    int debug, level;
    bool logged;
  } cases[] = {
      {0, 32, true}, {0, 40, true}, {0, 44, false}, {0, 48, false}, {2, 40, true}, {2, 44, true},
      {2, 48, false}, {3, 44, true}, {3, 48, true},
  };
  for (const auto& c : cases) {
    std::string line = "MLT: debug" + std::to_string(c.debug) + " level" + std::to_string(c.level) + "\n";
    EXPECT_EQ(c.logged, log.find(line) != std::string::npos) << line;
  }
  EXPECT_NE(std::string::npos, log.find("MLT: \n"));
  EXPECT_NE(std::string::npos, log.find("MLT: no newline\n"));
  EXPECT_NE(std::string::npos, log.find("MLT: " + std::string(1000, 'y')));
  EXPECT_EQ(std::string::npos, log.find("PROXY: hint"));
  EXPECT_NE(std::string::npos, log.find("PROXY: said 2\n"));
}

size_t count_of(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) n++;
  return n;
}

// A message MLT repeats on every frame reaches the log once; the flush at
// the engine's stop gives its count.
TEST(IoLogBridge, RepeatedMessageIsLoggedOnceWithItsCount) {
  BridgedLog bridged;
  core_set_mlt_log_level(MLT_LOG_VERBOSE);
  for (int i = 0; i < 500; ++i) {
    mlt_log(nullptr, MLT_LOG_ERROR, "Unable to create custom matrix\n");
    mlt_log(nullptr, MLT_LOG_INFO, "2(stereo) s16 48000Hz -> 2(independent) s16 48000Hz\n");
  }
  mlt_log_bridge_flush();
  std::string log = bridged.close();
  EXPECT_EQ(1u, count_of(log, "MLT: Unable to create custom matrix\n")) << log;
  EXPECT_EQ(1u, count_of(log, "MLT: Unable to create custom matrix (repeated 499 times)\n")) << log;
  EXPECT_EQ(1u, count_of(log, "MLT: 2(stereo) s16 48000Hz -> 2(independent) s16 48000Hz\n")) << log;
  EXPECT_EQ(4u, count_of(log, "MLT: ")) << log;
}

// The repeat gate on a clock of the test's own: at most one line per text
// per minute, each count covering every message since the text's last
// line.
TEST(IoLogRepeats, OneLinePerTextPerWindowWithItsCount) {
  int64_t now = 0;
  mlt_log_repeats gate([&now] { return now; }, 60000, 4);
  using lines = std::vector<std::string>;
  struct Step {
    int64_t at;
    const char* text;  // nullptr: flush
    lines expect;
  };
  const Step steps[] = {
      {0, "a", {"a"}},
      {40, "a", {}},
      {20000, "a", {}},
      {30000, "b", {"b"}},
      {59999, "a", {}},
      {60000, "a", {"a (repeated 4 times)"}},  // its window passed: the count goes out with this one
      {60040, "a", {}},
      {70000, "b", {}},
      // "b" stopped coming: its count goes out with the next message after
      // its window, whatever its text.
      {95000, "a", {"b (repeated 1 time)"}},
      {120000, "a", {"a (repeated 3 times)"}},
      // "b" came no more in the window after its count: forgotten, so it
      // is new again.
      {160000, "b", {"b"}},
      {160001, "b", {}},
      {160002, nullptr, {"b (repeated 1 time)"}},
      {160003, nullptr, {}},
      // Other numbers make another text: MLT's lists stay whole.
      {170000, "size 8192 allocated 1", {"size 8192 allocated 1"}},
      {170001, "size 32768 allocated 11", {"size 32768 allocated 11"}},
      // A full table (4 texts) still logs new texts, every time.
      {170002, "c", {"c"}},
      {170003, "c", {"c"}},
  };
  for (const Step& s : steps) {
    now = s.at;
    lines got = s.text ? gate.pass(s.text) : gate.flush();
    EXPECT_EQ(s.expect, got) << "at " << s.at << " " << (s.text ? s.text : "flush");
  }
}

}  // namespace
