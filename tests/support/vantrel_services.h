// The built services as real peers of C++ tests: a program started on a
// free loopback port with its log and stderr in a directory of the test,
// and the library + engine pair that box tests talk to (VantrelLib over a
// media root of test clips, VantrelIO on the testdeck card, each relaying
// to the other). The process must have called vantrel_init first: the
// pair waits on the library through the pool client.
#pragma once
#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "service_process.h"

// Makes a clip of seconds at 25 fps, 320x240 (ffmpeg testsrc) at path;
// 0 or the runner's error.
int test_make_clip(const std::string& path, int seconds = 2);

class LibIoServices {
 public:
  // Media root <dir>/data with the named clips (each 2 s), metadata in
  // <dir>/meta, logs in <dir>.
  LibIoServices(std::string dir, std::vector<std::string> clips);
  ~LibIoServices();

  // The engine's output: the testdeck card of the tests by default;
  // programs built without the tests (benchmarks) use "null".
  std::string video_device = "testdeck";
  // Templates of the library's store (<dir>/tmpls): name -> the text of
  // its first chunk ("00"). None: the library runs without a store.
  std::vector<std::pair<std::string, std::string>> templates;

  // Makes the clips, starts both services and waits until the library
  // lists every clip. 0, or -1 with error().
  int start();
  void stop();
  // The library alone, on its own port again (its journal starts over).
  int stop_lib();
  int start_lib();

  std::string data_dir() const { return dir_ + "/data"; }
  std::string lib_host_port() const { return lib_->host_port(); }
  std::string io_host_port() const { return io_->host_port(); }
  std::string lib_url() const { return lib_->url(); }
  std::string io_url() const { return io_->url(); }
  ServiceProcess& lib() { return *lib_; }
  ServiceProcess& io() { return *io_; }
  const std::string& error() const { return error_; }

  // Another engine like the pair's, its --lib at lib_host_port (a free
  // port makes every template build fail); started, or NULL with error().
  std::unique_ptr<ServiceProcess> extra_engine(const std::string& lib_host_port, const std::string& name);

  // Waits until the library's item count is n.
  bool wait_items(int n, int ms = 60000);

 private:
  std::unique_ptr<ServiceProcess> engine(const std::string& lib_host_port, const std::string& name);
  std::string dir_;
  std::vector<std::string> clips_;
  unsigned lib_port_ = 0, io_port_ = 0;
  std::unique_ptr<ServiceProcess> lib_;
  std::unique_ptr<ServiceProcess> io_;
  std::string error_;
};
