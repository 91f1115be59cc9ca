// One program of the suite (or any server program) as a real peer of a C++
// test: started on a free loopback port with its log and stderr in a
// directory of the test, stopped by its pid. Needs no client library, so
// tests of either client build use it.
#pragma once
#include <sys/types.h>

#include <functional>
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
