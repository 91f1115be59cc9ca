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

// A free TCP port on 127.0.0.1 (bound and released; the caller retries
// when another process takes it in between).
unsigned test_free_port();
// Polls pred every 20 ms until it holds or ms have passed; its last value.
bool test_wait_for(const std::function<bool()>& pred, int ms);

class ServiceProcess {
 public:
  // args come after --port=P and --log-file-name=<dir>/<name>.log. With
  // service_args false the args are the whole command line after the
  // program, every "%PORT%" in them replaced by the port (for programs
  // that are not services of the suite, such as python3 -m http.server).
  ServiceProcess(std::string program, std::vector<std::string> args, std::string dir, std::string name,
                 bool service_args = true);
  ~ServiceProcess();
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  // Starts on port (0: a free one, retried when it was taken) and waits
  // until the port accepts connections. 0, or -1 with the reason in
  // error().
  int start(unsigned port = 0, int ready_ms = 20000);
  // SIGTERM, then SIGKILL after timeout_ms; the exit status (-1 killed or
  // not running).
  int stop(int timeout_ms = 15000);
  bool running();

  unsigned port() const { return port_; }
  std::string host_port() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string url() const { return "http://" + host_port() + "/RPC2"; }
  std::string log_path() const { return dir_ + "/" + name_ + ".log"; }
  std::string stderr_path() const { return dir_ + "/" + name_ + ".stderr"; }
  std::string log_text() const;
  std::string stderr_text() const;
  const std::string& error() const { return error_; }

 private:
  bool spawn(unsigned port);
  bool accepting() const;
  std::string program_;
  std::vector<std::string> args_;
  std::string dir_, name_;
  bool service_args_;
  pid_t pid_ = -1;
  unsigned port_ = 0;
  std::string error_;
};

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

  // Waits until the library's item count is n.
  bool wait_items(int n, int ms = 60000);

 private:
  std::string dir_;
  std::vector<std::string> clips_;
  unsigned lib_port_ = 0, io_port_ = 0;
  std::unique_ptr<ServiceProcess> lib_;
  std::unique_ptr<ServiceProcess> io_;
  std::string error_;
};
