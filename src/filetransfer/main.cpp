// VantrelFileTransfer: copies files to and from remote targets as queued
// requests.
#include "reqpool.h"
#include "reqsvc.h"
#include "transfer_db.h"
#include "transfer_methods.h"

int main(int argc, char** argv) {
  // The lambda fills the description once, on first entry; being static, it stays valid until the
  // process ends, even if a reference to it is kept beyond the reqsvc_main call.
  static const reqsvc_program program = [] {
    reqsvc_program p{"VantrelFileTransfer", 7000, 2, true};
    p.ssh_option = true;
    p.db_init = [](reqsvc_ctx* ctx) { return db_init(ctx->db.c_str()); };
    p.db_close = [](reqsvc_ctx*) { db_close(); };
    p.methods = transfer_methods;
    p.default_method = ctl_method_default;
    p.pool_proc = reqpool_run_proc;
    return p;
  }();
  return reqsvc_main(program, argc, argv);
}
