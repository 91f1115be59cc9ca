// The loudness job: runs the outside normaliser on the request's file.
#include <climits>
#include <cstdio>
#include <string>

#include "log.h"
#include "transcode_jobs.h"
#include "utils.h"

int transcode_audionorm(transcode_job* job) {
  const char* fn = "transcode_audionorm";
  transcode_request& r = job->req;
  char path[PATH_MAX];
  utils_find_near_exe(path, sizeof path, "VantrelNormalizeInplace", "./", "../VantrelNormalize.git/src/inplace",
                      "../../../VantrelNormalize.git/src/inplace", nullptr);
  // The log sits in a shared directory: utils_spawn_wait opens it without
  // following a link planted there, truncated.
  char log_path[64];
  snprintf(log_path, sizeof log_path, "/tmp/inplace_normalize_%.5d.log", r.id);
  log_msg(LOG_INFO, "%s: [%d] with executable [%s]", fn, r.id, path);
  char* argv[] = {path, r.src_local, r.profile, r.dst_local, nullptr};
  pid_t pid = 0;
  int rc = utils_spawn_wait(path, &pid, argv, nullptr, "/dev/null", log_path);
  log_msg(LOG_INFO, "%s: [%d] execute %s(%s, %s, %s)=%d, pid=%d", fn, r.id, path, r.src_local, r.profile,
          r.dst_local, rc, static_cast<int>(pid));
  if (rc < 0) {
    // A normaliser that fails leaves the error text as it was.
    r.state = TR_FAILED;
    return -14;
  }
  r.progress = 100;
  db_update_request_progress(&r);
  r.state = TR_DONE;
  return 0;
}
