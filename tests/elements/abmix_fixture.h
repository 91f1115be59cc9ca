// A mixer instance with its control server on 127.0.0.1 and an ephemeral
// port, served by its own thread as the mixer does, and stopped at the end.
#pragma once
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "abmix_ctl.h"
#include "abmix_instance.h"
#include "vantrel.h"
#include "vantrel_transport.h"

class AbmixCtlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    in_ = mixer_instance_new();
    in_->ctl_loopback_any_port = true;
    ASSERT_EQ(ctl_init(in_), 0);
    url_ = "http://127.0.0.1:" + std::to_string(ctl_bound_port(in_)) + "/RPC2";
    thread_ = std::thread(ctl_thread, in_);
  }
  void TearDown() override {
    ctl_stop(in_);
    if (thread_.joinable()) thread_.join();
    mixer_instance_free(in_);
  }

  static constexpr int kFault = -100000;
  // Calls a method; the int reply, or kFault with fault_ and fault_code_ set.
  int call_int(const char* method, const char* format, ...) {
    XrEnv env;
    va_list ap;
    va_start(ap, format);
    XrValue r(vantrel_client_call_va(env.get(), url_.c_str(), method, format, ap));
    va_end(ap);
    if (env.failed()) {
      fault_ = env.text();
      fault_code_ = env.code();
      return kFault;
    }
    int v = 0;
    xmlrpc_read_int(env.get(), r.get(), &v);
    return env.failed() ? -2000 : v;
  }

  // The raw HTTP reply to an XML-RPC request body.
  std::string post(const std::string& body) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(ctl_bound_port(in_)));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      close(fd);
      return "";
    }
    std::string req = "POST /RPC2 HTTP/1.0\r\nHost: 127.0.0.1\r\nContent-Type: text/xml\r\nContent-Length: " +
                      std::to_string(body.size()) + "\r\n\r\n" + body;
    ssize_t w = write(fd, req.data(), req.size());
    (void)w;
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    close(fd);
    return out;
  }

  mixer_instance* in_ = nullptr;
  std::string url_;
  std::string fault_;
  int fault_code_ = 0;
  std::thread thread_;
};
