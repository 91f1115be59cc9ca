// The XML-RPC server of the request services (the suite's one server shell),
// and the start and stop of the pool's scheduler thread.
#include <chrono>
#include <utility>

#include "reqsvc.h"

int ctl_server_init(RpcServer** server, unsigned int port, void* data, std::vector<rpc_method> methods,
                    xmlrpc_default_method default_method) {
  // A server already in *server is kept and initialised again. On -14 the object stays in *server,
  // so the caller still has to release it.
  if (!*server) *server = new RpcServer();
  rpc_server_config cfg;
  cfg.port = port;
  cfg.server_data = data;
  cfg.methods = std::move(methods);
  cfg.default_method = default_method;
  return (*server)->init(cfg) ? -14 : 0;
}

int ctl_server_run(RpcServer* server) { return server ? server->run() : -22; }

int ctl_server_stop(RpcServer* server) { return server ? server->stop() : -22; }

int ctl_server_release(RpcServer** server) {
  if (!*server) return -22;
  // The owner's pointer is nulled before the server goes, so a second call returns -22 instead of
  // deleting it twice.
  RpcServer* s = *server;
  *server = nullptr;
  s->release();
  delete s;
  return 0;
}

int ctl_init(reqsvc_ctx* ctx) {
  if (!ctx) return -22;
  const reqsvc_program* p = ctx->program;
  return ctl_server_init(&ctx->server, ctx->port, ctx, p->methods ? p->methods() : std::vector<rpc_method>{},
                         p->default_method);
}

int ctl_run(reqsvc_ctx* ctx) { return ctx ? ctl_server_run(ctx->server) : -22; }

int ctl_stop(reqsvc_ctx* ctx) { return ctx ? ctl_server_stop(ctx->server) : -22; }

int ctl_release(reqsvc_ctx* ctx) { return ctx ? ctl_server_release(&ctx->server) : -22; }

int reqpool_start(reqsvc_ctx* ctx) {
  if (ctx->program->pool_proc) ctx->thread = std::thread(ctx->program->pool_proc, ctx);
  return 0;
}

int reqpool_stop(reqsvc_ctx* ctx) {
  // The flag has to be set before the join, because the scheduler's loop runs until stop is
  // nonzero. An idle scheduler sees it after at most one 100 ms step. A program without a pool has
  // no joinable thread.
  if (ctx->stop) ctx->stop->store(1);
  if (ctx->thread.joinable()) ctx->thread.join();
  return 0;
}

void reqpool_notify(reqsvc_ctx* ctx) {
  std::lock_guard<std::mutex> g(ctx->wake_lock);
  ctx->woken = true;
  ctx->wake.notify_all();
}

void reqpool_wait_round(reqsvc_ctx* ctx) {
  std::unique_lock<std::mutex> lk(ctx->wake_lock);
  // Since woken is tested before the first wait, a notify sent while the scheduler was busy skips
  // the wait instead of being lost.
  for (int step = 0; step < 20 && !ctx->woken && ctx->stop->load() == 0; ++step) {
    ctx->wake.wait_for(lk, std::chrono::milliseconds(100));
  }
  ctx->woken = false;
}
