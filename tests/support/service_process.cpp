/*
 * Starts a server program as a child process, waits until its loopback port answers, and reaps it
 * again. start() drives this: it picks a port, calls spawn(), then polls running() and accepting()
 * through test_wait_for. The methods share pid_, which is above zero while a child still has to be
 * reaped and -1 otherwise. Both running() and stop() collect the child with waitpid, so whichever
 * sees the exit first must reset pid_, or a later kill could hit a reused pid.
 */
#include "service_process.h"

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

extern char** environ;

unsigned test_free_port() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  unsigned port = 0;
  // The address still has port 0 here, which makes the kernel choose a free port; getsockname then
  // reads the choice back. If any step fails the result stays 0.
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
  // One more check after the deadline: a condition that came true during the last sleep still
  // counts, and ms = 0 still evaluates pred once.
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
    // The replacement is digits only, so the search ends; with port 8080, "%PORT%/%PORT%" becomes
    // "8080/8080" in two rounds.
    for (size_t p = a.find("%PORT%"); !service_args_ && p != std::string::npos; p = a.find("%PORT%"))
      a.replace(p, 6, std::to_string(port));
    argv.push_back(a);
  }
  std::vector<char*> av;
  // av points into the strings of argv, so argv must not change between here and the spawn call.
  for (auto& a : argv) av.push_back(a.data());
  av.push_back(nullptr);
  std::string err = stderr_path();
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  // Append mode keeps the output of earlier attempts, so after a retry stderr_text() holds the
  // text of all of them.
  posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  int r = posix_spawnp(&pid_, program_.c_str(), &fa, nullptr, av.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (r != 0) {
    // The spawn call returns the error number itself, and pid_ has no reliable value after a
    // failure.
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
  // This reaps an exited child and drops its status, so a stop() after it returns -1 whatever the
  // exit code was.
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
    // A child that died also ends the wait, which saves the rest of ready_ms; running() is
    // therefore asked again below to tell the two outcomes apart.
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
  // SIGKILL cannot be caught or ignored, so the waitpid without WNOHANG can be relied on to
  // collect the child.
  kill(pid_, SIGKILL);
  waitpid(pid_, &status, 0);
  pid_ = -1;
  return -1;
}

std::string ServiceProcess::log_text() const { return read_file(log_path()); }
std::string ServiceProcess::stderr_text() const { return read_file(stderr_path()); }
