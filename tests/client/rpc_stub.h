// An in-process XML-RPC peer for client tests: the suite's own server shell
// on 127.0.0.1 port 0 in a thread, with one default method that records
// every call (method name and the xmlrpc-c types of its parameters, so
// <i8> and <int> differ) and answers from a per-method script: a reply
// value, a fault, or a hold until the test releases it.
//
// Type signatures mirror the build formats: "(isii[]{a:s}s)" is an int, a
// string, two ints, an empty array, a struct with the string member "a" and
// a string; "I" is <i8>, "d" double, "b" boolean, "6" bytes.
#pragma once
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <xmlrpc-c/base.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "global_client.h"
#include "rpc_server.h"
#include "xr.h"

inline std::string stub_types(xmlrpc_env* env, xmlrpc_value* v) {
  switch (xmlrpc_value_type(v)) {
    case XMLRPC_TYPE_INT: return "i";
    case XMLRPC_TYPE_I8: return "I";
    case XMLRPC_TYPE_BOOL: return "b";
    case XMLRPC_TYPE_DOUBLE: return "d";
    case XMLRPC_TYPE_STRING: return "s";
    case XMLRPC_TYPE_BASE64: return "6";
    case XMLRPC_TYPE_DATETIME: return "t";
    case XMLRPC_TYPE_NIL: return "n";
    case XMLRPC_TYPE_ARRAY: {
      std::string s = "[";
      int n = xmlrpc_array_size(env, v);
      for (int i = 0; i < n && !env->fault_occurred; ++i) {
        xmlrpc_value* item = nullptr;
        xmlrpc_array_read_item(env, v, i, &item);
        if (env->fault_occurred) break;
        s += stub_types(env, item);
        xmlrpc_DECREF(item);
      }
      return s + "]";
    }
    case XMLRPC_TYPE_STRUCT: {
      std::string s = "{";
      int n = xmlrpc_struct_size(env, v);
      for (int i = 0; i < n && !env->fault_occurred; ++i) {
        xmlrpc_value* key = nullptr;
        xmlrpc_value* val = nullptr;
        xmlrpc_struct_read_member(env, v, i, &key, &val);
        if (env->fault_occurred) break;
        const char* k = nullptr;
        xmlrpc_read_string(env, key, &k);
        if (i) s += ",";
        s += std::string(k ? k : "") + ":" + stub_types(env, val);
        free(const_cast<char*>(k));
        xmlrpc_DECREF(key);
        xmlrpc_DECREF(val);
      }
      return s + "}";
    }
    default: return "?";
  }
}

// Builds a value from an xmlrpc-c format; aborts the test binary on a bad
// format, which is a fault of the test itself.
inline XrValue stub_value(const char* format, ...) {
  XrEnv env;
  va_list ap;
  va_start(ap, format);
  xmlrpc_value* v = nullptr;
  const char* tail = nullptr;
  xmlrpc_build_value_va(env.get(), format, ap, &v, &tail);
  va_end(ap);
  if (env.failed()) {
    fprintf(stderr, "stub_value(%s): %s\n", format, env.text());
    abort();
  }
  return XrValue(v);
}

class RpcStub {
 public:
  struct Call {
    std::string method;
    std::string types;  // "(...)" of the parameter array
    XrValue params;
    std::chrono::system_clock::time_point arrived{};  // wall clock, as event starts are
  };
  // Computes a reply from the parameters; leave a fault in env to answer one.
  using Handler = std::function<xmlrpc_value*(xmlrpc_env*, xmlrpc_value*)>;

  RpcStub() {
    rpc_server_config cfg;
    cfg.loopback_any_port = true;
    cfg.max_conn = 128;
    cfg.max_conn_backlog = 128;
    cfg.default_method = &RpcStub::dispatch;
    cfg.default_data = this;
    if (server_.init(cfg) == 0) thread_ = std::thread([this] { server_.run(); });
  }
  ~RpcStub() {
    release_holds();
    server_.stop();
    if (thread_.joinable()) thread_.join();
    server_.release();
  }
  RpcStub(const RpcStub&) = delete;
  RpcStub& operator=(const RpcStub&) = delete;

  bool running() const { return thread_.joinable(); }
  unsigned port() const { return server_.bound_port(); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port()) + "/RPC2"; }

  // Answers method with value (the same value for every call).
  void reply(const std::string& method, XrValue value) {
    std::lock_guard<std::mutex> g(lock_);
    script_[method] = Script{std::move(value), nullptr, 0, "", false};
  }
  void reply_fn(const std::string& method, Handler fn) {
    std::lock_guard<std::mutex> g(lock_);
    script_[method] = Script{XrValue(), std::move(fn), 0, "", false};
  }
  void fault(const std::string& method, int code, const std::string& text) {
    std::lock_guard<std::mutex> g(lock_);
    script_[method] = Script{XrValue(), nullptr, code, text, true};
  }
  // Every script at once (the default answer of an unscripted method is
  // {"result": 0}).
  void reply_all(XrValue value) {
    std::lock_guard<std::mutex> g(lock_);
    script_.clear();
    default_ = std::move(value);
  }
  void fault_all(int code, const std::string& text) {
    std::lock_guard<std::mutex> g(lock_);
    script_.clear();
    default_fault_ = true;
    default_code_ = code;
    default_text_ = text;
  }
  // Every unscripted method goes on to url through the process-wide client
  // (global_client_start first) and its answer comes back unchanged: a
  // recording tap in front of a real service.
  void relay_all(const std::string& url) {
    std::lock_guard<std::mutex> g(lock_);
    relay_url_ = url;
  }
  void reset() {
    std::lock_guard<std::mutex> g(lock_);
    relay_url_.clear();
    script_.clear();
    calls_.clear();
    default_ = XrValue();
    default_fault_ = false;
    max_inside_ = 0;
  }

  // Calls wait inside the stub until release_holds() (or 20 s, so a broken
  // test cannot hang the suite).
  void hold(bool on) {
    std::lock_guard<std::mutex> g(lock_);
    holding_ = on;
  }
  void release_holds() {
    {
      std::lock_guard<std::mutex> g(lock_);
      holding_ = false;
      ++release_gen_;
    }
    cv_.notify_all();
  }
  // Lets exactly one held call go on.
  void release_one() {
    {
      std::lock_guard<std::mutex> g(lock_);
      ++release_tokens_;
    }
    cv_.notify_all();
  }
  int inside() {
    std::lock_guard<std::mutex> g(lock_);
    return inside_;
  }
  int max_inside() {
    std::lock_guard<std::mutex> g(lock_);
    return max_inside_;
  }
  // Waits until pred() holds over the recorded state, at most ms.
  bool wait_for(const std::function<bool()>& pred, int ms = 5000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
      if (pred()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return pred();
  }

  std::vector<Call> calls() {
    std::lock_guard<std::mutex> g(lock_);
    return calls_;
  }
  // Calls of method so far, counted in place: a waiter asking often does
  // not hold the calls coming in behind a copy of every recorded call.
  size_t count_of(const std::string& method) {
    std::lock_guard<std::mutex> g(lock_);
    size_t n = 0;
    for (const Call& c : calls_) n += c.method == method;
    return n;
  }
  size_t call_count() {
    std::lock_guard<std::mutex> g(lock_);
    return calls_.size();
  }
  Call last() {
    std::lock_guard<std::mutex> g(lock_);
    return calls_.empty() ? Call{} : calls_.back();
  }

 private:
  struct Script {
    XrValue value;
    Handler fn;
    int code = 0;
    std::string text;
    bool is_fault = false;
  };

  static xmlrpc_value* dispatch(xmlrpc_env* env, const char*, const char* method, xmlrpc_value* params,
                                void* self) {
    return static_cast<RpcStub*>(self)->handle(env, method, params);
  }

  xmlrpc_value* handle(xmlrpc_env* env, const char* method, xmlrpc_value* params) {
    XrEnv tenv;
    std::string inner = stub_types(tenv.get(), params);  // "[...]"
    std::string types = "(";
    if (inner.size() >= 2) types.append(inner, 1, inner.size() - 2);
    types += ")";
    std::unique_lock<std::mutex> g(lock_);
    calls_.push_back(Call{method, types, XrValue::borrow(params), std::chrono::system_clock::now()});
    ++inside_;
    if (inside_ > max_inside_) max_inside_ = inside_;
    if (holding_) {
      unsigned gen = release_gen_;
      cv_.wait_for(g, std::chrono::seconds(20), [&] {
        if (release_gen_ != gen) return true;
        if (release_tokens_ > 0) {
          --release_tokens_;
          return true;
        }
        return false;
      });
    }
    --inside_;
    auto it = script_.find(method);
    if (it == script_.end() && !relay_url_.empty()) {
      std::string url = relay_url_;
      g.unlock();
      return global_client_relay(env, url, method, params);
    }
    if (it == script_.end()) {
      if (default_fault_) {
        xmlrpc_env_set_fault(env, default_code_, default_text_.c_str());
        return nullptr;
      }
      if (default_) return XrValue(default_).release();
      return xr_result_struct(env, 0);
    }
    Script& s = it->second;
    if (s.is_fault) {
      xmlrpc_env_set_fault(env, s.code, s.text.c_str());
      return nullptr;
    }
    if (s.fn) {
      Handler fn = s.fn;
      g.unlock();
      return fn(env, params);
    }
    return XrValue(s.value).release();
  }

  RpcServer server_;
  std::thread thread_;
  std::mutex lock_;
  std::condition_variable cv_;
  std::map<std::string, Script> script_;
  std::vector<Call> calls_;
  XrValue default_;
  std::string relay_url_;
  bool default_fault_ = false;
  int default_code_ = 0;
  std::string default_text_;
  bool holding_ = false;
  unsigned release_gen_ = 0;
  int release_tokens_ = 0;
  int inside_ = 0;
  int max_inside_ = 0;
};

// One stub per test process, emptied for each test: a stub that stops while
// a client still keeps its connection open waits for that connection, so
// tests share one and it stops after the clients are gone.
inline RpcStub& fresh_stub() {
  static RpcStub stub;  // stops at exit, after main closed the clients
  stub.reset();
  stub.release_holds();
  return stub;
}

// A hostile HTTP peer on 127.0.0.1 port 0: it reads a request and answers
// 200 with the start of a string reply that never ends, 64 KiB at a time,
// until the client goes away. It counts what it managed to send.
class EndlessHttpPeer {
 public:
  EndlessHttpPeer() {
    listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (listen_fd_ < 0 || bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        listen(listen_fd_, 8) != 0 || getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      return;
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~EndlessHttpPeer() {
    stop_ = true;
    {
      std::lock_guard<std::mutex> g(lock_);
      if (conn_fd_ >= 0) shutdown(conn_fd_, SHUT_RDWR);
    }
    if (thread_.joinable()) thread_.join();
    if (listen_fd_ >= 0) close(listen_fd_);
  }
  EndlessHttpPeer(const EndlessHttpPeer&) = delete;
  EndlessHttpPeer& operator=(const EndlessHttpPeer&) = delete;

  bool running() const { return thread_.joinable(); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/RPC2"; }
  // Bytes of reply handed to the kernel so far, and replies the client cut.
  long long sent() const { return sent_.load(); }
  int cut() const { return cut_.load(); }

 private:
  void serve() {
    while (!stop_) {
      struct pollfd p = {listen_fd_, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      int c = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      {
        std::lock_guard<std::mutex> g(lock_);
        conn_fd_ = c;
      }
      answer(c);
      {
        std::lock_guard<std::mutex> g(lock_);
        conn_fd_ = -1;
      }
      close(c);
    }
  }
  void answer(int c) {
    // The request head and its body (Content-Length), read and dropped.
    std::string in;
    char buf[65536];
    size_t need = std::string::npos;
    while (!stop_ && (need == std::string::npos || in.size() < need)) {
      ssize_t n = recv(c, buf, sizeof buf, 0);
      if (n <= 0) return;
      in.append(buf, static_cast<size_t>(n));
      size_t head = in.find("\r\n\r\n");
      if (need == std::string::npos && head != std::string::npos) {
        size_t cl = in.find("Content-Length:");
        if (cl == std::string::npos) cl = in.find("content-length:");
        need = head + 4 + (cl == std::string::npos ? 0 : std::stoul(in.substr(cl + 15)));
      }
    }
    std::string start =
        "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\n\r\n<?xml version=\"1.0\"?>\r\n<methodResponse>"
        "<params><param><value><string>";
    if (send(c, start.data(), start.size(), MSG_NOSIGNAL) < 0) return;
    std::string chunk(65536, 'x');
    while (!stop_) {
      ssize_t n = send(c, chunk.data(), chunk.size(), MSG_NOSIGNAL);
      if (n <= 0) {
        ++cut_;
        return;
      }
      sent_ += n;
    }
  }

  int listen_fd_ = -1;
  unsigned port_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::mutex lock_;
  int conn_fd_ = -1;
  std::atomic<long long> sent_{0};
  std::atomic<int> cut_{0};
};
