// Helpers of the common-runtime tests: temp directories and stderr capture.
#pragma once
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "utils.h"

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/vantrel-test-XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() {
    std::string cmd = path_;
    pid_t child = 0;
    char* argv[] = {const_cast<char*>("rm"), const_cast<char*>("-rf"), cmd.data(), nullptr};
    utils_spawn_wait("rm", &child, argv, nullptr, nullptr, nullptr);
  }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

inline std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

inline void write_file(const std::string& path, const std::string& content) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << content;
}

// Sends fd 2 to a file while alive; text() reads what was written.
class StderrCapture {
 public:
  StderrCapture() {
    char tmpl[] = "/tmp/vantrel-stderr-XXXXXX";
    int fd = mkstemp(tmpl);
    path_ = tmpl;
    saved_ = dup(2);
    dup2(fd, 2);
    close(fd);
  }
  ~StderrCapture() {
    restore();
    unlink(path_.c_str());
  }
  void restore() {
    if (saved_ >= 0) {
      dup2(saved_, 2);
      close(saved_);
      saved_ = -1;
    }
  }
  std::string text() const { return read_file(path_); }

 private:
  std::string path_;
  int saved_ = -1;
};
