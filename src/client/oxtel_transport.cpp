/*
 * Moves ':'-terminated messages between TCP sockets and a callback, on one network thread per
 * context that oxtel_net_run starts and oxtel_net_stop joins. Server and client loops share the
 * slot functions: when poll reports a slot ready, read_slot cuts messages out of rbuf for the
 * callback and write_slot sends what oxtel_send left in wbuf. Senders append under the mutex, then
 * write to the wake pipe so that poll returns and the next pass asks for POLLOUT. The context must
 * be initialised before it runs, and stopped before oxtel_ctx_release closes the pipe the thread
 * polls.
 */
#include "oxtel_transport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>

#include "log.h"

#define OXLOG(level, ...) log_level_msg((level), __FILE_NAME__, __LINE__, __func__, __VA_ARGS__)

namespace {

constexpr int kReadMax = 4096;       // receive bytes kept per connection
constexpr int kServerSendMax = 4096; // send length + message must stay within this
constexpr int kClientSendMax = 4095;

// Applied after accept or connect, so the client's connect still blocks while later reads and
// sends return EAGAIN instead of stalling the loop.
void set_socket_options(int fd) {
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

// shutdown ends the connection itself, even if another descriptor still refers to the socket;
// close alone would only drop this one.
void close_socket(int fd) {
  shutdown(fd, SHUT_RDWR);
  close(fd);
}

void wake(oxtel_ctx* ctx) {
  char b = 1;
  if (ctx->wake[1] >= 0) {
    ssize_t n = write(ctx->wake[1], &b, 1);
    (void)n;  // a full pipe already wakes the thread
  }
}

// Empties the non-blocking pipe, so many wake-ups cost one pass; a byte left behind would make the
// next poll return at once.
void drain_wake(oxtel_ctx* ctx) {
  char buf[4096];
  while (read(ctx->wake[0], buf, sizeof buf) > 0) {
  }
}

// Closing and resetting under one lock keeps oxtel_send from queueing into a half-reset slot. A
// slot that is already free is accepted, which lets server_proc call this for every slot on exit.
void free_slot(oxtel_ctx* ctx, int i) {
  std::lock_guard<std::mutex> g(ctx->mutex);
  auto& c = ctx->clients[i];
  if (c.sock >= 0) close_socket(c.sock);
  c.sock = -1;
  c.rlen = 0;
  c.wlen = 0;
}

// Writes what the slot holds; the buffer is only touched under the mutex,
// and the socket is non-blocking, so the write never holds it for long.
// False when the write failed.
bool write_slot(oxtel_ctx* ctx, int i) {
  std::lock_guard<std::mutex> g(ctx->mutex);
  auto& c = ctx->clients[i];
  if (c.wlen == 0) return true;
  ssize_t w = send(c.sock, c.wbuf, static_cast<size_t>(c.wlen), MSG_NOSIGNAL);
  OXLOG(30, "written %d", static_cast<int>(w));
  if (w < 0) {
    // The bytes stay in wbuf, and wlen stays nonzero, so the next pass polls for POLLOUT and tries
    // again.
    if (errno == EAGAIN || errno == EINTR) return true;
    OXLOG(0, "write() failed %d (%s)", errno, strerror(errno));
    return false;
  }
  // send may take only part: with 10 bytes queued and 4 accepted, the last 6 move to the front and
  // wlen becomes 6.
  memmove(c.wbuf, c.wbuf + w, static_cast<size_t>(c.wlen - w));
  c.wlen -= static_cast<int>(w);
  return true;
}

// Reads and hands every complete message to the callback, outside the
// mutex. False when the connection ended or failed.
bool read_slot(oxtel_ctx* ctx, int i) {
  auto& c = ctx->clients[i];
  ssize_t n = read(c.sock, c.rbuf + c.rlen, static_cast<size_t>(kReadMax - c.rlen));
  OXLOG(30, "read %d", static_cast<int>(n));
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return true;
  if (n <= 0) {
    OXLOG(0, "read() failed %d (%s)", n < 0 ? errno : 0, n < 0 ? strerror(errno) : "end of stream");
    return false;
  }
  {
    std::lock_guard<std::mutex> g(ctx->mutex);
    c.rlen += static_cast<int>(n);
  }
  int end;
  // One read may hold several messages or a fraction of one. "Y6:U0:S" yields "Y6", then "U0", and
  // leaves "S" with rlen 1 until more bytes arrive.
  while ((end = oxtel_find_terminator(c.rbuf, c.rlen)) >= 0) {
    c.rbuf[end] = '\0';
    // Called without the mutex because oxtel_send locks it, and a callback that replies would
    // otherwise deadlock. The message lives in rbuf and is overwritten by the memmove below, so
    // the callback must copy what it wants to keep.
    if (ctx->recv) ctx->recv(ctx, i, ctx->user, c.rbuf, end);
    std::lock_guard<std::mutex> g(ctx->mutex);
    memmove(c.rbuf, c.rbuf + end + 1, static_cast<size_t>(c.rlen - end - 1));
    c.rlen -= end + 1;
  }
  // An unfinished message beyond the limit is discarded but the connection stays open; the next
  // bytes read are taken as the start of a message.
  if (c.rlen > OXTEL_MAX_MESSAGE) {
    OXLOG(0, "buffer uverrun");
    std::lock_guard<std::mutex> g(ctx->mutex);
    c.rlen = 0;
  }
  return true;
}

void log_revents(int level, int entry, short revents) {
  OXLOG(level, "p_fd[%d].revents=%.8X (POLLERR=%.8X, POLLHUP=%.8X, POLLNVAL=%.8X)", entry,
        static_cast<unsigned>(revents), POLLERR, POLLHUP, POLLNVAL);
}

// Serves one slot's events; false when the connection must close.
bool serve_slot(oxtel_ctx* ctx, int i, int entry, short revents) {
  log_revents(30, entry, revents);
  // A failed write (a peer that reset or hung up while its replies waited)
  // ends the connection at once: kept, its slot would be polled writable
  // again and again, failing and logging on every poll, and never freed.
  if ((revents & POLLOUT) && !write_slot(ctx, i)) return false;
  if (revents & POLLIN) {
    if (!read_slot(ctx, i)) return false;
  }
  // Tested after the read, so data that arrived together with a hangup is read before the slot is
  // freed.
  if (revents & (POLLERR | POLLHUP | POLLNVAL)) {
    log_revents(0, entry, revents);
    return false;
  }
  return true;
}

// False when the listening socket is no longer usable.
bool accept_client(oxtel_ctx* ctx) {
  sockaddr_in peer{};
  socklen_t plen = sizeof peer;
  int fd = accept4(ctx->sock, reinterpret_cast<sockaddr*>(&peer), &plen, SOCK_CLOEXEC);
  if (fd < 0) {
    // Saved first, since logging may change errno.
    int e = errno;
    OXLOG(0, "accept() failed %d (%s)", e, strerror(e));
    // Out of descriptors or a peer that gave up: the server goes on.
    if (e != EMFILE && e != ENFILE && e != ECONNABORTED && e != EINTR && e != EAGAIN) return false;
    // A connection that could not be accepted keeps the listening socket readable, so without this
    // pause the loop would spin while descriptors are short.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return true;
  }
  char ip[INET_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, &peer.sin_addr, ip, sizeof ip);
  int port = ntohs(peer.sin_port);
  OXLOG(10, "connection made from %s:%d [%d]", ip, port, fd);
  set_socket_options(fd);
  std::lock_guard<std::mutex> g(ctx->mutex);
  for (auto& c : ctx->clients) {
    if (c.sock >= 0) continue;
    c.sock = fd;
    c.rlen = 0;
    c.wlen = 0;
    return true;
  }
  // Left open, it would never be served.
  OXLOG(0, "no free client slot for %s:%d [%d], connection closed", ip, port, fd);
  close_socket(fd);
  return true;
}

// Rebuilds the poll set from the slots on every pass, so accepted, closed and newly written slots
// are picked up without further bookkeeping.
void server_proc(oxtel_ctx* ctx) {
  OXLOG(10, "entering [%s]", ctx->addr);
  pollfd fds[OXTEL_CLIENTS + 2];
  int slot_of[OXTEL_CLIENTS];
  while (ctx->stop.load() == 0) {
    int n = 0;
    {
      std::lock_guard<std::mutex> g(ctx->mutex);
      for (int i = 0; i < OXTEL_CLIENTS; ++i) {
        const auto& c = ctx->clients[i];
        if (c.sock < 0) continue;
        // POLLOUT is requested only while bytes wait, because an idle socket is usually writable
        // and poll would return immediately each time.
        fds[n] = pollfd{c.sock, static_cast<short>(POLLIN | POLLERR | POLLHUP | POLLNVAL | (c.wlen ? POLLOUT : 0)), 0};
        // Maps a poll entry back to its slot: with slots 0 and 5 in use, entries 0 and 1 map to 0
        // and 5.
        slot_of[n++] = i;
      }
    }
    // Client entries come first, then the listening socket, then the wake pipe: with 3 clients
    // those two are entries 3 and 4.
    const int clients = n;
    fds[n++] = pollfd{ctx->sock, POLLIN, 0};
    fds[n++] = pollfd{ctx->wake[0], POLLIN, 0};
    OXLOG(30, "poll(%d)", n);
    int r = poll(fds, static_cast<nfds_t>(n), OXTEL_POLL_MS);
    if (r < 0) {
      if (errno == EINTR) continue;
      OXLOG(0, "poll() failed %d (%s)", errno, strerror(errno));
      break;
    }
    if (r == 0 || ctx->stop.load() != 0) continue;
    OXLOG(30, "poll=%d", r);
    for (int k = 0; k < clients; ++k) {
      if (!fds[k].revents) continue;
      int i = slot_of[k];
      if (ctx->clients[i].sock != fds[k].fd) {
        OXLOG(0, "Failed to find socket p_fd[%d].fd=%d in client list", k, fds[k].fd);
        continue;
      }
      if (!serve_slot(ctx, i, k, fds[k].revents)) free_slot(ctx, i);
    }
    if (fds[clients + 1].revents) drain_wake(ctx);
    // Accepting comes last, so a new client can take a slot freed in this pass.
    if (fds[clients].revents && !accept_client(ctx)) break;
  }
  // Reached on stop and also after a poll or accept failure. In the latter case the thread ends by
  // itself but still has to be joined by oxtel_net_stop.
  for (int i = 0; i < OXTEL_CLIENTS; ++i) free_slot(ctx, i);
  close(ctx->sock);
  ctx->sock = -1;
  OXLOG(10, "exiting [%s]", ctx->addr);
}

// Sleeps up to ms, ending early when the context is stopped.
void pause_unless_stopped(oxtel_ctx* ctx, int ms) {
  // Sleeping in 50 ms steps lets a stop cut a 1000 ms wait short after about one step.
  for (int t = 0; t < ms && ctx->stop.load() == 0; t += 50) std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

// Resolves the host once, then connects, serves slot 0 and reconnects until stopped. A bad address
// or a failed lookup ends the thread after oxtel_net_run has already returned 0, so it shows only
// in the log.
void client_proc(oxtel_ctx* ctx) {
  OXLOG(10, "entering [%s]", ctx->addr);
  std::string addr = ctx->addr;
  size_t colon = addr.find(':');
  // "mixer:7000" gives host "mixer" and port 7000; a missing or non-numeric port gives 0 and is
  // refused.
  int port = colon == std::string::npos ? 0 : atoi(addr.c_str() + colon + 1);
  if (port == 0) {
    OXLOG(0, "Failed to parse port number from [%s]", ctx->addr);
    return;
  }
  std::string host = addr.substr(0, colon);
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || !res) {
    OXLOG(0, "Failed to resolve [%s]", ctx->addr);
    return;
  }
  // Copied out because freeaddrinfo releases the list. The lookup named no service, so the port is
  // filled in separately.
  sockaddr_in target = *reinterpret_cast<sockaddr_in*>(res->ai_addr);
  freeaddrinfo(res);
  target.sin_port = htons(static_cast<uint16_t>(port));

  while (ctx->stop.load() == 0) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    OXLOG(10, "Connecting %s:%d...", host.c_str(), port);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof target) != 0) {
      int e = errno;
      pause_unless_stopped(ctx, 1000);
      OXLOG(10, "Failed to connect %s:%d : %s", host.c_str(), port, strerror(e));
      if (fd >= 0) close(fd);
      continue;
    }
    OXLOG(10, "Connected to %s:%d", host.c_str(), port);
    set_socket_options(fd);
    {
      // From here oxtel_send can queue for slot 0; while sock is -1 it skips the slot, so messages
      // sent between connections are not kept.
      std::lock_guard<std::mutex> g(ctx->mutex);
      ctx->sock = fd;
      ctx->clients[0].sock = fd;
      ctx->clients[0].rlen = 0;
      ctx->clients[0].wlen = 0;
    }
    bool up = true;
    while (up && ctx->stop.load() == 0) {
      int wlen;
      {
        // A message queued after this sample is not lost: its wake byte ends the poll, and the
        // next pass reads wlen again.
        std::lock_guard<std::mutex> g(ctx->mutex);
        wlen = ctx->clients[0].wlen;
      }
      OXLOG(30, "%s:%d ctx->tcp.clients[0].write.size=%d", host.c_str(), port, wlen);
      pollfd fds[2] = {{fd, static_cast<short>(POLLIN | POLLERR | POLLHUP | POLLNVAL | (wlen ? POLLOUT : 0)), 0},
                       {ctx->wake[0], POLLIN, 0}};
      int r = poll(fds, 2, OXTEL_POLL_MS);
      OXLOG(30, "%s:%d poll=%d", host.c_str(), port, r);
      if (r < 0) {
        if (errno == EINTR) continue;
        OXLOG(0, "poll() failed %d (%s)", errno, strerror(errno));
        break;
      }
      if (fds[1].revents) drain_wake(ctx);
      if (fds[0].revents & POLLOUT) up = write_slot(ctx, 0);
      if (up && (fds[0].revents & POLLIN)) up = read_slot(ctx, 0);
      if (up && (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL))) {
        log_revents(0, 0, fds[0].revents);
        up = false;
      }
    }
    // Slot and descriptor are retired under one lock, so no sender sees a closed socket as
    // connected. Unsent bytes are dropped, and the outer loop reconnects without a pause.
    std::lock_guard<std::mutex> g(ctx->mutex);
    ctx->sock = -1;
    ctx->clients[0].sock = -1;
    ctx->clients[0].rlen = 0;
    ctx->clients[0].wlen = 0;
    close_socket(fd);
  }
  OXLOG(10, "exiting [%s]", ctx->addr);
}

// Binds and listens on the caller's thread, so those failures are returned as -errno before any
// thread exists.
int start_server(oxtel_ctx* ctx) {
  int port = atoi(ctx->addr);
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    int e = errno;
    OXLOG(0, "socket() failed %d (%s)", e, strerror(e));
    return -e;
  }
  OXLOG(10, "socket()=%d", fd);
  // Lets a restarted server bind while old connections on the port are still in TIME_WAIT.
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_ANY);
  sa.sin_port = htons(static_cast<uint16_t>(port));
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    int e = errno;
    OXLOG(0, "bind() failed %d (%s)", e, strerror(e));
    close(fd);
    return -e;
  }
  if (listen(fd, 128) != 0) {
    int e = errno;
    OXLOG(0, "listen() failed %d (%s)", e, strerror(e));
    close(fd);
    return -e;
  }
  // Must be set before the thread starts, since server_proc polls it.
  ctx->sock = fd;
  ctx->thread = std::thread(server_proc, ctx);
  return 0;
}

}  // namespace

int oxtel_find_terminator(const char* buf, int len) {
  const void* p = len > 0 ? memchr(buf, ':', static_cast<size_t>(len)) : nullptr;
  return p ? static_cast<int>(static_cast<const char*>(p) - buf) : -2;
}

int oxtel_ctx_init(oxtel_ctx* ctx) {
  if (!ctx) return -22;
  ctx->stop = 0;
  ctx->type = OXTEL_NONE;
  memset(ctx->addr, 0, sizeof ctx->addr);
  ctx->sock = -1;
  for (auto& c : ctx->clients) {
    c.sock = -1;
    c.rlen = 0;
    c.wlen = 0;
  }
  ctx->user = nullptr;
  ctx->recv = nullptr;
  if (pipe2(ctx->wake, O_NONBLOCK | O_CLOEXEC) != 0) {
    int e = errno;
    // With both ends at -1, wake and oxtel_ctx_release skip the pipe.
    ctx->wake[0] = ctx->wake[1] = -1;
    return -e;
  }
  return 0;
}

int oxtel_ctx_release(oxtel_ctx* ctx) {
  if (!ctx) return -22;
  for (int& fd : ctx->wake) {
    if (fd >= 0) close(fd);
    fd = -1;
  }
  return 0;
}

// A context whose type is neither server nor client starts no thread and still returns 0.
int oxtel_net_run(oxtel_ctx* ctx) {
  if (!ctx) return -22;
  OXLOG(10, "entering: ctx->type=%d", ctx->type);
  int r = 0;
  if (ctx->type == OXTEL_SERVER) {
    r = start_server(ctx);
  } else if (ctx->type == OXTEL_CLIENT) {
    ctx->thread = std::thread(client_proc, ctx);
  }
  if (r == 0) OXLOG(10, "exiting...");
  return r;
}

// stop is set before the wake, or the thread could wake, see no stop and poll again. It must not
// be called from the receive callback, where join would wait for its own thread.
int oxtel_net_stop(oxtel_ctx* ctx) {
  if (!ctx) return -22;
  OXLOG(10, "entering...");
  ctx->stop = 1;
  wake(ctx);
  if (ctx->thread.joinable()) ctx->thread.join();
  OXLOG(10, "exiting...");
  return 0;
}

int oxtel_send(oxtel_ctx* ctx, int slot, const char* data, int len) {
  if (!ctx || ctx->type == OXTEL_NONE) return -14;
  if (len < 0) return -22;
  {
    std::lock_guard<std::mutex> g(ctx->mutex);
    const int max = ctx->type == OXTEL_SERVER ? kServerSendMax : kClientSendMax;
    for (int i = 0; i < OXTEL_CLIENTS; ++i) {
      // A client always uses slot 0, whatever slot was passed; a server takes one slot, or all of
      // them for -1.
      if (ctx->type == OXTEL_CLIENT ? i != 0 : (slot != -1 && slot != i)) continue;
      auto& c = ctx->clients[i];
      // The limit is tested before the ':' is added, so a full server slot holds 4097 bytes, still
      // inside OXTEL_BUFFER. The result is len even when every slot was skipped.
      if (c.sock < 0 || c.wlen + len > max) continue;
      memcpy(c.wbuf + c.wlen, data, static_cast<size_t>(len));
      c.wbuf[c.wlen + len] = ':';
      c.wlen += len + 1;
    }
  }
  wake(ctx);
  return len;
}
