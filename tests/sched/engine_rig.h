// The real engine on the paced test card and the real library over a
// temporary root holding "rec", started as processes on free loopback
// ports; the library's transfer relay ends at an in-process recorder.
#pragma once
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "rpc_stub.h"
#include "test_support.h"
#include "vantrel_io.h"
#include "vantrel_lib.h"

extern char** environ;

inline int rig_free_port() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  close(fd);
  return ntohs(sa.sin_port);
}

// One child program; stopped with SIGTERM (SIGKILL after 20 s) when dropped.
class RigProcess {
 public:
  RigProcess() = default;
  RigProcess(const RigProcess&) = delete;
  RigProcess& operator=(const RigProcess&) = delete;
  ~RigProcess() { stop(); }
  bool start(const std::vector<std::string>& argv, const std::string& out_path) {
    std::vector<std::string> store(argv);
    std::vector<char*> args;
    for (auto& a : store) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    int r = posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (r != 0) pid_ = -1;
    return r == 0;
  }
  void stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    for (int i = 0; i < 2000; ++i) {
      int st = 0;
      if (waitpid(pid_, &st, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  bool alive() const { return pid_ > 0 && kill(pid_, 0) == 0; }

 private:
  pid_t pid_ = -1;
};

inline bool rig_wait(const std::function<bool()>& pred, int ms) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return pred();
}

class EngineRig {
 public:
  TempDir dir;
  RpcStub recorder;  // VantrelFileTransfer.* behind the library's relay
  RigProcess lib, io;
  int lib_port = 0, io_port = 0;
  std::string io_url;

  bool start() {
    const std::string root = dir / "data";
    utils_mkdir_p(root + "/rec", 0755);
    utils_mkdir_p(dir / "meta", 0755);
    utils_mkdir_p(dir / "tmpls", 0755);
    const std::string build = VANTREL_BUILD_DIR;
    for (int attempt = 0; attempt < 3; ++attempt) {
      lib_port = rig_free_port();
      io_port = rig_free_port();
      lib.start({build + "/src/lib/VantrelLib", "--port=" + std::to_string(lib_port), "--lib-root=" + root,
                 "--lib-meta=" + (dir / "meta"), "--lib-ext=mxf", "--ffprobe=/usr/bin/ffprobe",
                 "--ffmpeg=/usr/bin/ffmpeg", "--templates=" + (dir / "tmpls"),
                 "--bypass-transfer=127.0.0.1:" + std::to_string(recorder.port()), "--bypass-io=",
                 "--bypass-transcoder=", "--log-file-name=" + (dir / "lib.log")},
                dir / "lib.out");
      io.start({build + "/src/io/VantrelIO", "--port=" + std::to_string(io_port), "--video-device=testdeck",
                "--external-register=" + build + "/tests/io/libtestdeck.so", "--settings=" + (dir / "settings.txt"),
                "--lib=127.0.0.1:" + std::to_string(lib_port), "--log-file-name=" + (dir / "io.log")},
               dir / "io.out");
      io_url = "http://127.0.0.1:" + std::to_string(io_port) + "/RPC2";
      bool up = rig_wait(
          [&] {
            vantrel_status st;
            lib_usage* u = nullptr;
            bool ok = vantrel_getstatus(io_url.c_str(), &st) == 0 &&
                      vantrel_lib_state(io_url.c_str(), 1, &u) >= 0;
            free(u);
            return ok || !io.alive() || !lib.alive();
          },
          60000);
      if (up && io.alive() && lib.alive()) return true;
      io.stop();
      lib.stop();
    }
    return false;
  }
  int status() {
    vantrel_status st;
    return vantrel_getstatus(io_url.c_str(), &st) == 0 ? st.status : 99;
  }
  int clip_pos() {
    vantrel_status st;
    return vantrel_getstatus(io_url.c_str(), &st) == 0 ? st.clip_pos : -1;
  }
  std::string io_log() { return read_file(dir / "io.log"); }
  std::string root() { return dir / "data"; }
  std::vector<RpcStub::Call> uploads() {
    std::vector<RpcStub::Call> out;
    for (auto& c : recorder.calls())
      if (c.method == "VantrelFileTransfer.RequestAdd") out.push_back(c);
    return out;
  }
};
