// The real engine on the paced test card and the real library over a
// temporary root holding "rec", started as processes on free loopback
// ports; the library's transfer relay ends at an in-process recorder.
#pragma once
#include <memory>
#include <string>
#include <vector>

#include "rpc_stub.h"
#include "service_process.h"
#include "test_support.h"
#include "vantrel_io.h"
#include "vantrel_lib.h"

inline bool rig_wait(const std::function<bool()>& pred, int ms) { return test_wait_for(pred, ms); }

// Call start() once and go on only if it returns true; the accessors below use the processes and
// the URL it sets up.
class EngineRig {
 public:
  TempDir dir;
  RpcStub recorder;  // VantrelFileTransfer.* behind the library's relay
  // Members are destroyed in reverse order: the engine first, then the library, then the recorder
  // and the directory they were started with.
  std::unique_ptr<ServiceProcess> lib, io;
  int lib_port = 0, io_port = 0;
  std::string io_url;

  // The order is fixed by the ports: the library needs the recorder's port on its command line,
  // and the engine needs the library's address. The first step that fails returns false and leaves
  // the later ones undone.
  bool start() {
    const std::string root = dir / "data";
    utils_mkdir_p(root + "/rec", 0755);
    utils_mkdir_p(dir / "meta", 0755);
    utils_mkdir_p(dir / "tmpls", 0755);
    const std::string build = VANTREL_BUILD_DIR;
    lib = std::make_unique<ServiceProcess>(
        build + "/src/lib/VantrelLib",
        std::vector<std::string>{"--lib-root=" + root, "--lib-meta=" + (dir / "meta"), "--lib-ext=mxf",
                                 "--ffprobe=/usr/bin/ffprobe", "--ffmpeg=/usr/bin/ffmpeg",
                                 "--templates=" + (dir / "tmpls"),
                                 "--bypass-transfer=127.0.0.1:" + std::to_string(recorder.port()), "--bypass-io=",
                                 "--bypass-transcoder="},
        dir.path(), "lib");
    if (lib->start(0, 60000) != 0) return false;
    lib_port = static_cast<int>(lib->port());
    io = std::make_unique<ServiceProcess>(
        build + "/src/io/VantrelIO",
        std::vector<std::string>{"--video-device=testdeck", "--external-register=" + build + "/tests/io/libtestdeck.so",
                                 "--settings=" + (dir / "settings.txt"), "--lib=" + lib->host_port()},
        dir.path(), "io");
    if (io->start(0, 60000) != 0) return false;
    io_port = static_cast<int>(io->port());
    io_url = io->url();
    return rig_wait(
        [&] {
          vantrel_status st;
          // Starts as null because the second call is skipped when the status call fails, and
          // free() runs on every poll either way.
          lib_usage* u = nullptr;
          // A running engine is not enough: the library state is asked for through the engine's
          // URL, so this also waits until the engine can reach the library.
          bool ok = vantrel_getstatus(io_url.c_str(), &st) == 0 && vantrel_lib_state(io_url.c_str(), 1, &u) >= 0;
          free(u);
          return ok;
        },
        60000);
  }
  int status() {
    // A failed call becomes the value 99, so a wait can poll this while the engine is not
    // answering.
    vantrel_status st;
    return vantrel_getstatus(io_url.c_str(), &st) == 0 ? st.status : 99;
  }
  int clip_pos() {
    vantrel_status st;
    return vantrel_getstatus(io_url.c_str(), &st) == 0 ? st.clip_pos : -1;
  }
  std::string io_log() { return io->log_text(); }
  std::string root() { return dir / "data"; }
  // Returns copies of the upload requests recorded so far; other relayed methods are left out.
  // Requests may still arrive later, so poll this to await one.
  std::vector<RpcStub::Call> uploads() {
    std::vector<RpcStub::Call> out;
    for (auto& c : recorder.calls())
      if (c.method == "VantrelFileTransfer.RequestAdd") out.push_back(c);
    return out;
  }
};
