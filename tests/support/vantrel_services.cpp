/*
 * Makes test clips with ffmpeg and runs a library and an engine process that hold each other's
 * address. start() prepares the directories and clips, picks both ports, brings up the engine and
 * then the library, and polls the library until its item count equals the number of clips.
 * start_lib() depends on the ports start() stored, and reuses them on later calls, so the engine's
 * --lib address stays right when the library alone is restarted. Failures leave their reason in
 * error_.
 */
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

// With seconds = 2 the source is "testsrc=d=2:s=320x240:r=25", which is 50 frames. The -y option
// overwrites an existing file instead of asking.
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
  io_ = engine("127.0.0.1:" + std::to_string(lib_port_), "VantrelIO");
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

// The name also forms the settings, log and stderr file names in dir_, so engines that run side by
// side need different names.
std::unique_ptr<ServiceProcess> LibIoServices::engine(const std::string& lib_host_port, const std::string& name) {
  std::vector<std::string> args{"--lib=" + lib_host_port, "--settings=" + dir_ + "/" + name + ".settings",
                                "--video-device=" + video_device};
#ifdef VANTREL_TESTDECK_MODULE
  if (video_device == "testdeck") args.push_back("--external-register=" VANTREL_TESTDECK_MODULE);
#endif
  return std::make_unique<ServiceProcess>(VANTREL_IO_PROGRAM, args, dir_, name);
}

std::unique_ptr<ServiceProcess> LibIoServices::extra_engine(const std::string& lib_host_port,
                                                            const std::string& name) {
  std::unique_ptr<ServiceProcess> e = engine(lib_host_port, name);
  if (e->start() != 0) {
    error_ = e->error();
    return nullptr;
  }
  return e;
}

int LibIoServices::start_lib() {
  std::vector<std::string> args{"--lib-root=" + data_dir(), "--lib-meta=" + dir_ + "/meta", "--lib-ext=mxf",
                                "--ffprobe=/usr/bin/ffprobe", "--ffmpeg=/usr/bin/ffmpeg",
                                "--bypass-io=127.0.0.1:" + std::to_string(io_port_), "--bypass-transfer=",
                                "--bypass-transcoder="};
  // Read at each library start, so a test can change templates between stop_lib() and start_lib().
  // Files written for a name that was since removed stay in the directory.
  if (!templates.empty()) {
    for (const auto& t : templates) {
      utils_mkdir_p(dir_ + "/tmpls/" + t.first, 0755);
      write_file(dir_ + "/tmpls/" + t.first + "/00", t.second);
    }
    args.push_back("--templates=" + dir_ + "/tmpls");
  }
  // Replacing the pointer destroys a former ServiceProcess, whose destructor stops its child,
  // before the new one needs the same port.
  lib_ = std::make_unique<ServiceProcess>(VANTREL_LIB_PROGRAM, args, dir_, "VantrelLib");
  if (lib_->start(lib_port_) != 0) {
    error_ = lib_->error();
    return -1;
  }
  return 0;
}

int LibIoServices::stop_lib() { return lib_ ? lib_->stop() : -1; }

// The objects stay after the stop, so ports, URLs and log texts can still be read, and a second
// call does no harm.
void LibIoServices::stop() {
  if (lib_) lib_->stop();
  if (io_) io_->stop();
}

bool LibIoServices::wait_items(int n, int ms) {
  // The count must match exactly, so this can also wait for items to go away.
  return test_wait_for(
      [&] {
        // Each poll gets its own result and frees it; the null start value keeps free() valid when
        // the call gave nothing.
        lib_usage* u = nullptr;
        int r = vantrel_lib_state(lib_url().c_str(), 0, &u);
        bool ok = r >= 0 && u && u->total_items == n;
        free(u);
        return ok;
      },
      ms);
}
