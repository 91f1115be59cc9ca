// The transfer service's request pool: a scheduler thread that starts the
// newest queued request in a free slot (at most lim at once) and a job
// thread per request that resolves its library object and runs the engine
// its target's type names.
#pragma once
#include <cstdint>
#include <functional>

#include "reqsvc.h"

void reqpool_run_proc(reqsvc_ctx* ctx);
// Adds one to the change counter and returns it.
int reqpool_amend(reqsvc_ctx* ctx);
// The pool side of a restart or cancel: moves a running job of this
// request from 1 to 5 (restart) or 4 (cancel). A restart also takes a job
// already asked to restart, and one whose engine has ended but whose slot
// is not yet free (its request is queued again when the slot goes). 1 when
// a job took it, 0 when none holds the id.
int reqpool_restart(reqsvc_ctx* ctx, int id);
int reqpool_cancel(reqsvc_ctx* ctx, int id);
// Test seams, null in the service: `end` runs on a job's thread just
// before an engine stores the end of an attempt (state 2 or 3), `reap` on
// the scheduler's thread just before it frees the slot of an ended job.
using reqpool_hook = void (*)(reqpool_job* job, int state);
void reqpool_set_hooks(reqpool_hook end, reqpool_hook reap);
// Seconds for the jobs' stall watch and progress pacing; tests set their own.
void reqpool_set_clock(std::function<int64_t()> now);
