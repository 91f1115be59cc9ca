// VantrelBox1's one instance record: the buses in --add-bus order, the
// control server and the program's options. Each bus keeps its own mutex,
// so the record carries none of its own.
#pragma once
#include <array>
#include <atomic>
#include <string>

#include "bus.h"
#include "opts.h"

class RpcServer;

constexpr const char* BOX_PROGRAM = "VantrelBox1";
constexpr const char* BOX_VERSION = "v1.6-207-g1f134a6";
constexpr unsigned BOX_DEFAULT_PORT = 3001;

struct box_ctx {
  int bus_count = 0;
  std::array<bus*, BUS_MAX> buses{};
  RpcServer* control = nullptr;  // owned, between ctl_init and ctl_release
  unsigned port = BOX_DEFAULT_PORT;
  common_opts common;  // log, detach and the accepted-but-unused options
  std::atomic<int>* stop = nullptr;
  std::string options_file;  // the last options file read without error
};

// 0, -22 for a NULL out, -12 no memory.
int box_ctx_new(box_ctx** out);
// Destroys the buses (stopped before) and the record; 0 or -22.
int box_ctx_free(box_ctx** owner);

// Options: 0, -1 after help or an unknown option, 1 after a malformed
// --default-asset.
int opts_parse(box_ctx* ctx, int argc, char** argv);
void opts_usage(FILE* f);

// The control server. ctl_init: 0, -22 NULL context, -12 no memory, -14 a
// failed step (logged). ctl_run serves in the calling thread until
// ctl_stop. Each returns -22 when there is no server.
int ctl_init(box_ctx* ctx);
int ctl_run(box_ctx* ctx);
int ctl_stop(box_ctx* ctx);
int ctl_release(box_ctx* ctx);
