// MLT's log reaches the program's log through the bridge.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdarg>
#include <fstream>
#include <sstream>

#include "core.h"
#include "log.h"
#include "utils.h"

namespace {

std::string read_log(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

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
  char tmpl[] = "/tmp/vantrel-iolog-XXXXXX";
  std::string dir = mkdtemp(tmpl);
  std::string path = dir + "/io.log";
  log_set_echo(0);
  log_open(path.c_str(), 86400);
  mlt_log_set_callback(mlt_log_bridge);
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
  log_close();
  std::string log = read_log(path);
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
  utils_rmdir_r(dir.c_str());
}

}  // namespace
