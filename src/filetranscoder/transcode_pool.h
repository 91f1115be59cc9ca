// The transcoder's request pool: a scheduler thread that starts the newest
// queued request in a free slot (at most lim at once) and a job thread per
// request that resolves its source and destination through the library and
// runs the job its factory names.
#pragma once
#include "reqsvc.h"

void reqpool_run_proc(reqsvc_ctx* ctx);
