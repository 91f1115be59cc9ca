// The UDP trigger on --port: one datagram names an engine method (a name
// followed by one NUL as its last byte), for automation without HTTP.
#pragma once
#include <netinet/in.h>

#include <atomic>
#include <thread>

#include "io_ctx.h"

inline constexpr size_t TRIG_DATAGRAM_MAX = 4096;

struct trig_object {
  io_ctx* ctx = nullptr;
  int sock = -1;
  sockaddr_in bound{};
  sockaddr_in sender{};
  char buf[TRIG_DATAGRAM_MAX];
  std::thread thread;
  // Set before the shutdown, so the thread tells it from an empty datagram.
  std::atomic<bool> stopping{false};
};

int trig_init(io_ctx* ctx);
int trig_run(io_ctx* ctx);
int trig_stop(io_ctx* ctx);
int trig_release(io_ctx* ctx);

// Runs the engine operation a datagram names; the received bytes.
void trig_datagram(io_ctx* ctx, const char* data, size_t size, const sockaddr_in& from);
