// The request screen of the server shell, side by side with what it guards:
//  1. screening an 8 MiB body of 100,000 small values against xmlrpc-c's own
//     parse of the same body (target: at most 0.1);
//  2. calls per second of a cheap method with 16 clients, against the shell
//     (screened) and against a plain xmlrpc-c Abyss server on the same
//     registry (the shell as it was), in one run (target: at least 0.97);
//  3. calls per second of the same 16 clients against the shell while 150
//     slow senders beside them each send a request head one byte a second
//     (reconnecting when the shell gives up on them), against the 16 alone
//     (target: at least 0.9). This shell runs in a process of its own, as a
//     service does: the clients' transfer library changes a signal's action
//     around every call, which costs the kernel a pass over all threads of
//     the process, and the slow senders' connection threads would be counted
//     against the clients.
// Usage: bench_screen [seconds per server, default 5]
#include <xmlrpc-c/client.h>
#include <xmlrpc-c/server.h>
#include <xmlrpc-c/server_abyss.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "rpc_server.h"
#include "xml_screen.h"
#include "xr.h"

namespace {

using Clock = std::chrono::steady_clock;
double secs_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

xmlrpc_value* method_ping(xmlrpc_env* env, xmlrpc_value*, void*, void*) { return xmlrpc_int_new(env, 0); }

std::string big_body() {
  std::string s = "<?xml version=\"1.0\"?><methodCall><methodName>X.Y</methodName><params><param><value><array><data>";
  for (int i = 0; i < 100000; ++i) {
    switch (i % 4) {
      case 0: s += "<value><i8>" + std::to_string(1234567890123LL * i) + "</i8></value>"; break;
      case 1: s += "<value><int>" + std::to_string(i) + "</int></value>"; break;
      case 2: s += "<value><string>clip_" + std::to_string(i) + std::string(100, 'x') + "</string></value>"; break;
      default:
        s += "<value><struct><member><name>k</name><value><string>" + std::string(16, 'v') +
             "</string></value></member></struct></value>";
    }
  }
  return s + "</data></array></value></param></params></methodCall>";
}

void screen_vs_parse() {
  std::string body = big_body();
  const int rounds = 5;
  double screen = 1e9, parse = 1e9;
  for (int r = 0; r < rounds; ++r) {
    auto t = Clock::now();
    std::string why;
    if (xml_screen(body, &why) != 0) fprintf(stderr, "refused: %s\n", why.c_str());
    screen = std::min(screen, secs_since(t));
    t = Clock::now();
    XrEnv env;
    const char* name = nullptr;
    xmlrpc_value* params = nullptr;
    xmlrpc_parse_call(env.get(), body.data(), body.size(), &name, &params);
    if (env.failed()) fprintf(stderr, "parse failed: %s\n", env.text());
    parse = std::min(parse, secs_since(t));
    if (params) xmlrpc_DECREF(params);
    free(const_cast<char*>(name));
  }
  printf("body %.2f MiB: screen %.2f ms, xmlrpc-c parse %.2f ms, ratio %.4f (target <= 0.1)\n",
         body.size() / 1048576.0, screen * 1e3, parse * 1e3, screen / parse);
}

double calls_per_second(unsigned port, double seconds) {
  std::atomic<long> calls{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/RPC2";
  for (int i = 0; i < 16; ++i) {
    threads.emplace_back([&] {
      XrEnv env;
      xmlrpc_client* c = nullptr;
      xmlrpc_client_create(env.get(), XMLRPC_CLIENT_NO_FLAGS, "bench", "1", nullptr, 0, &c);
      xmlrpc_server_info* s = xmlrpc_server_info_new(env.get(), url.c_str());
      while (!stop) {
        XrEnv e;
        XrValue params(xmlrpc_array_new(e.get()));
        xmlrpc_value* r = nullptr;
        xmlrpc_client_call2(e.get(), c, s, "Bench.Ping", params.get(), &r);
        if (r) xmlrpc_DECREF(r);
        if (!e.failed()) ++calls;
      }
      xmlrpc_server_info_free(s);
      xmlrpc_client_destroy(c);
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& t : threads) t.join();
  return calls / seconds;
}

// Connections that send a request head one byte a second, opened anew
// when the server gives up on one (answers or closes it).
class SlowSenders {
 public:
  SlowSenders(unsigned port, int n) : port_(port) {
    for (int i = 0; i < n; ++i) conns_.push_back({open_one(), 0});
    thread_ = std::thread([this] { run(); });
  }
  ~SlowSenders() {
    stop_ = true;
    thread_.join();
    for (auto& c : conns_)
      if (c.fd >= 0) close(c.fd);
  }
  long cut() const { return cut_; }

 private:
  struct Conn {
    int fd;
    size_t sent;
  };
  int open_one() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port_));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      close(fd);
      return -1;
    }
    return fd;
  }
  void run() {
    static const std::string head =
        "POST /RPC2 HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/xml\r\nContent-Length: 100\r\n\r\n";
    while (!stop_) {
      for (int t = 0; t < 20 && !stop_; ++t) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      for (auto& c : conns_) {
        pollfd p{c.fd, POLLIN, 0};
        bool gone = c.fd < 0 || poll(&p, 1, 0) != 0 || send(c.fd, &head[c.sent], 1, MSG_NOSIGNAL) != 1;
        if (gone) {
          if (c.fd >= 0) close(c.fd);
          c = {open_one(), 0};
          ++cut_;
        } else {
          c.sent = (c.sent + 1) % head.size();
        }
      }
    }
  }
  unsigned port_;
  std::vector<Conn> conns_;
  std::atomic<bool> stop_{false};
  std::atomic<long> cut_{0};
  std::thread thread_;
};

// The shell serving Bench.Ping in a child process until it is killed; its
// port goes to *port. Forked before this process starts any thread.
pid_t shell_in_child(unsigned* port) {
  int p[2];
  if (pipe(p) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    close(p[0]);
    RpcServer shell;
    rpc_server_config cfg;
    cfg.loopback_any_port = true;
    cfg.methods = {{"Bench.Ping", method_ping}};
    unsigned bound = shell.init(cfg) == 0 ? shell.bound_port() : 0;
    if (write(p[1], &bound, sizeof bound) != sizeof bound || bound == 0) _exit(1);
    close(p[1]);
    shell.run();
    _exit(0);
  }
  close(p[1]);
  if (pid < 0 || read(p[0], port, sizeof *port) != sizeof *port || *port == 0) *port = 0;
  close(p[0]);
  return pid;
}

// The shell as it was before the screen: the library's own server object.
struct PlainServer {
  xmlrpc_registry* registry = nullptr;
  xmlrpc_server_abyss_t* server = nullptr;
  std::thread thread;
  explicit PlainServer(unsigned port) {
    XrEnv env;
    registry = xmlrpc_registry_new(env.get());
    struct xmlrpc_method_info3 info = {};
    info.methodName = "Bench.Ping";
    info.methodFunction = method_ping;
    info.stackSize = 1u << 20;
    xmlrpc_registry_add_method3(env.get(), registry, &info);
    xmlrpc_server_abyss_parms parms = {};
    parms.registryP = registry;
    parms.port_number = port;
    parms.max_conn = 64;
    parms.max_conn_backlog = 64;
    xmlrpc_server_abyss_create(env.get(), &parms, XMLRPC_APSIZE(max_conn_backlog), &server);
    thread = std::thread([this] {
      XrEnv e;
      xmlrpc_server_abyss_run_server(e.get(), server);
    });
  }
  ~PlainServer() {
    XrEnv env;
    xmlrpc_server_abyss_terminate(env.get(), server);
    thread.join();
    xmlrpc_server_abyss_destroy(server);
    xmlrpc_registry_free(registry);
  }
};

}  // namespace

int main(int argc, char** argv) {
  double seconds = argc > 1 ? atof(argv[1]) : 5.0;
  XrEnv env;
  xmlrpc_client_setup_global_const(env.get());
  xmlrpc_server_abyss_global_init(env.get());
  xr_set_xml_limit();
  // As in every service: a peer gone before its answer is written must
  // not end the process.
  signal(SIGPIPE, SIG_IGN);
  unsigned child_port = 0;
  pid_t child = shell_in_child(&child_port);
  if (child_port == 0) return 1;
  screen_vs_parse();

  RpcServer shell;
  rpc_server_config cfg;
  cfg.loopback_any_port = true;
  cfg.methods = {{"Bench.Ping", method_ping}};
  if (shell.init(cfg) != 0) {
    kill(child, SIGTERM);
    return 1;
  }
  std::thread run([&] { shell.run(); });
  unsigned plain_port = shell.bound_port() + 1;
  PlainServer plain(plain_port);

  // Alternate the two, so load on the machine falls on both alike.
  double screened = 0, before = 0;
  for (int round = 0; round < 4; ++round) {
    before += calls_per_second(plain_port, seconds / 4);
    screened += calls_per_second(shell.bound_port(), seconds / 4);
  }
  printf("16 clients: plain server %.0f calls/s, screened shell %.0f calls/s, ratio %.3f (target >= 0.97)\n",
         before / 4, screened / 4, screened / before);

  // Alone and beside 150 slow senders, alternated as above.
  double alone = 0, beside = 0;
  long cut = 0;
  for (int round = 0; round < 4; ++round) {
    alone += calls_per_second(child_port, seconds / 4);
    SlowSenders slow(child_port, 150);
    std::this_thread::sleep_for(std::chrono::seconds(1));  // all of them open and sending
    beside += calls_per_second(child_port, seconds / 4);
    cut += slow.cut();
  }
  printf("16 clients: alone %.0f calls/s, beside 150 slow senders %.0f calls/s (%ld cut), ratio %.3f (target >= 0.9)\n",
         alone / 4, beside / 4, cut, beside / alone);
  shell.stop();
  run.join();
  kill(child, SIGTERM);
  waitpid(child, nullptr, 0);
  return 0;
}
