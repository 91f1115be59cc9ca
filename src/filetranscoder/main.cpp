// VantrelFileTranscoder: transcodes library files as queued requests.
#include "reqsvc.h"
#include "transcode_ctl.h"
#include "transcode_db.h"
#include "transcode_pool.h"

int main(int argc, char** argv) {
  // Built once and static, so the table outlives the whole run of reqsvc_main. The small lambdas
  // adapt db_init and db_close to callbacks that take the service context.
  static const reqsvc_program program = [] {
    reqsvc_program p{"VantrelFileTranscoder", 7001, 1, false};
    p.db_init = [](reqsvc_ctx* ctx) { return db_init(ctx->db.c_str()); };
    p.db_close = [](reqsvc_ctx*) { db_close(); };
    p.methods = transcode_ctl_methods;
    p.pool_proc = reqpool_run_proc;
    return p;
  }();
  return reqsvc_main(program, argc, argv);
}
