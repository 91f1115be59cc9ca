// Helpers of the template tests: a temporary tree, file access, and a
// capture of what the log module writes while it is closed (stderr).
#pragma once
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "utils.h"

class TmplTempDir {
 public:
  TmplTempDir() {
    char tmpl[] = "/tmp/vantrel-tmpl-XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~TmplTempDir() { utils_rmdir_r(path_.c_str()); }
  TmplTempDir(const TmplTempDir&) = delete;
  TmplTempDir& operator=(const TmplTempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

inline std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

inline void put(const std::string& path, const std::string& content) {
  std::string dir = path.substr(0, path.rfind('/'));
  utils_mkdir_p(dir, 0777);
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << content;
}

inline bool exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// Sends fd 2 to a file while alive; text() returns what was written.
class StderrToFile {
 public:
  StderrToFile() {
    char tmpl[] = "/tmp/vantrel-tmpl-err-XXXXXX";
    int fd = mkstemp(tmpl);
    path_ = tmpl;
    saved_ = dup(2);
    dup2(fd, 2);
    close(fd);
  }
  ~StderrToFile() {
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
  std::string text() const { return slurp(path_); }

 private:
  std::string path_;
  int saved_ = -1;
};
