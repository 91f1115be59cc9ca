// The gateway's one instance record and the contexts of its engine ports,
// serial ports and library list. The recursive mutex at the head of the
// instance guards every field that more than one thread touches: the
// library list and its position, each engine port's status, bitmap and
// queue, and the serial ports' port selection.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "instance.h"
#include "opts.h"
#include "vantrel_io.h"
#include "vantrel_lib.h"
#include "vdcp_frame.h"

#define VDCP_PROGRAM "VantrelVDCP"
#define VDCP_VERSION "v1.2-1001-g93a5c2c"

constexpr int VDCP_PORTS_MAX = 4;   // engine ports and serial ports each
constexpr int VDCP_QUEUE_MAX = 32;  // queued commands per engine port
constexpr int VDCP_BUF = 1024;      // serial read, reassembly and reply buffers

struct vdcp_instance;

// One library item as the ID answers need it.
struct vdcp_item {
  std::string name;  // relative to the media root, such as "CLIP1.mxf"
  double dur = 0;    // seconds: duration_v, else duration
};

struct lib_usage_free {
  void operator()(lib_usage* u) const { free(u); }
};

struct vdcp_lib_list {
  int pos = 0;  // read position of ID LIST / NEXT, one for the whole gateway
  std::vector<vdcp_item> items;
  std::thread thread;
  vdcp_instance* inst = nullptr;
  std::unique_ptr<lib_usage, lib_usage_free> state;  // reference for the reload
};

struct vdcp_io_port {
  std::thread status_thread;
  std::thread async_thread;
  std::condition_variable_any cond;  // with the instance mutex
  vantrel_status last{};             // the engine status as last polled
  vdcp_instance* inst = nullptr;
  int idx = 0;
  uint8_t bitmap[VDCP_STATUS_BYTES] = {};
  std::deque<std::vector<uint8_t>> queue;  // arrival order, at most VDCP_QUEUE_MAX
};

struct vdcp_serial_port {
  int idx = 0;
  int fd = -1;
  vdcp_io_port* port = nullptr;  // selected engine port, none until SELECT PORT
  vdcp_instance* inst = nullptr;
  std::thread thread;
};

struct vdcp_instance : service_instance_base {
  std::string root;
  std::string lib;
  std::string lib_url;
  std::unique_ptr<vdcp_lib_list> list;
  int io_count = 0;
  std::string io[VDCP_PORTS_MAX];
  std::unique_ptr<vdcp_io_port> io_ctx[VDCP_PORTS_MAX];
  std::string io_url[VDCP_PORTS_MAX];
  int serial_count = 0;
  std::string serial[VDCP_PORTS_MAX];
  std::unique_ptr<vdcp_serial_port> serial_ctx[VDCP_PORTS_MAX];
  common_opts common;  // log file, rotation, detach, debug; affinity and realtime stored, no effect
  std::atomic<int>* stop = nullptr;
  std::string options_file;

  bool stopping() const { return stop && stop->load() != 0; }
};

// "http://%s/RPC2" of a "host:port" endpoint.
std::string vdcp_url(const std::string& endpoint);
