// The trigger's socket and thread. Errors of the socket set-up leave the
// engine running without a trigger; a multicast group that cannot be joined
// is logged and the next one is tried.
#include "trig.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <string>

#include "core.h"
#include "ctl_record.h"
#include "log.h"

namespace {

std::string errtext(int e) {
  char buf[128];
  return strerror_r(e, buf, sizeof buf);
}

std::string addr_text(const sockaddr_in& a) {
  char ip[INET_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, &a.sin_addr, ip, sizeof ip);
  return ip;
}

int fail(const char* what, int e) {
  log_msg(LOG_ERROR, "trig_run: %s: %d [%s]", what, e, errtext(e).c_str());
  return -e;
}

void trig_proc(trig_object* t) {
  log_msg(LOG_INFO, "trig_proc: waiting for commands");
  for (;;) {
    socklen_t len = sizeof t->sender;
    ssize_t n = recvfrom(t->sock, t->buf, sizeof t->buf, 0, reinterpret_cast<sockaddr*>(&t->sender), &len);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (t->stopping.load()) return;
      int e = errno;
      log_msg(LOG_ERROR, "trig_proc: recvfrom failed, %d [%s]", e, errtext(e).c_str());
      return;
    }
    // Zero bytes after the shutdown end the thread; an empty datagram from
    // outside is only a malformed one.
    if (n == 0 && t->stopping.load()) return;
    trig_datagram(t->ctx, t->buf, static_cast<size_t>(n), t->sender);
  }
}

}  // namespace

void trig_datagram(io_ctx* ctx, const char* data, size_t size, const sockaddr_in& from) {
  std::string who = addr_text(from);
  int port = ntohs(from.sin_port);
  if (size == 0 || data[size - 1] != '\0') {
    log_msg(LOG_ERROR, "trig_proc: wrong packet format, size=%d, from=%s:%d", static_cast<int>(size), who.c_str(), port);
    return;
  }
  const char* name = data;  // NUL-terminated by its last byte; an inner NUL ends the name early
  log_msg(LOG_INFO, "trig_proc: [%s] from %s:%d", name, who.c_str(), port);
  if (!strcmp(name, "VantrelIO.Play")) {
    core_play(ctx, 1.0);
  } else if (!strcmp(name, "VantrelIO.Pause")) {
    core_play(ctx, 0.0);
  } else if (!strcmp(name, "VantrelIO.Record")) {
    ctl_record(ctx);
  } else if (!strcmp(name, "VantrelIO.Stop")) {
    core_stop(ctx);
  } else {
    log_msg(LOG_ERROR, "trig_proc: UNSUPPORTED");
  }
}

int trig_init(io_ctx* ctx) {
  if (!ctx) return -22;
  trig_object* t = new (std::nothrow) trig_object();
  if (!t) return -12;
  t->ctx = ctx;
  ctx->trig = t;
  return 0;
}

int trig_run(io_ctx* ctx) {
  if (!ctx || !ctx->trig) return -22;
  trig_object* t = ctx->trig;
  t->sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (t->sock < 0) return fail("failed to create socket", errno);
  int on = 1;
  if (setsockopt(t->sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
    return fail("setsockopt(SO_REUSEADDR) failed", errno);
  }
  t->bound.sin_family = AF_INET;
  t->bound.sin_port = htons(static_cast<uint16_t>(ctx->port));
  t->bound.sin_addr.s_addr = htonl(INADDR_ANY);
  if (bind(t->sock, reinterpret_cast<sockaddr*>(&t->bound), sizeof t->bound) != 0) {
    return fail("bind failed", errno);
  }
  for (const std::string& group : ctx->multicast) {
    ip_mreq mreq{};
    mreq.imr_interface.s_addr = htonl(INADDR_ANY);
    if (inet_pton(AF_INET, group.c_str(), &mreq.imr_multiaddr) != 1 ||
        setsockopt(t->sock, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof mreq) != 0) {
      int e = errno ? errno : EINVAL;
      log_msg(LOG_ERROR, "trig_run: setsockopt(IP_ADD_MEMBERSHIP, %s:%d) failed: %d [%s]", group.c_str(),
              static_cast<int>(ctx->port), e, errtext(e).c_str());
      continue;
    }
    unsigned char loop = 1;
    setsockopt(t->sock, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop);
  }
  t->thread = std::thread(trig_proc, t);
  return 0;
}

int trig_stop(io_ctx* ctx) {
  if (!ctx || !ctx->trig) return -22;
  trig_object* t = ctx->trig;
  t->stopping.store(true);
  log_msg(LOG_INFO, "trig_stop: shutting down socket...");
  if (t->sock >= 0) shutdown(t->sock, SHUT_RDWR);
  log_msg(LOG_INFO, "trig_stop: closing socket...");
  log_msg(LOG_INFO, "trig_stop: joining thread...");
  if (t->thread.joinable()) t->thread.join();
  // Closed after the join: a descriptor closed under a blocked receive
  // could be reused by another thread before the receive returns.
  if (t->sock >= 0) close(t->sock);
  t->sock = -1;
  log_msg(LOG_INFO, "trig_stop: finished");
  return 0;
}

int trig_release(io_ctx* ctx) {
  if (!ctx || !ctx->trig) return -22;
  if (ctx->trig->thread.joinable()) trig_stop(ctx);
  trig_object* t = ctx->trig;
  ctx->trig = nullptr;
  if (t->sock >= 0) close(t->sock);
  delete t;
  return 0;
}
