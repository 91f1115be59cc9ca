// A service of the tests only: it shows the common start and stop order,
// the options, the server shell and the signal thread on a few methods.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "instance.h"
#include "log.h"
#include "opts.h"
#include "rpc_server.h"
#include "service_log.h"
#include "signals.h"
#include "utils.h"
#include "xr.h"

namespace {

const char* kProgram = "VantrelTestService";
const char* kVersion = "v1.2-1001-g93a5c2c";

enum { OPT_PORT = 1 };

// State of the one service instance. The RPC methods get it as server_data, while the stop handler
// reaches it through g_ctx. gate_lock guards gate_inside and gate_generation, since gate calls
// overlap by design.
struct test_ctx : service_instance_base {
  common_opts common;
  long long port = 0;
  std::string last_options_file;
  RpcServer server;
  std::mutex gate_lock;
  std::condition_variable gate_cv;
  int gate_inside = 0;
  // Goes up by one each time the gate opens; a waiter compares it with the value it saw on entry
  // to learn that its own round is over.
  unsigned gate_generation = 0;
};

// Global because the stop handler is a lambda without captures and has no other way to the
// context.
test_ctx* g_ctx = nullptr;

xmlrpc_value* method_echo(xmlrpc_env* env, xmlrpc_value* params, void*, void*) {
  XrStr s;
  xmlrpc_decompose_value(env, params, "(s)", s.out());
  if (env->fault_occurred) return nullptr;
  return xr_string_new(env, s.str(), "Test.Echo");
}

// Both arguments and the reply are 64-bit, so 5000000000 + 1 comes back as 5000000001, which 32
// bits could not hold.
xmlrpc_value* method_add64(xmlrpc_env* env, xmlrpc_value* params, void*, void*) {
  xmlrpc_int64 a = 0, b = 0;
  xmlrpc_decompose_value(env, params, "(II)", &a, &b);
  if (env->fault_occurred) return nullptr;
  return xmlrpc_i8_new(env, a + b);
}

// Waits until n calls are inside at once (10 s at most); answers how many were.
xmlrpc_value* method_gate(xmlrpc_env* env, xmlrpc_value* params, void* data, void*) {
  auto* ctx = static_cast<test_ctx*>(data);
  int n = 0;
  xmlrpc_decompose_value(env, params, "(i)", &n);
  if (env->fault_occurred) return nullptr;
  std::unique_lock<std::mutex> lk(ctx->gate_lock);
  // Taken under the lock before this call counts itself. With n = 3, the first two callers see 1
  // and 2 and wait; the third sees 3, raises the generation, sets the count back to 0 for the next
  // round, and all three answer 3.
  unsigned gen = ctx->gate_generation;
  int seen = ++ctx->gate_inside;
  if (seen >= n) {
    ctx->gate_generation++;
    ctx->gate_inside = 0;
    ctx->gate_cv.notify_all();
  } else {
    // The predicate cannot look at gate_inside, because the opener has already reset it to 0 when
    // the waiters wake. It also filters out spurious wakeups. wait_for releases the lock
    // meanwhile, which lets the other calls in.
    bool opened = ctx->gate_cv.wait_for(lk, std::chrono::seconds(10), [&] { return ctx->gate_generation != gen; });
    if (opened) {
      seen = n;
    } else {
      // On timeout the call answers the count that still includes itself, then leaves. Two callers
      // waiting for n = 3 thus answer 2 and then 1 as they give up, and the next round starts from
      // 0.
      seen = ctx->gate_inside--;
    }
  }
  return xmlrpc_int_new(env, seen);
}

// Atomic because Test.Sleeping reads it while Test.Sleep calls are in progress; a test can poll it
// to know that a call is really in flight before it stops the service.
std::atomic<int> g_sleeping{0};

// Holds the connection for a while, so a stop has a call in flight.
xmlrpc_value* method_sleep(xmlrpc_env* env, xmlrpc_value* params, void*, void*) {
  int ms = 0;
  xmlrpc_decompose_value(env, params, "(i)", &ms);
  if (env->fault_occurred) return nullptr;
  g_sleeping++;
  usleep(static_cast<useconds_t>(ms) * 1000);
  g_sleeping--;
  return xmlrpc_int_new(env, ms);
}

// How many Test.Sleep calls are inside right now.
xmlrpc_value* method_sleeping(xmlrpc_env* env, xmlrpc_value*, void*, void*) {
  return xmlrpc_int_new(env, g_sleeping.load());
}

// Echoes raw bytes as a string value: stored names that are not valid
// UTF-8 must still give a well-formed reply.
xmlrpc_value* method_echo_bytes(xmlrpc_env* env, xmlrpc_value* params, void*, void*) {
  XrBytes b;
  xmlrpc_decompose_value(env, params, "(6)", b.out(), b.len_out());
  if (env->fault_occurred) return nullptr;
  // The string is built from pointer and length, so a zero byte inside the data does not cut it
  // short.
  return xr_string_new(env, std::string(reinterpret_cast<const char*>(b.data()), b.size()), "Test.EchoBytes");
}

xmlrpc_value* method_spawn(xmlrpc_env* env, xmlrpc_value* params, void*, void*) {
  XrStr prog;
  xmlrpc_value* arr = nullptr;
  if (!xr_decompose(env, params, "(sA)", prog.out(), &arr)) return nullptr;
  XrValue args(arr);
  // Owns the argument text. The char pointers are collected only after the last push_back, since
  // growing the vector may move the strings.
  std::vector<std::string> store{prog.str()};
  int n = xmlrpc_array_size(env, arr);
  // The first fault ends the loop, and the checks inside keep a failed read from being followed by
  // use of its item or string.
  for (int i = 0; i < n && !env->fault_occurred; ++i) {
    XrValue item;
    xmlrpc_array_read_item(env, arr, i, item.out());
    XrStr s;
    if (!env->fault_occurred) xmlrpc_read_string(env, item.get(), s.out());
    if (!env->fault_occurred) store.push_back(s.str());
  }
  if (env->fault_occurred) return nullptr;
  std::vector<char*> argv;
  for (auto& s : store) argv.push_back(s.data());
  argv.push_back(nullptr);
  pid_t child = 0;
  int r = utils_spawn_wait(prog.c_str(), &child, argv.data(), nullptr, nullptr, nullptr);
  // A program that fails is not an RPC fault: the runner's result is the reply value, and faults
  // are left for bad parameters.
  return xmlrpc_int_new(env, r);
}

// Sets a fault on each call, so a method name that ends up here gets an error naming it instead of
// a value.
xmlrpc_value* ctl_method_default(xmlrpc_env* env, const char*, const char* method, xmlrpc_value*, void*) {
  xmlrpc_env_set_fault_formatted(env, 1, "%s: method %s not bypassed", "ctl_method_default", method);
  return nullptr;
}

int ctl_init(test_ctx* ctx) {
  rpc_server_config cfg;
  cfg.port = static_cast<unsigned>(ctx->port);
  cfg.server_data = ctx;
  cfg.methods = {{"Test.Echo", method_echo},
                 {"Test.Add64", method_add64},
                 {"Test.Gate", method_gate},
                 {"Test.Spawn", method_spawn},
                 {"Test.Sleep", method_sleep},
                 {"Test.Sleeping", method_sleeping},
                 {"Test.EchoBytes", method_echo_bytes}};
  cfg.default_method = ctl_method_default;
  return ctx->server.init(cfg);
}

void ctl_stop(test_ctx* ctx) {
  log_msg(LOG_INFO, "ctl_stop: starting");
  ctx->server.stop();
  log_msg(LOG_INFO, "ctl_stop: finished");
}

int opts_parse(test_ctx* ctx, int argc, char** argv) {
  OptionParser p(kProgram, kVersion, &ctx->common);
  p.add({"port", OPT_VALUE, OPT_PORT, "  --port=<port>                XMLRPC service port"});
  p.add_common_rows();
  // Only the port is handled here; other codes pass with 0. Text that opts_to_ll refuses is
  // reported and gives -1.
  p.on_option = [ctx](int code, const char* v) {
    if (code == OPT_PORT && !opts_to_ll(v, &ctx->port)) {
      fprintf(stderr, "ERROR: Incorrect argument! [--port=%s]\n", v);
      return -1;
    }
    return 0;
  };
  // Port 0 stands for "not given", so --port=0 is reported as missing just like an absent option.
  p.first_missing = [ctx]() { return ctx->port ? std::string() : std::string("--port"); };
  int r = p.parse(argc, argv);
  // Copied into the context because the parser goes away when this function returns.
  ctx->last_options_file = p.last_options_file();
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  // Comes first because new threads inherit the signal mask of their creator; a thread started
  // earlier could still take a stop signal.
  sig_block_stop_signals();
  xr_set_xml_limit();
  g_ctx = new test_ctx();
  // A default only: it has to be set before the options are parsed, or it would overwrite
  // --log-file-name.
  g_ctx->common.log_file_name = std::string(kProgram) + ".log";
  int r = opts_parse(g_ctx, argc, argv);
  if (r) {
    utils_ctx_free(&g_ctx);
    return r;
  }
  if (service_open_log(g_ctx->common, kProgram, kVersion)) {
    utils_ctx_free(&g_ctx);
    return 1;
  }
  sighandler_install([](int) { ctl_stop(g_ctx); });
  if (ctl_init(g_ctx) == 0) {
    g_ctx->server.run();
  } else {
    log_msg(LOG_ERROR, "Failed to init control interface");
  }
  // The handler uses both g_ctx and the log, so it is released before the context is freed, and
  // the log is closed last.
  g_ctx->server.release();
  sighandler_release();
  utils_ctx_free(&g_ctx);
  utils_ctx_free(&g_ctx);
  service_close_log();
  return 0;
}
