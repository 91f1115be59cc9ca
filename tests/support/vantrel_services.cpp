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
