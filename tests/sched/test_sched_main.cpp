// The scheduler tests log into a file of their own and call the services
// through the process-wide client, as VantrelSched does.
#include <gtest/gtest.h>

#include <string>

#include "log.h"
#include "vantrel_transport.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  char tmpl[] = "/tmp/vantrel-sched-log-XXXXXX";
  std::string dir = mkdtemp(tmpl);
  std::string path = dir + "/test.log";
  setenv("VANTREL_SCHED_TEST_LOG", path.c_str(), 1);
  log_set_echo(0);
  log_open(path.c_str(), 86400);
  vantrel_init("test_sched", "v1.2-1001-g93a5c2c");
  int r = RUN_ALL_TESTS();
  vantrel_cleanup();
  log_close();
  unlink(path.c_str());
  rmdir(dir.c_str());
  return r;
}
