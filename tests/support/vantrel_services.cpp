#include "vantrel_services.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "test_support.h"
#include "vantrel_lib.h"

extern char** environ;

unsigned test_free_port() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  unsigned port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  close(fd);
  return port;
}

bool test_wait_for(const std::function<bool()>& pred, int ms) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return pred();
}

ServiceProcess::ServiceProcess(std::string program, std::vector<std::string> args, std::string dir, std::string name,
                               bool service_args)
    : program_(std::move(program)),
      args_(std::move(args)),
      dir_(std::move(dir)),
      name_(std::move(name)),
      service_args_(service_args) {}

ServiceProcess::~ServiceProcess() { stop(); }

bool ServiceProcess::spawn(unsigned port) {
  std::vector<std::string> argv{program_};
  if (service_args_) {
    argv.push_back("--port=" + std::to_string(port));
    argv.push_back("--log-file-name=" + log_path());
  }
  for (std::string a : args_) {
    for (size_t p = a.find("%PORT%"); !service_args_ && p != std::string::npos; p = a.find("%PORT%"))
      a.replace(p, 6, std::to_string(port));
    argv.push_back(a);
  }
  std::vector<char*> av;
  for (auto& a : argv) av.push_back(a.data());
  av.push_back(nullptr);
  std::string err = stderr_path();
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  int r = posix_spawnp(&pid_, program_.c_str(), &fa, nullptr, av.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (r != 0) {
    pid_ = -1;
    error_ = "posix_spawn(" + program_ + ") failed: " + std::to_string(r);
    return false;
  }
  port_ = port;
  return true;
}

bool ServiceProcess::accepting() const {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port_));
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

bool ServiceProcess::running() {
  if (pid_ <= 0) return false;
  int status = 0;
  if (waitpid(pid_, &status, WNOHANG) == pid_) {
    pid_ = -1;
    return false;
  }
  return true;
}

int ServiceProcess::start(unsigned port, int ready_ms) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    unsigned p = port ? port : test_free_port();
    if (!spawn(p)) return -1;
    bool ready = test_wait_for([this] { return !running() || accepting(); }, ready_ms);
    if (ready && running()) return 0;
    stop();
    error_ = name_ + " did not come up on port " + std::to_string(p) + ": " + stderr_text();
    if (port) break;  // a given port is not changed
  }
  return -1;
}

int ServiceProcess::stop(int timeout_ms) {
  if (pid_ <= 0) return -1;
  kill(pid_, SIGTERM);
  int status = 0;
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < end) {
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  kill(pid_, SIGKILL);
  waitpid(pid_, &status, 0);
  pid_ = -1;
  return -1;
}

std::string ServiceProcess::log_text() const { return read_file(log_path()); }
std::string ServiceProcess::stderr_text() const { return read_file(stderr_path()); }

int test_make_clip(const std::string& path, int seconds) {
  return run_program({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                      "testsrc=d=" + std::to_string(seconds) + ":s=320x240:r=25", path});
}

LibIoServices::LibIoServices(std::string dir, std::vector<std::string> clips)
    : dir_(std::move(dir)), clips_(std::move(clips)) {}

LibIoServices::~LibIoServices() { stop(); }

int LibIoServices::start() {
  utils_mkdir_p(data_dir(), 0755);
  utils_mkdir_p(dir_ + "/meta", 0755);
  for (const std::string& c : clips_)
    if (test_make_clip(data_dir() + "/" + c) != 0) {
      error_ = "ffmpeg failed for " + c;
      return -1;
    }
  // Each side names the other's port, so both are chosen first.
  lib_port_ = test_free_port();
  io_port_ = test_free_port();
  std::vector<std::string> io_args{"--lib=127.0.0.1:" + std::to_string(lib_port_),
                                   "--settings=" + dir_ + "/io.settings", "--video-device=" + video_device};
#ifdef VANTREL_TESTDECK_MODULE
  if (video_device == "testdeck") io_args.push_back("--external-register=" VANTREL_TESTDECK_MODULE);
#endif
  io_ = std::make_unique<ServiceProcess>(VANTREL_IO_PROGRAM, io_args, dir_, "VantrelIO");
  if (io_->start(io_port_) != 0) {
    error_ = io_->error();
    return -1;
  }
  if (start_lib() != 0) return -1;
  if (!wait_items(static_cast<int>(clips_.size()))) {
    error_ = "the library did not list the clips";
    return -1;
  }
  return 0;
}

int LibIoServices::start_lib() {
  lib_ = std::make_unique<ServiceProcess>(
      VANTREL_LIB_PROGRAM,
      std::vector<std::string>{"--lib-root=" + data_dir(), "--lib-meta=" + dir_ + "/meta", "--lib-ext=mxf",
                               "--ffprobe=/usr/bin/ffprobe", "--ffmpeg=/usr/bin/ffmpeg",
                               "--bypass-io=127.0.0.1:" + std::to_string(io_port_), "--bypass-transfer=",
                               "--bypass-transcoder="},
      dir_, "VantrelLib");
  if (lib_->start(lib_port_) != 0) {
    error_ = lib_->error();
    return -1;
  }
  return 0;
}

int LibIoServices::stop_lib() { return lib_ ? lib_->stop() : -1; }

void LibIoServices::stop() {
  if (lib_) lib_->stop();
  if (io_) io_->stop();
}

bool LibIoServices::wait_items(int n, int ms) {
  return test_wait_for(
      [&] {
        lib_usage* u = nullptr;
        int r = vantrel_lib_state(lib_url().c_str(), 0, &u);
        bool ok = r >= 0 && u && u->total_items == n;
        free(u);
        return ok;
      },
      ms);
}
