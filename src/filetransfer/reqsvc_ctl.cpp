// The XML-RPC server of the request services (the suite's one server shell),
// and the start and stop of the pool's scheduler thread.
#include "log.h"
#include "reqsvc.h"

int ctl_init(reqsvc_ctx* ctx) {
  if (!ctx) return -22;
  if (!ctx->server) ctx->server = new RpcServer();
  rpc_server_config cfg;
  cfg.port = ctx->port;
  cfg.server_data = ctx;
  if (ctx->program->methods) cfg.methods = ctx->program->methods();
  cfg.default_method = ctx->program->default_method;
  return ctx->server->init(cfg) ? -14 : 0;
}

int ctl_run(reqsvc_ctx* ctx) { return ctx && ctx->server ? ctx->server->run() : -22; }

int ctl_stop(reqsvc_ctx* ctx) { return ctx && ctx->server ? ctx->server->stop() : -22; }

int ctl_release(reqsvc_ctx* ctx) {
  if (!ctx || !ctx->server) return -22;
  RpcServer* s = ctx->server;
  ctx->server = nullptr;
  s->release();
  delete s;
  return 0;
}

int reqpool_start(reqsvc_ctx* ctx) {
  if (ctx->program->pool_proc) ctx->thread = std::thread(ctx->program->pool_proc, ctx);
  return 0;
}

int reqpool_stop(reqsvc_ctx* ctx) {
  if (ctx->stop) ctx->stop->store(1);
  if (ctx->thread.joinable()) ctx->thread.join();
  return 0;
}
