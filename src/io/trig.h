// The UDP trigger on --port: datagrams naming an engine method.
#pragma once
#include "io_ctx.h"

int trig_init(io_ctx* ctx);
int trig_run(io_ctx* ctx);
int trig_stop(io_ctx* ctx);
int trig_release(io_ctx* ctx);
