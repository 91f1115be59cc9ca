// The Oxtel transport: ':'-terminated messages over TCP. One network
// thread per context serves up to 128 clients on a listening port (server)
// or keeps one outgoing connection (client). Received messages go to the
// receive callback on the network thread; any thread may queue messages,
// which the network thread writes out.
#pragma once
#include <atomic>
#include <mutex>
#include <thread>

#include "oxtel_codec.h"

constexpr int OXTEL_CLIENTS = 128;
constexpr int OXTEL_BUFFER = 8192;
constexpr int OXTEL_POLL_MS = 300;

enum oxtel_type { OXTEL_NONE = 0, OXTEL_SERVER = 1, OXTEL_CLIENT = 2 };

struct oxtel_client_slot {
  int sock = -1;  // -1: free (an accepted socket may be descriptor 0)
  char rbuf[OXTEL_BUFFER];
  int rlen = 0;
  char wbuf[OXTEL_BUFFER];
  int wlen = 0;
};

// (context, slot, user data, message NUL-terminated in place of its ':', length)
using oxtel_recv_fn = int (*)(struct oxtel_ctx* ctx, int slot, void* user, char* msg, int len);

struct oxtel_ctx {
  std::atomic<int> stop{0};
  std::thread thread;
  int type = OXTEL_NONE;
  char addr[4096] = {};  // server: the port as text; client: "host:port"
  std::mutex mutex;       // the slots' buffers and lengths, the connected socket
  int wake[2] = {-1, -1};
  int sock = -1;          // listening socket, or the client's connection (-1: none)
  oxtel_client_slot clients[OXTEL_CLIENTS];
  void* user = nullptr;
  oxtel_recv_fn recv = nullptr;
};

// Resets the context and creates its wake pipe (non-blocking, close-on-exec).
int oxtel_ctx_init(oxtel_ctx* ctx);
int oxtel_ctx_release(oxtel_ctx* ctx);
// Starts the network thread of ctx->type: 0, or -errno when the listening
// socket cannot be set up.
int oxtel_net_run(oxtel_ctx* ctx);
// Stops and joins the network thread; every client is closed.
int oxtel_net_stop(oxtel_ctx* ctx);
// Queues one message (a ':' is appended) for slot, or every client when
// slot is -1. Returns len, or -14 when the context has no type. A message
// that does not fit a client's send buffer is dropped for that client.
int oxtel_send(oxtel_ctx* ctx, int slot, const char* data, int len);
// Index of the first ':' in the first len bytes, -2 when there is none.
int oxtel_find_terminator(const char* buf, int len);

// The messages the mixer and its peers send, to every client.
int oxtel_send_enquire_video_tallies(oxtel_ctx* ctx);
int oxtel_send_video_tallies_state(oxtel_ctx* ctx, int enabled);
int oxtel_send_video_tallies(oxtel_ctx* ctx, int ab, int k0, int k1);
int oxtel_send_keyer_tally(oxtel_ctx* ctx, int keyer, int tally);
int oxtel_send_enquire_mixer_input(oxtel_ctx* ctx, int input);
int oxtel_send_mixer_input(oxtel_ctx* ctx, int input, int source);
int oxtel_send_load_image(oxtel_ctx* ctx, int store, const char* name);
int oxtel_send_update_text_field(oxtel_ctx* ctx, int layer, int box, int flags, const char* text);
int oxtel_send_render_box(oxtel_ctx* ctx, int layer, int box);
int oxtel_send_restart_animation(oxtel_ctx* ctx, int layer);
int oxtel_send_stop_animation(oxtel_ctx* ctx, int layer, int flags);
