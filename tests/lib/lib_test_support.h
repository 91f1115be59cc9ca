// Shared pieces of the library tests: temp trees, the log file, a library
// record on a tree, and the stand-in for the meta creator.
#pragma once
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "lib_ctx.h"

namespace libtest {

// A fresh directory under $TMPDIR, removed (links not followed) at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};

void write_file(const std::string& path, const std::string& content = "");
std::string read_file(const std::string& path);
bool exists(const std::string& path);

// Polls pred every 5 ms until it holds or the time-out passes.
bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout);

// The log of the whole test program (opened by the test environment).
std::string log_path();
bool log_wait_for(const std::string& text, std::chrono::milliseconds timeout = std::chrono::milliseconds(3000));

// A library record on <base>/data and <base>/meta with the given extensions.
std::unique_ptr<lib_ctx> make_ctx(const std::string& base, std::vector<std::string> exts = {"mxf", "mov"});

std::set<std::string> registered_paths(lib_ctx* ctx);
std::vector<std::string> journal(lib_ctx* ctx);  // newest first

// Stand-in for the meta creator: takes pending[0], copies the file status,
// registers it and journals "+" at once; drops it when the file is gone.
class StandInCreator {
 public:
  explicit StandInCreator(lib_ctx* ctx);
  ~StandInCreator();
  void stop();

 private:
  void run();
  lib_ctx* ctx_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Runs a program by argument vector; stdout to out_path. 0 on success.
int run_tool(const std::vector<std::string>& argv, const std::string& out_path = "/dev/null");

}  // namespace libtest
