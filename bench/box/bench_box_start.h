// The start both bus benchmarks share: the work directory (argument, or a
// new one under /var/tmp), the frame rate, the client and the log.
#pragma once
#include <cstdlib>
#include <string>

#include "log.h"
#include "tc_timecode.h"
#include "test_support.h"
#include "vantrel_transport.h"

inline std::string bench_box_start(int argc, char** argv, const char* tmpl_name) {
  std::string work;
  if (argc > 1) {
    work = argv[1];
  } else {
    std::string tmpl = std::string("/var/tmp/") + tmpl_name + "-XXXXXX";
    work = mkdtemp(tmpl.data());
  }
  utils_mkdir_p(work, 0755);
  tc_setmode(TC_MODE_PAL);
  vantrel_init("VantrelBox1-bench", "v1.2-1001-g93a5c2c");
  log_open((work + "/bench.log").c_str(), 86400);
  log_set_echo(0);
  return work;
}
