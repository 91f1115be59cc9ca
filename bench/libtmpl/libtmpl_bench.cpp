// Hand-run benchmark: what the library's template build adds over running
// the builder script directly with the same arguments (document naming,
// argument vector, logging, the wait). Live clip, one template: no
// library call, so both sides run exactly the same script work.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "log.h"
#include "tmpl_build.h"
#include "utils.h"

namespace {

using Clock = std::chrono::steady_clock;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  int builds = argc > 1 ? atoi(argv[1]) : 30;
  if (builds < 1) builds = 1;
  char dir_tmpl[] = "/tmp/vantrel-libtmpl-bench-XXXXXX";
  std::string dir = mkdtemp(dir_tmpl);
  utils_mkdir_p(dir + "/tmpls/lower", 0777);
  utils_mkdir_p(dir + "/tmp", 0777);
  std::ofstream(dir + "/tmpls/lower/00")
      << "<producer id=\"layer\"><property name=\"mlt_service\">color</property>"
         "<property name=\"text\"><TITLE/></property></producer>";
  log_open((dir + "/bench.log").c_str(), 86400);
  log_set_echo(0);

  tmpl_build_config cfg{std::string(VANTREL_BUILD_DIR) + "/src/lib/" + TMPL_BUILDER_NAME, "127.0.0.1:1",
                        dir + "/tmpls", dir + "/tmp"};
  tmpl_build_request req;
  req.clip = "#color:blue";
  req.dst = "bench";
  req.assets = {"lower"};
  req.metas = {{"TITLE", "Benchmark"}};

  std::vector<double> direct, library;
  for (int i = 0; i < builds; i++) {
    // Alternate the two, so a noisy moment of the machine hits both.
    std::string out = dir + "/direct-" + std::to_string(i) + ".xml";
    std::vector<std::string> args = tmpl_build_argv(cfg, req, out);
    std::vector<char*> av;
    for (std::string& a : args) av.push_back(a.data());
    av.push_back(nullptr);
    pid_t child = 0;
    auto t0 = Clock::now();
    int r = utils_spawn_wait(cfg.program.c_str(), &child, av.data(), nullptr, (out + ".stdout").c_str(),
                             (out + ".stderr").c_str());
    direct.push_back(ms_since(t0));
    if (r != 0) {
      fprintf(stderr, "direct run failed: %d\n", r);
      return 1;
    }
    std::string doc;
    t0 = Clock::now();
    r = tmpl_build_run(cfg, req, &doc);
    library.push_back(ms_since(t0));
    if (r != 0) {
      fprintf(stderr, "library build failed: %d\n", r);
      return 1;
    }
  }
  log_close();
  double d = median(direct), l = median(library);
  printf("builds: %d\nbuilder run directly: median %.2f ms\nthrough the library:  median %.2f ms\n", builds, d, l);
  printf("added by the library: %.2f ms (target <= 20 ms)\n", l - d);
  char* rm[] = {const_cast<char*>("rm"), const_cast<char*>("-rf"), dir.data(), nullptr};
  pid_t child = 0;
  utils_spawn_wait("/bin/rm", &child, rm, nullptr, nullptr, nullptr);
  return 0;
}
