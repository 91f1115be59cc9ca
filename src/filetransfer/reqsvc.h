// The frame shared by the two request services (file transfer and file
// transcoding): their context record, options, XML-RPC server, start and
// stop. A program differs only by its defaults, its required-option check,
// and the hooks it fills (database, methods, default method, pool).
#pragma once
#include <xmlrpc-c/server.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "instance.h"
#include "opts.h"
#include "rpc_server.h"

constexpr int POOL_ITEMS_MAX = 10;
constexpr const char* REQSVC_VERSION = "v1.2-1001-g93a5c2c";

struct reqsvc_ctx;
struct reqpool_job;

// What one request-service program brings to the frame. Hooks left empty
// are skipped: no database is opened, no method registered, no pool runs.
struct reqsvc_program {
  const char* name;            // "VantrelFileTransfer"
  unsigned int port;           // default XML-RPC port
  int lim;                     // default number of jobs at once
  bool lim_required;           // a lim of 0 names "--lim"
  bool ssh_option = false;     // takes --ssh-known-hosts (scp targets)
  int (*db_init)(reqsvc_ctx* ctx) = nullptr;       // 0 or negative
  void (*db_close)(reqsvc_ctx* ctx) = nullptr;
  std::vector<rpc_method> (*methods)() = nullptr;
  xmlrpc_default_method default_method = nullptr;
  void (*pool_proc)(reqsvc_ctx* ctx) = nullptr;    // the scheduler thread's body
};

// The one instance record of either program (recursive mutex at its head).
struct reqsvc_ctx : service_instance_base {
  const reqsvc_program* program = nullptr;
  unsigned int port = 0;
  RpcServer* server = nullptr;  // owned; created by ctl_init
  std::string lib;              // library endpoint "host:port"
  std::string lib_url;          // "http://%s/RPC2" of it
  std::string db;               // database file
  std::string ssh_known_hosts;  // host keys an scp target must match
  reqpool_job* slots[POOL_ITEMS_MAX] = {};
  int lim = 0;
  bool lim_capped = false;      // --lim above the slot table, held to its size
  std::thread thread;
  // Wakes the pool's scheduler before its 2-s round is over.
  std::mutex wake_lock;
  std::condition_variable wake;
  bool woken = false;
  int amend = 0;                // transfer: the change counter
  common_opts common;           // log, detach, debug and the stored no-effect options
  std::atomic<int>* stop = nullptr;
  std::string options_file;
};

// 0; -22 for a null owner pointer.
int reqsvc_ctx_new(const reqsvc_program* program, reqsvc_ctx** out);
int service_ctx_free(reqsvc_ctx** owner);
void reqsvc_set_lib(reqsvc_ctx* ctx, const std::string& endpoint);
// ".ssh/known_hosts" in the user's home.
std::string reqsvc_default_known_hosts();

// 0; -1 after help or an unknown option; -22 when a required one is missing.
int opts_parse(reqsvc_ctx* ctx, int argc, char** argv);
void opts_usage(const reqsvc_program* program, FILE* f);
// The usage text of these services and the scheduler around their own
// option lines.
void opts_usage_frame(FILE* f, const char* program, const char* own_options);

// The server functions of the request services; the recording scheduler
// uses them unchanged for its own context.
int ctl_server_init(RpcServer** server, unsigned int port, void* data, std::vector<rpc_method> methods,
                    xmlrpc_default_method default_method);
int ctl_server_run(RpcServer* server);
int ctl_server_stop(RpcServer* server);
int ctl_server_release(RpcServer** server);

int ctl_init(reqsvc_ctx* ctx);
int ctl_run(reqsvc_ctx* ctx);
int ctl_stop(reqsvc_ctx* ctx);
int ctl_release(reqsvc_ctx* ctx);

int reqpool_start(reqsvc_ctx* ctx);
int reqpool_stop(reqsvc_ctx* ctx);
// Wakes the pool's scheduler (a request was added or restarted, or a job
// ended).
void reqpool_notify(reqsvc_ctx* ctx);
// The scheduler's idle wait: up to 2 s in steps of 100 ms, so a stop is
// seen, ending early when woken.
void reqpool_wait_round(reqsvc_ctx* ctx);

// The whole life of a request-service program; returns its exit status.
int reqsvc_main(const reqsvc_program& program, int argc, char** argv);
