// Helpers of the common-runtime tests: temp directories and stderr capture.
#pragma once
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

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

// Runs argv[0] (looked up on PATH) with a minimal environment and waits;
// its standard output goes to *out when given. The result is
// utils_spawn_wait's (0, or negative: -4 for a non-zero exit status).
inline int run_program(const std::vector<std::string>& argv, std::string* out = nullptr) {
  std::vector<std::string> store(argv);
  std::vector<char*> args;
  for (auto& a : store) args.push_back(a.data());
  args.push_back(nullptr);
  TempDir dir;
  const std::string out_path = dir / "stdout";
  pid_t child = 0;
  static char path_env[] = "PATH=/usr/local/bin:/usr/bin:/bin";
  char* envp[] = {path_env, nullptr};
  int r = utils_spawn_wait(store[0].c_str(), &child, args.data(), envp, out_path.c_str(), "/dev/null");
  if (out) *out = read_file(out_path);
  return r;
}

// What the program wrote on its standard output, "" when it failed.
inline std::string program_output(const std::vector<std::string>& argv) {
  std::string out;
  return run_program(argv, &out) == 0 ? out : std::string();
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

// While it lives, this process's files may grow to bytes at most, with
// SIGXFSZ ignored, so a write past it fails with EFBIG (or comes up short)
// as on a full quota; the limit and the signal's handling are given back
// at its end. In the process, not in a forked child: a child of a process
// with threads (the log writer among them) could find a lock held at the
// fork that nobody would ever release there.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGXFSZ, &ignore, &old_action_);
    if (getrlimit(RLIMIT_FSIZE, &old_) != 0) return;
    struct rlimit lim = old_;
    lim.rlim_cur = bytes < old_.rlim_max ? bytes : old_.rlim_max;
    set_ = setrlimit(RLIMIT_FSIZE, &lim) == 0;
  }
  ~FileSizeLimit() {
    if (set_) setrlimit(RLIMIT_FSIZE, &old_);
    sigaction(SIGXFSZ, &old_action_, nullptr);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;
  bool set() const { return set_; }

 private:
  struct rlimit old_ = {};
  struct sigaction old_action_ = {};
  bool set_ = false;
};

// Runs fn under a FileSizeLimit of bytes: fn's result when it was negative
// (a negative errno), else 0; -1000 when the limit could not be set.
inline int run_with_file_size_limit(rlim_t bytes, const std::function<int()>& fn) {
  FileSizeLimit limit(bytes);
  if (!limit.set()) return -1000;
  int r = fn();
  return r < 0 ? r : 0;
}
